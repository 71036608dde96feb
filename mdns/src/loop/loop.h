// The receive loop and its scheduler. One thread waits in poll() on the
// library's sockets, one more descriptor (the kernel's link watch) and a
// wake-up descriptor, until a datagram comes or the earliest timed job is
// due; with nothing due it waits without a timeout. Every timed action of
// the library is a job in one fixed table: it never sleeps in a thread of
// its own.
#pragma once

#include <atomic>
#include <cstdint>

namespace qmdns {

// ---- the clock -----------------------------------------------------------------
// Milliseconds of the monotonic clock (plus the test offset): every deadline
// and expiry is read from here, so a step of the wall clock moves none.
std::uint64_t mono_ms();
// Test hook: milliseconds added to the monotonic clock.
extern std::atomic<std::int64_t> g_mono_offset_ms;

// ---- timed jobs ------------------------------------------------------------------
// What a job is for; cancelling goes by kind and owner. A new kind of timer
// adds a name here.
enum class job_kind : std::uint8_t {
  none = 0,
  cache_prune,    // the browse cache's next expiry
  browse_repeat,  // the service-enumeration query of the own-socket browse
  browse_query,   // the browser's questions about what it learnt (querier.h)
  burst,          // the later copies of a burst that a received datagram caused
  probe,          // the next probe of the names being claimed, or their announcement
  announce,       // the later copies of an announcement that a received datagram caused
  follow,         // applying a change of the host's links and addresses
  wide_publish,   // the next signed update towards the zone holding the registry
  wide_refresh,   // renewing the zone's records before their lease ends
  wide_browse,    // the next sweep of the zone's services
  wide_step,      // an exchange with the DNS server at its resend or deadline time
  test,           // the scheduler's own tests
};

// Runs in the loop thread, with no lock held; takes g_lock itself for what it
// reads, and releases it before it sends where it can.
using job_fn = void (*)(std::uint64_t arg);

struct job {
  job_kind kind;
  job_fn run;
  std::uint64_t owner;        // the kind's own key (a slot, an index); cancel matches it
  std::uint64_t due_ms;       // on mono_ms()
  std::int32_t repeats;       // further runs after this one; kRepeatForever for no end
  std::uint32_t interval_ms;  // between the runs
};
inline constexpr std::int32_t kRepeatForever = -1;
inline constexpr int kMaxJobs = 64;

// All of these may be called from any thread, with or without g_lock held.
// Adds a job; false when the table is full. A job due before the loop's
// current wait wakes it.
bool loop_schedule(const job& j);
// Keeps one job of this kind and owner, due at the earlier of its due time
// and due_ms (added when there is none). For expiries: many records, one job.
bool loop_schedule_by(job_kind kind, std::uint64_t owner, job_fn run, std::uint64_t due_ms);
// Removes every job of this kind and owner; returns how many.
int loop_cancel(job_kind kind, std::uint64_t owner);
// Whether a job of this kind and owner is waiting, and its due time.
bool loop_job_due(job_kind kind, std::uint64_t owner, std::uint64_t* due_ms);
// Runs the jobs due at now, each once, earliest first; returns how many ran.
// The loop calls it; tests call it directly.
int loop_run_due(std::uint64_t now);
// Milliseconds the loop may wait from now: -1 when nothing is due at all.
int loop_wait_ms(std::uint64_t now);

// ---- the loop thread ------------------------------------------------------------
// Starts the thread when some socket needs it (the responder's IPv4 socket
// or the own browse socket) and ends it when none does. Called with
// g_lifecycle_lock held and g_lock not held, after the sockets changed; a
// descriptor that is about to close is closed only after loop_halt(). False
// when the thread was needed and could not be started.
bool loop_update();
// Ends the loop thread and waits for it (same locking as loop_update).
void loop_halt();
// Whether some socket needs the loop thread: the responder's IPv4 socket or
// the own browse socket is open. Any thread, with or without a lock.
bool loop_needed();
// Whether the loop thread runs (g_lifecycle_lock held).
bool loop_running();

// One more descriptor for the loop to poll, with the handler that reads it
// in the loop thread (false: stop polling it, it is broken); -1 removes it.
// Same locking as loop_update: the loop is halted for the change, so once
// this returns the loop no longer reads a removed descriptor and it may be
// closed.
using fd_handler = bool (*)(int fd);
void loop_watch(int fd, fd_handler on_readable);

}  // namespace qmdns
