// SPDX-License-Identifier: MIT
// The receive loop and its scheduler. One thread waits in poll() on the
// descriptors that others register with it (sockets, the kernel's link
// watch, a DNS server's exchange) and a wake-up descriptor, until one is
// readable or the earliest timed job is due; with nothing due it waits
// without a timeout. Every timed action of the library is a job in one fixed
// table: nothing sleeps in a thread of its own. The loop knows neither its
// descriptors nor its jobs: each comes with the function that handles it and
// the state that function works on.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/core.h"

namespace qmdns {

// The loop thread's role. Code that only the loop may run (the exchanges with
// a DNS server, the handlers of its descriptors) requires it; the loop thread
// holds it while it runs, and so does a thread that halted the loop, until it
// lets the loop go on.
struct CAPABILITY("role") thread_role {};
extern thread_role g_loop_role;

// ---- timed jobs ------------------------------------------------------------------
// What a job is for; cancelling goes by kind and owner. A new kind of timer
// adds a name here.
enum class job_kind : std::uint8_t {
  none = 0,
  cache_prune,    // the browse cache's next expiry
  browse_repeat,  // the service-enumeration query of the own-socket browse
  browse_query,   // the browser's questions about what it learnt (querier.h)
  burst,          // the later copies of a burst of announcements or goodbyes
  reply,          // a multicast reply held back for its moment (responder/reply.h)
  probe,          // the next probe of the names being claimed, or their announcement
  announce,       // the later copies of an announcement
  follow,         // applying a change of the host's links and addresses
  wide_publish,   // the next signed update towards the zone holding the registry
  wide_refresh,   // renewing the zone's records before their lease ends
  wide_browse,    // the next sweep of the zone's services
  wide_step,      // an exchange with the DNS server at its resend or deadline time
  test,           // the scheduler's own tests
};

// Runs in the loop thread (or in a test that runs the jobs itself), with no
// lock held; takes g_lock itself for what it reads, and releases it before it
// sends where it can. self is the state the job was scheduled for.
using job_fn = void (*)(void* self, std::uint64_t owner);

struct job {
  job_kind kind;
  job_fn run;
  void* self;                 // handed to run
  std::uint64_t owner;        // the kind's own key (a slot, an index); cancel matches it
  std::uint64_t due_ms;       // on mono_ms()
  std::int32_t repeats;       // further runs after this one; kRepeatForever for no end
  std::uint32_t interval_ms;  // between the runs
};
inline constexpr std::int32_t kRepeatForever = -1;
inline constexpr int kMaxJobs = 64;

// ---- watched descriptors -----------------------------------------------------------
// What a descriptor's handler made of its readiness: nothing to do, work done
// (the descriptor is read again before the loop polls, up to a few rounds,
// so that under load one receive and one send per batch are all the system
// calls made), or stop watching it (it is broken; its owner closes it).
enum class watch_result : std::uint8_t { idle, busy, stop };
using watch_fn = watch_result (*)(void* self, int fd, short revents);
inline constexpr int kMaxWatched = 8;

struct watched {
  int fd;
  short events;
  watch_fn run;
  void* self;
  bool hot;  // its last run did work
};

// The loop: its job table and its thread. The table may be changed from any
// thread; the watched descriptors only by the loop thread itself, or by
// another thread while the loop is halted.
struct scheduler {
  // The table and the loop's wait; never held while a job runs or a
  // descriptor is handled, so it may be taken with or without g_lock.
  context_mutex jobs_lock = PTHREAD_MUTEX_INITIALIZER;
  job jobs[kMaxJobs] GUARDED_BY(jobs_lock) = {};
  int wake_fd GUARDED_BY(jobs_lock) = -1;                 // the thread's eventfd while it runs
  std::uint64_t waiting_until GUARDED_BY(jobs_lock) = 0;  // the deadline of the thread's poll; 0 while it works
  watched watches[kMaxWatched] GUARDED_BY(g_loop_role) = {};
  int watch_count GUARDED_BY(g_loop_role) = 0;
  pthread_t thread{};
  bool live = false;                // the thread runs (changed by whoever starts and halts it)
  std::atomic<bool> quit{false};
};

// All of these may be called from any thread, with or without g_lock held.
// Adds a job; false when the table is full. A job due before the loop's
// current wait wakes it.
bool loop_schedule(scheduler& s, const job& j);
// Keeps one job of this kind and owner, due at the earlier of its due time
// and due_ms (added when there is none). For expiries: many records, one job.
bool loop_schedule_by(scheduler& s, job_kind kind, std::uint64_t owner, job_fn run, void* self, std::uint64_t due_ms);
// Removes every job of this kind and owner; returns how many.
int loop_cancel(scheduler& s, job_kind kind, std::uint64_t owner);
// Whether a job of this kind and owner is waiting, and its due time.
bool loop_job_due(scheduler& s, job_kind kind, std::uint64_t owner, std::uint64_t* due_ms);
// Runs the jobs due at now, each once, earliest first; returns how many ran.
// The loop calls it; tests call it directly.
int loop_run_due(scheduler& s, std::uint64_t now);
// Milliseconds the loop may wait from now: -1 when nothing is due at all.
int loop_wait_ms(scheduler& s, std::uint64_t now);

// Polls fd for events (POLLIN, POLLOUT) and hands its readiness to run(self)
// in the loop thread; a descriptor watched already gets the new events and
// handler. False when the table is full. The loop thread, or another while
// the loop is halted.
bool loop_watch(scheduler& s, int fd, short events, watch_fn run, void* self) REQUIRES(g_loop_role);
// Stops polling fd; once this returns, the loop no longer reads it and it may
// be closed. Same callers as loop_watch.
void loop_unwatch(scheduler& s, int fd) REQUIRES(g_loop_role);

// Ends the thread and waits for it; from then on the caller holds the
// loop's role, and may change the watched descriptors, until it resumes the
// loop. Harmless when the thread does not run.
void loop_halt(scheduler& s) ACQUIRE(g_loop_role);
// Gives up the role taken by loop_halt and, with run, starts the thread,
// which takes the role over; false when it had to run and could not start.
bool loop_resume(scheduler& s, bool run) RELEASE(g_loop_role);
// Tells the analysis that this thread holds the loop's role: the loop thread
// itself, and the jobs and handlers it runs, call it.
void loop_role_held() ASSERT_CAPABILITY(g_loop_role);

}  // namespace qmdns
