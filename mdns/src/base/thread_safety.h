// SPDX-License-Identifier: MIT
// Clang's thread-safety attributes, so that which code needs g_lock is
// written where the compiler checks it (-Wthread-safety). Other compilers
// see nothing.
#pragma once

#if defined(__clang__)
#define QMDNS_TSA(x) __attribute__((x))
#else
#define QMDNS_TSA(x)
#endif

#define CAPABILITY(name) QMDNS_TSA(capability(name))
#define SCOPED_CAPABILITY QMDNS_TSA(scoped_lockable)
#define GUARDED_BY(x) QMDNS_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QMDNS_TSA(pt_guarded_by(x))
#define REQUIRES(...) QMDNS_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QMDNS_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QMDNS_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QMDNS_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QMDNS_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QMDNS_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QMDNS_TSA(no_thread_safety_analysis)
