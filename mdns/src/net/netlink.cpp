// SPDX-License-Identifier: MIT
#include "net/netlink.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/core.h"

namespace qmdns {

namespace {

// Reads a netlink structure by copying it out: the bytes need not be aligned
// for the reader's types.
template <class T>
T read_at(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls f(type, payload, length) for each whole attribute in msg[at, len).
template <class F>
void for_each_attribute(const std::uint8_t* msg, std::size_t at, std::size_t len, F f) {
  while (at + sizeof(rtattr) <= len) {
    const auto a = read_at<rtattr>(msg + at);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > len - at) return;
    f(a.rta_type, msg + at + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
    at += RTA_ALIGN(a.rta_len);
  }
}

// An attribute's string, cut to the name size; the kernel's need not end in NUL.
void copy_name(char (&out)[kInterfaceName], const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && i + 1 < sizeof out && p[i] != 0; ++i) out[i] = static_cast<char>(p[i]);
  out[i] = '\0';
}

template <class T>
void erase_at(T* list, int* count, int at) {
  std::memmove(&list[at], &list[at + 1], sizeof(T) * static_cast<std::size_t>(*count - at - 1));
  --*count;
}

template <class T>
bool insert_at(T* list, int* count, int capacity, int at, const T& item) {
  if (*count >= capacity) return false;  // a host with more is cut, never overrun
  std::memmove(&list[at + 1], &list[at], sizeof(T) * static_cast<std::size_t>(*count - at));
  list[at] = item;
  ++*count;
  return true;
}

int find_link(const interface_table& t, std::uint32_t index) {
  for (int i = 0; i < t.link_count; ++i)
    if (t.links[i].index == index) return i;
  return -1;
}

// The kernel lists interfaces by index; a new one takes its place by index.
bool put_link(interface_table* t, const interface_link& link, bool dump) {
  const int at = find_link(*t, link.index);
  if (at >= 0) {
    if (std::memcmp(&t->links[at], &link, sizeof link) == 0) return false;
    t->links[at] = link;
    return true;
  }
  int pos = t->link_count;
  if (!dump)
    for (int i = 0; i < t->link_count; ++i)
      if (t->links[i].index > link.index) {
        pos = i;
        break;
      }
  return insert_at(t->links, &t->link_count, kMaxInterfaces, pos, link);
}

void apply_link(interface_table* t, const std::uint8_t* msg, std::size_t len, std::uint16_t type, bool dump,
                bool* changed) {
  if (len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto ifi = read_at<ifinfomsg>(msg + NLMSG_HDRLEN);
  // Bridge port messages (AF_BRIDGE) come on the same group; their
  // RTM_DELLINK means the port left a bridge, not that the device is gone.
  if (ifi.ifi_family != AF_UNSPEC || ifi.ifi_index <= 0) return;
  const auto index = static_cast<std::uint32_t>(ifi.ifi_index);
  if (type == RTM_DELLINK) {
    const int at = find_link(*t, index);
    if (at >= 0) {
      erase_at(t->links, &t->link_count, at);
      *changed = true;
    }
    for (auto [list, count] : {std::pair{t->v4, &t->count4}, std::pair{t->v6, &t->count6}})
      for (int i = *count - 1; i >= 0; --i)
        if (list[i].index == index) {
          erase_at(list, count, i);
          *changed = true;
        }
    return;
  }
  interface_link link{};
  link.index = index;
  link.flags = ifi.ifi_flags;
  const int known = find_link(*t, index);
  if (known >= 0) std::memcpy(link.name, t->links[known].name, sizeof link.name);
  for_each_attribute(msg, NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifinfomsg))), len,
                     [&](unsigned type_, const std::uint8_t* p, std::size_t n) {
                       if (type_ == IFLA_IFNAME) copy_name(link.name, p, n);
                       if (type_ == IFLA_MASTER && n == sizeof(std::uint32_t)) link.master = read_at<std::uint32_t>(p);
                     });
  if (put_link(t, link, dump)) *changed = true;
}

// Reads one address message into a; false when it holds no usable address.
bool parse_address(const std::uint8_t* msg, std::size_t len, interface_address* a) {
  if (len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
  const auto ifa = read_at<ifaddrmsg>(msg + NLMSG_HDRLEN);
  const std::size_t bytes = ifa.ifa_family == AF_INET ? 4 : ifa.ifa_family == AF_INET6 ? 16 : 0;
  if (bytes == 0) return false;
  *a = interface_address{};
  a->index = ifa.ifa_index;
  a->flags = ifa.ifa_flags;
  a->family = ifa.ifa_family;
  a->prefix = static_cast<std::uint8_t>(ifa.ifa_prefixlen > bytes * 8 ? bytes * 8 : ifa.ifa_prefixlen);
  a->scope = ifa.ifa_scope;
  bool has_local = false;
  for_each_attribute(msg, NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifaddrmsg))), len,
                     [&](unsigned type, const std::uint8_t* p, std::size_t n) {
                       if (type == IFA_LOCAL && n == bytes) {
                         std::memcpy(a->local, p, bytes);
                         has_local = true;
                       } else if (type == IFA_ADDRESS && n == bytes) {
                         std::memcpy(a->peer, p, bytes);
                         a->has_peer = 1;
                       } else if (type == IFA_LABEL && ifa.ifa_family == AF_INET) {
                         copy_name(a->label, p, n);
                       } else if (type == IFA_FLAGS && n == sizeof(std::uint32_t)) {
                         a->flags = read_at<std::uint32_t>(p);  // the full set; ifa_flags holds 8 bits
                       }
                     });
  if (!has_local && a->has_peer == 0) return false;
  if (!has_local) std::memcpy(a->local, a->peer, bytes);
  if (a->has_peer == 0) std::memcpy(a->peer, a->local, bytes);
  a->has_peer = 1;
  return true;
}

// The kernel's identity of an address: an IPv6 address is unique on its
// interface; an IPv4 one with its prefix and peer.
bool same_address(const interface_address& x, const interface_address& y) {
  if (x.index != y.index || x.family != y.family || std::memcmp(x.local, y.local, sizeof x.local) != 0) return false;
  return x.family == AF_INET6 || (x.prefix == y.prefix && std::memcmp(x.peer, y.peer, sizeof x.peer) == 0);
}

// The source scope order of the kernel's IPv6 address lists, wider higher.
int scope6(const std::uint8_t* a) {
  if (is_link_local6(a) || is_loopback6(a)) return 2;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return 5;
  return 14;
}

// Where the kernel puts a new address in its interface's list: an IPv4
// secondary last, an IPv4 primary after the primaries of its scope or a
// narrower one; an IPv6 address before the first of its scope or a narrower
// one, so the newest comes first.
int address_position(const interface_address* list, int count, const interface_address& a) {
  int start = 0;
  while (start < count && list[start].index != a.index) ++start;
  if (start == count) {
    start = 0;
    while (start < count && list[start].index < a.index) ++start;
    return start;
  }
  int end = start;
  while (end < count && list[end].index == a.index) ++end;
  if (a.family == AF_INET6) {
    for (int i = start; i < end; ++i)
      if (scope6(a.local) >= scope6(list[i].local)) return i;
    return end;
  }
  if ((a.flags & IFA_F_SECONDARY) != 0) return end;
  int pos = start;
  for (int i = start; i < end; ++i)
    if ((list[i].flags & IFA_F_SECONDARY) == 0 && a.scope <= list[i].scope) pos = i + 1;
  return pos;
}

void apply_address(interface_table* t, const std::uint8_t* msg, std::size_t len, std::uint16_t type, bool dump,
                   bool* changed) {
  interface_address a;
  if (!parse_address(msg, len, &a)) return;
  interface_address* list = a.family == AF_INET ? t->v4 : t->v6;
  int* count = a.family == AF_INET ? &t->count4 : &t->count6;
  int at = 0;
  while (at < *count && !same_address(list[at], a)) ++at;
  if (type == RTM_DELADDR) {
    if (at < *count) {
      erase_at(list, count, at);
      *changed = true;
    }
    return;
  }
  if (at < *count) {
    if (std::memcmp(&list[at], &a, sizeof a) == 0) return;
    *changed = true;
    // A promoted secondary moves up among the primaries, as in the kernel.
    if (dump || ((list[at].flags ^ a.flags) & IFA_F_SECONDARY) == 0) {
      list[at] = a;
      return;
    }
    erase_at(list, count, at);
  }
  const int pos = dump ? *count : address_position(list, *count, a);
  if (insert_at(list, count, kMaxInterfaceAddresses, pos, a)) *changed = true;
}

bool tables_equal(const interface_table& x, const interface_table& y) {
  return x.link_count == y.link_count && x.count4 == y.count4 && x.count6 == y.count6 &&
         std::memcmp(x.links, y.links, sizeof x.links[0] * static_cast<std::size_t>(x.link_count)) == 0 &&
         std::memcmp(x.v4, y.v4, sizeof x.v4[0] * static_cast<std::size_t>(x.count4)) == 0 &&
         std::memcmp(x.v6, y.v6, sizeof x.v6[0] * static_cast<std::size_t>(x.count6)) == 0;
}

std::uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

constexpr std::uint64_t kRefreshMs = 1000;
constexpr std::uint32_t kDumpSeq = 0x51d0;
// Datagrams one read of the watch takes before it lets the loop go on; the
// rest wait for the next wakeup.
constexpr int kReadsPerWake = 64;
// Datagrams thrown away after a lost event, before the table is read afresh.
constexpr int kMaxDiscards = 4096;

// Two locks, always taken in this order. g_watch_lock is held by whoever
// writes: the watch's reader, a dump, and it guards the spare table, the
// buffer and the watch's descriptors. g_table_lock guards the current table
// for the short moments it is read, changed or swapped, so the receive path
// never waits for a dump.
// The current table is g_tables[g_current], the spare the other; which one
// is current changes under both locks, so either lock is enough to read it.
context_mutex g_watch_lock = PTHREAD_MUTEX_INITIALIZER;
context_mutex g_table_lock = PTHREAD_MUTEX_INITIALIZER;
interface_table g_tables[2];
int g_current = 0;
alignas(nlmsghdr) std::uint8_t g_buffer[kNetlinkBuffer] GUARDED_BY(g_watch_lock);
int g_watch_fds[kMaxWatches] GUARDED_BY(g_watch_lock);
// The generation each descriptor last reported.
std::uint64_t g_reported[kMaxWatches] GUARDED_BY(g_watch_lock);
// Told after an exact read took the pending events.
watch_notify g_notify[kMaxWatches] GUARDED_BY(g_watch_lock);
void* g_notify_self[kMaxWatches] GUARDED_BY(g_watch_lock);
std::atomic<int> g_watch_count{0};
std::atomic<bool> g_loaded{false};       // the current table holds one whole dump
std::atomic<std::uint64_t> g_dumped_ms{0};  // monotonic time of the last dump without a watch, + 1
std::atomic<std::uint64_t> g_generation{0};

struct SCOPED_CAPABILITY watch_guard {
  watch_guard() ACQUIRE(g_watch_lock) NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&g_watch_lock); }
  ~watch_guard() RELEASE() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&g_watch_lock); }
  watch_guard(const watch_guard&) = delete;
  watch_guard& operator=(const watch_guard&) = delete;
};

struct SCOPED_CAPABILITY table_guard {
  table_guard() ACQUIRE(g_table_lock) NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&g_table_lock); }
  ~table_guard() RELEASE() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&g_table_lock); }
  table_guard(const table_guard&) = delete;
  table_guard& operator=(const table_guard&) = delete;
};

// One datagram from the kernel into g_buffer; other senders (any process may
// write to a netlink port) are passed over. Returns the length, 0 for a
// datagram to pass over, -1 with errno on failure or one cut by the buffer.
ssize_t receive_from_kernel(int fd, int flags) REQUIRES(g_watch_lock) {
  sockaddr_nl from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(fd, g_buffer, sizeof g_buffer, flags | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                             &from_len);
  if (n < 0) return -1;
  if (static_cast<std::size_t>(n) > sizeof g_buffer) {
    errno = EMSGSIZE;
    return -1;
  }
  return from.nl_family == AF_NETLINK && from.nl_pid == 0 ? n : 0;
}

bool request_dump(int fd, std::uint16_t type, std::uint32_t seq) {
  struct {
    nlmsghdr header;
    ifinfomsg body;  // an ifaddrmsg (8 bytes) for addresses: the family leads both
    rtattr mask_header;
    std::uint32_t mask;
  } request{};
  // Links come without their counters, which are most of their bytes.
  request.header.nlmsg_len = type == RTM_GETLINK ? sizeof request : NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.ifi_family = AF_UNSPEC;
  request.mask_header.rta_len = RTA_LENGTH(sizeof request.mask);
  request.mask_header.rta_type = IFLA_EXT_MASK;
  request.mask = RTEXT_FILTER_SKIP_STATS;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto len = static_cast<ssize_t>(request.header.nlmsg_len);
  return sendto(fd, &request, static_cast<std::size_t>(len), 0, reinterpret_cast<sockaddr*>(&kernel),
                sizeof kernel) == len;
}

bool read_dump(int fd, interface_table* t) REQUIRES(g_watch_lock) {
  for (;;) {
    const ssize_t n = receive_from_kernel(fd, 0);
    if (n < 0) return false;
    if (n == 0) continue;
    const table_update u = interface_table_apply(t, g_buffer, static_cast<std::size_t>(n), true);
    if (!u.ok) return false;
    if (u.done) return true;
  }
}

// Links, then addresses (both families, IPv4 first, as getifaddrs has
// them), over a socket of its own. g_watch_lock held.
bool dump_table(interface_table* t) REQUIRES(g_watch_lock) {
  interface_table_clear(t);
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  timeval limit{1, 0};  // the kernel answers a dump at once; callers may hold g_lock
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const bool ok = request_dump(fd, RTM_GETLINK, kDumpSeq) && read_dump(fd, t) &&
                  request_dump(fd, RTM_GETADDR, kDumpSeq + 1) && read_dump(fd, t);
  close(fd);
  return ok;
}

interface_table& spare_table() { return g_tables[1 - g_current]; }

// Reads the whole table into the spare and makes it the current one.
// g_watch_lock held.
bool dump_and_swap() REQUIRES(g_watch_lock) {
  interface_table& fresh = spare_table();
  if (!dump_table(&fresh)) return false;
  table_guard hold;
  const bool differs = !g_loaded.load() || !tables_equal(fresh, g_tables[g_current]);
  g_current = 1 - g_current;
  g_loaded.store(true);
  if (differs) g_generation.fetch_add(1);
  return true;
}

// After a lost event the queue holds news older than any dump: it goes, and
// the table is read afresh.
void resync(int fd) REQUIRES(g_watch_lock) {
  for (int i = 0; i < kMaxDiscards; ++i)
    if (receive_from_kernel(fd, MSG_DONTWAIT) < 0 && errno != ENOBUFS && errno != EMSGSIZE && errno != EINTR) break;
  dump_and_swap();
}

// Applies the pending events of the watch. g_watch_lock held.
void drain_watch(int fd) REQUIRES(g_watch_lock) {
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t n = receive_from_kernel(fd, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS || errno == EMSGSIZE) {
        resync(fd);
        continue;
      }
      return;  // EAGAIN: nothing more pending
    }
    if (n == 0) continue;
    table_guard hold;
    if (interface_table_apply(&g_tables[g_current], g_buffer, static_cast<std::size_t>(n), false).changed)
      g_generation.fetch_add(1);
  }
}

int watch_slot(int fd) REQUIRES(g_watch_lock) {
  for (int i = 0; i < g_watch_count.load(); ++i)
    if (g_watch_fds[i] == fd) return i;
  return -1;
}

int open_subscribed_socket() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Brings the table up to date for a reader. With a watch, only an exact
// read does anything (the watch's pending events); without one, a dump.
// Returns false when a dump was due and failed. g_watch_lock held.
bool refresh_watch_held(table_read how) REQUIRES(g_watch_lock) {
  if (g_watch_count.load() > 0) {
    if (how != table_read::exact) return true;
    // The kernel lists a tentative IPv6 address before it announces it (when
    // its DAD starts), so the exact readers read the table afresh; what was
    // pending goes first, so that no older news is applied over the dump.
    drain_watch(g_watch_fds[0]);
    dump_and_swap();
    return true;
  }
  if (how == table_read::recent) {
    const std::uint64_t now = monotonic_ms() + 1;  // never 0, which means "never read"
    const std::uint64_t last = g_dumped_ms.load();
    if (last != 0 && now - last < kRefreshMs) return true;  // read meanwhile, or the kernel did not answer
    g_dumped_ms.store(now);
    dump_and_swap();  // on failure the last good table stands
    return true;
  }
  return dump_and_swap();
}

bool recent_enough() {
  if (g_watch_count.load() > 0) return true;
  const std::uint64_t last = g_dumped_ms.load();
  return last != 0 && monotonic_ms() + 1 - last < kRefreshMs;
}

}  // namespace

void interface_table_clear(interface_table* table) {
  table->link_count = 0;
  table->count4 = 0;
  table->count6 = 0;
}

table_update interface_table_apply(interface_table* table, const void* bytes, std::size_t n, bool dump) {
  const auto* buf = static_cast<const std::uint8_t*>(bytes);
  table_update u{true, false, false};
  std::size_t at = 0;
  while (n - at >= sizeof(nlmsghdr)) {
    const auto h = read_at<nlmsghdr>(buf + at);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > n - at) {
      u.ok = false;
      return u;
    }
    switch (h.nlmsg_type) {
      case NLMSG_DONE:
        u.done = true;
        return u;
      case NLMSG_ERROR:
        u.ok = false;
        return u;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        apply_link(table, buf + at, h.nlmsg_len, h.nlmsg_type, dump, &u.changed);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        apply_address(table, buf + at, h.nlmsg_len, h.nlmsg_type, dump, &u.changed);
        break;
      default:
        break;
    }
    const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= n - at) break;
    at += step;
  }
  return u;
}

const interface_link* interface_table_link(const interface_table& table, std::uint32_t index) {
  const int at = find_link(table, index);
  return at >= 0 ? &table.links[at] : nullptr;
}

const char* interface_address_name(const interface_table& table, const interface_address& address) {
  if (address.label[0] != '\0') return address.label;
  const interface_link* link = interface_table_link(table, address.index);
  return link != nullptr ? link->name : "";
}

bool interface_named_in(const char* list, const char* name) {
  const std::size_t n = std::strlen(name);
  for (const char* p = list; *p != '\0';) {
    const char* end = std::strchr(p, ',');
    const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len == n && std::strncmp(p, name, n) == 0) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

int netlink_watch_open(watch_notify on_change, void* self) {
  watch_guard hold;
  const int count = g_watch_count.load();
  if (count >= kMaxWatches) return -1;
  int fd;
  if (count > 0) {
    // One socket for every watcher, so each event is applied once, in order.
    fd = fcntl(g_watch_fds[0], F_DUPFD_CLOEXEC, 0);
  } else {
    // Subscribed before the dump: what changes meanwhile waits in the queue
    // and is applied after it, so nothing falls between the two.
    fd = open_subscribed_socket();
    if (fd >= 0 && !dump_and_swap()) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return -1;
  g_watch_fds[count] = fd;
  g_reported[count] = g_generation.load();
  g_notify[count] = on_change;
  g_notify_self[count] = self;
  g_watch_count.store(count + 1);
  return fd;
}

bool netlink_watch_read(int fd) {
  watch_guard hold;
  const int slot = watch_slot(fd);
  if (slot < 0) return false;
  drain_watch(fd);
  const std::uint64_t now = g_generation.load();
  const bool changed = now != g_reported[slot];
  g_reported[slot] = now;
  return changed;
}

void netlink_watch_close(int fd) {
  watch_guard hold;
  const int slot = watch_slot(fd);
  if (slot < 0) return;
  const int last = g_watch_count.load() - 1;
  g_watch_fds[slot] = g_watch_fds[last];
  g_reported[slot] = g_reported[last];
  g_notify[slot] = g_notify[last];
  g_notify_self[slot] = g_notify_self[last];
  g_watch_count.store(last);
  close(fd);
  if (last == 0) g_dumped_ms.store(monotonic_ms() + 1);  // the table was current until now
}

std::uint64_t netlink_table_generation() { return g_generation.load(); }

// The watch lock is taken only when it is free for a recent read, which the
// analysis cannot follow.
void netlink_table_read(table_read how, table_reader reader, void* context) NO_THREAD_SAFETY_ANALYSIS {
  if (how == table_read::recent && g_loaded.load() && recent_enough()) {
    table_guard hold;
    reader(g_tables[g_current], context);
    return;
  }
  // One thread reads the kernel; a recent read with a table already at hand
  // does not wait for it.
  if (how == table_read::recent && g_loaded.load()) {
    if (pthread_mutex_trylock(&g_watch_lock) != 0) {
      table_guard hold;
      reader(g_tables[g_current], context);
      return;
    }
  } else {
    pthread_mutex_lock(&g_watch_lock);
  }
  if (!refresh_watch_held(how)) {
    // A failed listing is an empty one, not yesterday's.
    interface_table& empty = spare_table();
    interface_table_clear(&empty);
    reader(empty, context);
  } else {
    table_guard hold;
    reader(g_tables[g_current], context);
  }
  // The watchers whose pending events an exact read took are told, outside
  // the locks, so that they may read the table themselves.
  watch_notify notify[kMaxWatches];
  void* selves[kMaxWatches];
  int watchers = 0;
  if (how == table_read::exact)
    for (int i = 0; i < g_watch_count.load(); ++i)
      if (g_notify[i] != nullptr) {
        notify[watchers] = g_notify[i];
        selves[watchers++] = g_notify_self[i];
      }
  pthread_mutex_unlock(&g_watch_lock);
  for (int i = 0; i < watchers; ++i) notify[i](selves[i]);
}

void netlink_table_forget() {
  watch_guard hold;
  g_dumped_ms.store(0);
}

}  // namespace qmdns
