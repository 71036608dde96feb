// The scheduler's table, the monotonic clock and the loop thread.
#include "loop/loop.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "base/core.h"
#include "responder/follow.h"
#include "net/netlink.h"
#include "net/socket.h"
#include "wide/wide_link.h"

namespace qmdns {

std::atomic<std::int64_t> g_mono_offset_ms{0};

std::uint64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 +
                          g_mono_offset_ms.load(std::memory_order_relaxed);
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

constexpr std::uint64_t kNoDeadline = UINT64_MAX;
// Batches read from a busy socket before the loop polls the others again.
constexpr int kHotRounds = 8;
constexpr int kExtraSlot = 2;  // after the two sockets
constexpr int kNetlinkSlot = 3;
constexpr int kWideSlot = 4;  // an exchange with a DNS server, handled by wide_link

// The table and the loop's wait; never held while a job runs or a datagram
// is handled, so it may be taken with or without g_lock.
pthread_mutex_t g_jobs_lock = PTHREAD_MUTEX_INITIALIZER;
job g_jobs[kMaxJobs] = {};
int g_wake_fd = -1;                    // the loop's eventfd while it runs
std::uint64_t g_waiting_until = 0;     // the deadline of the loop's poll; 0 while it works

// Under g_lifecycle_lock.
pthread_t g_loop_thread;
bool g_loop_live = false;
std::atomic<bool> g_loop_quit{false};

// The extra descriptor; changed by other threads only while the loop is
// halted, and by the loop thread when its handler gives it up.
int g_extra_fd = -1;
fd_handler g_extra_handler = nullptr;

// The kernel's link and address events, watched while the loop runs, so that
// the interface table is current without a dump per send or per second.
// Opened before the thread starts and closed after it ended.
int g_netlink_fd = -1;

class jobs_hold {
 public:
  jobs_hold() { pthread_mutex_lock(&g_jobs_lock); }
  ~jobs_hold() { pthread_mutex_unlock(&g_jobs_lock); }
  jobs_hold(const jobs_hold&) = delete;
  jobs_hold& operator=(const jobs_hold&) = delete;
};

// Wakes the loop when a job now falls due before the end of its wait.
void wake_for_jobs_held(std::uint64_t due_ms) {
  if (g_wake_fd < 0 || due_ms >= g_waiting_until) return;
  const std::uint64_t one = 1;
  (void)!write(g_wake_fd, &one, sizeof one);
  g_waiting_until = 0;  // one wake-up is enough until the loop waits again
}

void wake_loop() {
  jobs_hold hold;
  if (g_wake_fd < 0) return;
  const std::uint64_t one = 1;
  (void)!write(g_wake_fd, &one, sizeof one);
}

std::uint64_t earliest_due_held() {
  std::uint64_t earliest = kNoDeadline;
  for (const job& j : g_jobs)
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
int begin_wait(std::uint64_t now) {
  jobs_hold hold;
  const std::uint64_t due = earliest_due_held();
  g_waiting_until = due;
  return wait_from(due, now);
}

void end_wait() {
  jobs_hold hold;
  g_waiting_until = 0;
}

void drain_wake(int fd) {
  std::uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

// One batch from fd, handed on; whether it gave any datagram.
bool serve(int fd, receive_batch* b) {
  const int n = receive_datagrams(fd, b, false);
  if (n > 0) hand_on(b, n);
  return n > 0;
}

// The sockets the loop reads; read afresh each round, since they change
// only while the loop is halted.
struct loop_sockets {
  int fd[2];
  bool hot[2];
};

receive_batch g_loop_batch;  // the loop thread's alone

// A socket that gave datagrams is read again before the next poll: under
// load, one receive and one send per batch are all the system calls made.
void* loop_main(void*) {
  loop_sockets s{{-1, -1}, {false, false}};
  int hot_rounds = 0;
  int wake_fd;
  {
    jobs_hold hold;
    wake_fd = g_wake_fd;
  }
  while (!g_loop_quit.load()) {
    loop_run_due(mono_ms());
    s.fd[0] = g_sock.load();
    s.fd[1] = g_browse_sock.load();
    const bool any_hot = s.hot[0] || s.hot[1];
    if (any_hot && hot_rounds < kHotRounds) {
      ++hot_rounds;
      for (int i = 0; i < 2; ++i)
        if (s.hot[i]) s.hot[i] = s.fd[i] >= 0 && serve(s.fd[i], &g_loop_batch);
      continue;
    }
    hot_rounds = 0;
    pollfd fds[5 + kWideLinkFds];
    int slot[5 + kWideLinkFds];
    nfds_t n = 0;
    fds[n] = {wake_fd, POLLIN, 0};
    slot[n++] = -1;
    for (int i = 0; i < 2; ++i) {
      if (s.fd[i] < 0) continue;
      fds[n] = {s.fd[i], POLLIN, 0};
      slot[n++] = i;
    }
    const int extra = g_extra_fd;
    if (extra >= 0) {
      fds[n] = {extra, POLLIN, 0};
      slot[n++] = kExtraSlot;
    }
    if (g_netlink_fd >= 0) {
      fds[n] = {g_netlink_fd, POLLIN, 0};
      slot[n++] = kNetlinkSlot;
    }
    const nfds_t wide_at = n;
    const int wide_n = wide_link_poll_fds(fds + n);
    for (int i = 0; i < wide_n; ++i) slot[n++] = kWideSlot;
    const int timeout = any_hot ? 0 : begin_wait(mono_ms());
    const int ready = poll(fds, n, timeout);
    end_wait();
    s.hot[0] = s.hot[1] = false;
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0 || slot[i] == kWideSlot) continue;
      if (slot[i] < 0) {
        drain_wake(wake_fd);
      } else if (slot[i] == kExtraSlot) {
        if (!g_extra_handler(extra)) g_extra_fd = -1;  // the owner closes it; the loop only stops reading
      } else if (slot[i] == kNetlinkSlot) {
        netlink_watch_read(g_netlink_fd);
        follow_notice();
      } else {
        s.hot[slot[i]] = serve(s.fd[slot[i]], &g_loop_batch);
      }
    }
    wide_link_ready(fds + wide_at, wide_n);
  }
  return nullptr;
}

void close_netlink_watch() {
  if (g_netlink_fd >= 0) netlink_watch_close(g_netlink_fd);
  g_netlink_fd = -1;
}

bool loop_begin() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  {
    jobs_hold hold;
    g_wake_fd = fd;
    g_waiting_until = 0;
  }
  g_loop_quit.store(false);
  // Without a watch the table is read on demand, as before; nothing fails.
  g_netlink_fd = netlink_watch_open();
  if (pthread_create(&g_loop_thread, nullptr, loop_main, nullptr) != 0) {
    close_netlink_watch();
    jobs_hold hold;
    g_wake_fd = -1;
    close(fd);
    return false;
  }
  g_loop_live = true;
  return true;
}

}  // namespace

bool loop_needed() { return g_sock.load() >= 0 || g_browse_sock.load() >= 0; }

bool loop_schedule(const job& j) {
  if (j.kind == job_kind::none || j.run == nullptr) return false;
  jobs_hold hold;
  for (job& slot : g_jobs) {
    if (slot.kind != job_kind::none) continue;
    slot = j;
    wake_for_jobs_held(j.due_ms);
    return true;
  }
  return false;
}

bool loop_schedule_by(job_kind kind, std::uint64_t owner, job_fn run, std::uint64_t due_ms) {
  {
    jobs_hold hold;
    for (job& slot : g_jobs) {
      if (slot.kind != kind || slot.owner != owner) continue;
      if (due_ms < slot.due_ms) {
        slot.due_ms = due_ms;
        wake_for_jobs_held(due_ms);
      }
      return true;
    }
  }
  return loop_schedule(job{kind, run, owner, due_ms, 0, 0});
}

int loop_cancel(job_kind kind, std::uint64_t owner) {
  jobs_hold hold;
  int removed = 0;
  for (job& slot : g_jobs) {
    if (slot.kind != kind || slot.owner != owner) continue;
    slot = job{};
    ++removed;
  }
  return removed;
}

bool loop_job_due(job_kind kind, std::uint64_t owner, std::uint64_t* due_ms) {
  jobs_hold hold;
  for (const job& slot : g_jobs) {
    if (slot.kind != kind || slot.owner != owner) continue;
    if (due_ms != nullptr) *due_ms = slot.due_ms;
    return true;
  }
  return false;
}

int loop_run_due(std::uint64_t now) {
  job due[kMaxJobs];
  int count = 0;
  {
    // Taken out (or moved on to their next run) first, so that a job may
    // schedule or cancel jobs, itself included, while it runs.
    jobs_hold hold;
    for (job& slot : g_jobs) {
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
  for (int i = 0; i < count; ++i) due[i].run(due[i].owner);
  return count;
}

int loop_wait_ms(std::uint64_t now) {
  jobs_hold hold;
  return wait_from(earliest_due_held(), now);
}

void loop_halt() {
  if (!g_loop_live) return;
  g_loop_quit.store(true);
  wake_loop();
  pthread_join(g_loop_thread, nullptr);
  g_loop_live = false;
  close_netlink_watch();
  int fd;
  {
    jobs_hold hold;
    fd = g_wake_fd;
    g_wake_fd = -1;
    g_waiting_until = 0;
  }
  if (fd >= 0) close(fd);
}

bool loop_update() {
  if (loop_needed()) return g_loop_live || loop_begin();
  loop_halt();
  return true;
}

bool loop_running() { return g_loop_live; }

void loop_watch(int fd, fd_handler on_readable) {
  const bool was_live = g_loop_live;
  loop_halt();
  g_extra_fd = on_readable != nullptr ? fd : -1;
  g_extra_handler = on_readable;
  if (was_live) loop_update();
}

}  // namespace qmdns
