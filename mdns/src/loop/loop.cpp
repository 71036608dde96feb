// SPDX-License-Identifier: MIT
// The scheduler's table and the loop thread.
#include "loop/loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>

namespace qmdns {

thread_role g_loop_role;

namespace {

constexpr std::uint64_t kNoDeadline = UINT64_MAX;
// Batches read from a busy descriptor before the loop polls the others again.
constexpr int kHotRounds = 8;

// Holds a scheduler's jobs_lock for a scope.
class SCOPED_CAPABILITY jobs_hold {
 public:
  explicit jobs_hold(scheduler& s) ACQUIRE(s.jobs_lock) NO_THREAD_SAFETY_ANALYSIS : s_(s) {
    pthread_mutex_lock(&s_.jobs_lock);
  }
  ~jobs_hold() RELEASE() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&s_.jobs_lock); }
  jobs_hold(const jobs_hold&) = delete;
  jobs_hold& operator=(const jobs_hold&) = delete;

 private:
  scheduler& s_;
};

void signal_wake(int fd) {
  const std::uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

// Wakes the loop when a job now falls due before the end of its wait.
void wake_for_jobs_held(scheduler& s, std::uint64_t due_ms) REQUIRES(s.jobs_lock) {
  if (s.wake_fd < 0 || due_ms >= s.waiting_until) return;
  signal_wake(s.wake_fd);
  s.waiting_until = 0;  // one wake-up is enough until the loop waits again
}

std::uint64_t earliest_due_held(const scheduler& s) REQUIRES(s.jobs_lock) {
  std::uint64_t earliest = kNoDeadline;
  for (const job& j : s.jobs)
    if (j.kind != job_kind::none && j.due_ms < earliest) earliest = j.due_ms;
  return earliest;
}

int wait_from(std::uint64_t due, std::uint64_t now) {
  if (due == kNoDeadline) return -1;
  if (due <= now) return 0;
  const std::uint64_t ms = due - now;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The poll timeout from now, with the wait's end noted for the schedulers.
int begin_wait(scheduler& s, std::uint64_t now) {
  jobs_hold hold(s);
  const std::uint64_t due = earliest_due_held(s);
  s.waiting_until = due;
  return wait_from(due, now);
}

void end_wait(scheduler& s) {
  jobs_hold hold(s);
  s.waiting_until = 0;
}

void drain_wake(int fd) {
  std::uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

int find_watch(const scheduler& s, int fd) REQUIRES(g_loop_role) {
  for (int i = 0; i < s.watch_count; ++i)
    if (s.watches[i].fd == fd) return i;
  return -1;
}

// Runs the handler of the descriptor fd, when it is still watched (an
// earlier handler of the same round may have let it go).
void run_watch(scheduler& s, int fd, short revents) REQUIRES(g_loop_role) {
  const int at = find_watch(s, fd);
  if (at < 0) return;
  const watched w = s.watches[at];
  const watch_result r = w.run(w.self, fd, revents);
  const int now_at = find_watch(s, fd);
  if (now_at < 0) return;
  if (r == watch_result::stop)
    loop_unwatch(s, fd);
  else
    s.watches[now_at].hot = r == watch_result::busy;
}

bool any_hot(const scheduler& s) REQUIRES(g_loop_role) {
  for (int i = 0; i < s.watch_count; ++i)
    if (s.watches[i].hot) return true;
  return false;
}

// A descriptor that gave work is read again before the next poll: under
// load, one receive and one send per batch are all the system calls made.
void run_hot(scheduler& s) REQUIRES(g_loop_role) {
  int fds[kMaxWatched];
  int n = 0;
  for (int i = 0; i < s.watch_count; ++i)
    if (s.watches[i].hot) fds[n++] = s.watches[i].fd;
  for (int i = 0; i < n; ++i) run_watch(s, fds[i], POLLIN);
}

void poll_once(scheduler& s, int wake_fd, bool hot) REQUIRES(g_loop_role) {
  pollfd fds[kMaxWatched + 1];
  nfds_t n = 0;
  fds[n++] = {wake_fd, POLLIN, 0};
  for (int i = 0; i < s.watch_count; ++i) fds[n++] = {s.watches[i].fd, s.watches[i].events, 0};
  const int timeout = hot ? 0 : begin_wait(s, mono_ms());
  const int ready = poll(fds, n, timeout);
  end_wait(s);
  for (int i = 0; i < s.watch_count; ++i) s.watches[i].hot = false;
  if (ready <= 0) return;
  if ((fds[0].revents & POLLIN) != 0) drain_wake(wake_fd);
  for (nfds_t i = 1; i < n; ++i)
    if (fds[i].revents != 0) run_watch(s, fds[i].fd, fds[i].revents);
}

void* loop_main(void* arg) {
  scheduler& s = *static_cast<scheduler*>(arg);
  loop_role_held();
  int wake_fd;
  {
    jobs_hold hold(s);
    wake_fd = s.wake_fd;
  }
  int hot_rounds = 0;
  while (!s.quit.load()) {
    loop_run_due(s, mono_ms());
    const bool hot = any_hot(s);
    if (hot && hot_rounds < kHotRounds) {
      ++hot_rounds;
      run_hot(s);
      continue;
    }
    hot_rounds = 0;
    poll_once(s, wake_fd, hot);
  }
  return nullptr;
}

}  // namespace

void loop_role_held() NO_THREAD_SAFETY_ANALYSIS {}

bool loop_schedule(scheduler& s, const job& j) {
  if (j.kind == job_kind::none || j.run == nullptr) return false;
  jobs_hold hold(s);
  for (job& slot : s.jobs) {
    if (slot.kind != job_kind::none) continue;
    slot = j;
    wake_for_jobs_held(s, j.due_ms);
    return true;
  }
  return false;
}

bool loop_schedule_by(scheduler& s, job_kind kind, std::uint64_t owner, job_fn run, void* self, std::uint64_t due_ms) {
  {
    jobs_hold hold(s);
    for (job& slot : s.jobs) {
      if (slot.kind != kind || slot.owner != owner) continue;
      if (due_ms < slot.due_ms) {
        slot.due_ms = due_ms;
        wake_for_jobs_held(s, due_ms);
      }
      return true;
    }
  }
  return loop_schedule(s, job{kind, run, self, owner, due_ms, 0, 0});
}

int loop_cancel(scheduler& s, job_kind kind, std::uint64_t owner) {
  jobs_hold hold(s);
  int removed = 0;
  for (job& slot : s.jobs) {
    if (slot.kind != kind || slot.owner != owner) continue;
    slot = job{};
    ++removed;
  }
  return removed;
}

bool loop_job_due(scheduler& s, job_kind kind, std::uint64_t owner, std::uint64_t* due_ms) {
  jobs_hold hold(s);
  for (const job& slot : s.jobs) {
    if (slot.kind != kind || slot.owner != owner) continue;
    if (due_ms != nullptr) *due_ms = slot.due_ms;
    return true;
  }
  return false;
}

int loop_run_due(scheduler& s, std::uint64_t now) {
  job due[kMaxJobs];
  int count = 0;
  {
    // Taken out (or moved on to their next run) first, so that a job may
    // schedule or cancel jobs, itself included, while it runs.
    jobs_hold hold(s);
    for (job& slot : s.jobs) {
      if (slot.kind == job_kind::none || slot.due_ms > now) continue;
      due[count++] = slot;
      if (slot.repeats == 0) {
        slot = job{};
        continue;
      }
      if (slot.repeats != kRepeatForever) --slot.repeats;
      // A loop held up past several intervals runs the job once, not once per interval.
      slot.due_ms = slot.due_ms + slot.interval_ms > now ? slot.due_ms + slot.interval_ms : now + slot.interval_ms;
    }
  }
  for (int i = 1; i < count; ++i)  // earliest first; a handful at most
    for (int k = i; k > 0 && due[k].due_ms < due[k - 1].due_ms; --k) {
      const job t = due[k];
      due[k] = due[k - 1];
      due[k - 1] = t;
    }
  for (int i = 0; i < count; ++i) due[i].run(due[i].self, due[i].owner);
  return count;
}

int loop_wait_ms(scheduler& s, std::uint64_t now) {
  jobs_hold hold(s);
  return wait_from(earliest_due_held(s), now);
}

bool loop_watch(scheduler& s, int fd, short events, watch_fn run, void* self) {
  if (fd < 0 || run == nullptr) return false;
  int at = find_watch(s, fd);
  if (at < 0) {
    if (s.watch_count == kMaxWatched) return false;
    at = s.watch_count++;
  }
  s.watches[at] = watched{fd, events, run, self, false};
  return true;
}

void loop_unwatch(scheduler& s, int fd) {
  const int at = find_watch(s, fd);
  if (at < 0) return;
  s.watches[at] = s.watches[--s.watch_count];
  s.watches[s.watch_count] = watched{};
}

void loop_halt(scheduler& s) NO_THREAD_SAFETY_ANALYSIS {
  if (!s.live) return;
  s.quit.store(true);
  {
    jobs_hold hold(s);
    signal_wake(s.wake_fd);
  }
  pthread_join(s.thread, nullptr);
  s.live = false;
  int fd;
  {
    jobs_hold hold(s);
    fd = s.wake_fd;
    s.wake_fd = -1;
    s.waiting_until = 0;
  }
  if (fd >= 0) close(fd);
}

bool loop_resume(scheduler& s, bool run) NO_THREAD_SAFETY_ANALYSIS {
  if (!run || s.live) return true;
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  {
    jobs_hold hold(s);
    s.wake_fd = fd;
    s.waiting_until = 0;
  }
  s.quit.store(false);
  if (pthread_create(&s.thread, nullptr, loop_main, &s) != 0) {
    jobs_hold hold(s);
    s.wake_fd = -1;
    close(fd);
    return false;
  }
  s.live = true;
  return true;
}

}  // namespace qmdns
