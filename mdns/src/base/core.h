// SPDX-License-Identifier: MIT
// What every module uses and is truly one per process: the lock, the
// last-error text, the clocks and the bounded text helpers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/constants.h"
#include "base/thread_safety.h"

namespace qmdns {

// ---- the lock ----------------------------------------------------------------
// One lock for the state of every context: its parts are touched by the loop
// thread and by whichever application thread calls in. A pthread mutex that
// clang's thread-safety analysis knows as a lock.
typedef pthread_mutex_t CAPABILITY("mutex") context_mutex;
extern context_mutex g_lock;
extern std::atomic<std::int32_t> g_lock_initialized;

// Creates g_lock exactly once; every locking exported function begins with it.
void lock_frame();
void lock() ACQUIRE(g_lock);
void unlock() RELEASE(g_lock);

// Holds g_lock for a scope; release() ends the hold early.
class SCOPED_CAPABILITY lock_hold {
 public:
  lock_hold() ACQUIRE(g_lock) { lock(); }
  ~lock_hold() RELEASE() { release(); }
  void release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) {
      held_ = false;
      unlock();
    }
  }
  lock_hold(const lock_hold&) = delete;
  lock_hold& operator=(const lock_hold&) = delete;

 private:
  bool held_ = true;
};

// ---- the last-error text -------------------------------------------------------
// What the last failing call of any thread left; every context shares it, as
// mdns_last_error() reads it.
extern char g_last_error[kErrorText] GUARDED_BY(g_lock);
void store_error(const char* message);         // takes g_lock
void store_error_locked(const char* message) REQUIRES(g_lock);  // g_lock held
// Formats into a 256-byte scratch first, so the message is cut at 255 characters.
void store_errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void store_errorf_locked(const char* format, ...) __attribute__((format(printf, 1, 2))) REQUIRES(g_lock);
// The stored text as seen by this thread: a copy that no other thread writes,
// taken without g_lock.
const char* read_last_error();

// ---- bounded text --------------------------------------------------------------
// Copies at most cap - 1 bytes and always terminates; returns the bytes stored.
std::size_t copy_text(char* dst, std::size_t cap, const char* src);
template <std::size_t N>
std::size_t copy_text(char (&dst)[N], const char* src) {
  return copy_text(dst, N, src);
}
// snprintf that always terminates; returns the length the format reports (may be >= cap),
// or -1 on an encoding error.
int format_text(char* dst, std::size_t cap, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vformat_text(char* dst, std::size_t cap, const char* format, va_list args);

// ---- the clocks ----------------------------------------------------------------
// Wall clock in whole seconds (plus the test offset), for the times a report
// shows.
std::int64_t now_seconds();
// Test hook: seconds added to the wall clock.
extern std::atomic<std::int64_t> g_clock_offset_s;
// Milliseconds of the monotonic clock (plus the test offset): every deadline
// and expiry is read from here, so a step of the wall clock moves none.
std::uint64_t mono_ms();
// Test hook: milliseconds added to the monotonic clock.
extern std::atomic<std::int64_t> g_mono_offset_ms;

}  // namespace qmdns
