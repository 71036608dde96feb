// The local-link test of received datagrams (RFC 6762, section 11) and the
// table of interface prefixes behind it. The table is read over rtnetlink
// into fixed storage, never with getifaddrs, which allocates: the receive
// path stays free of the heap.
#include "source_check.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "netlink.h"

namespace qmdns {

namespace {

constexpr std::uint64_t kRefreshMs = 1000;

// Reads a netlink structure by copying it out: the dump's bytes need not be aligned
// for the reader's types.
template <class T>
T read_at(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void mask_to(std::uint8_t* net, int bytes, int bits) {
  for (int i = 0; i < bytes; ++i) {
    const int keep = bits - i * 8;
    if (keep >= 8) continue;
    net[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(net[i] & (0xFF << (8 - keep)));
  }
}

bool in_prefix(const link_prefix& p, const std::uint8_t* addr, int bytes) {
  std::uint8_t masked[16];
  std::memcpy(masked, addr, static_cast<std::size_t>(bytes));
  mask_to(masked, bytes, p.bits);
  return std::memcmp(masked, p.net, static_cast<std::size_t>(bytes)) == 0;
}

// Notes one interface address with its prefix length, once per prefix.
void add_prefix(link_prefix (&list)[kMaxLinkPrefixes], int* count, const std::uint8_t* addr, int bytes, int bits) {
  if (bits > bytes * 8) bits = bytes * 8;
  link_prefix p{};
  std::memcpy(p.net, addr, static_cast<std::size_t>(bytes));
  mask_to(p.net, bytes, bits);
  p.bits = static_cast<std::uint8_t>(bits);
  for (int i = 0; i < *count; ++i)
    if (list[i].bits == p.bits && std::memcmp(list[i].net, p.net, sizeof p.net) == 0) return;
  if (*count < kMaxLinkPrefixes) list[(*count)++] = p;
}

// The addresses of one RTM_NEWADDR message: IFA_LOCAL is the interface's own
// address, IFA_ADDRESS the same or, on a point-to-point link, the peer's.
void add_address_message(link_table* t, const std::uint8_t* msg, std::size_t len) {
  if (len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const auto ifa = read_at<ifaddrmsg>(msg + NLMSG_HDRLEN);
  const int bytes = ifa.ifa_family == AF_INET ? 4 : ifa.ifa_family == AF_INET6 ? 16 : 0;
  if (bytes == 0) return;
  std::size_t at = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifaddrmsg)));
  while (at + sizeof(rtattr) <= len) {
    const auto a = read_at<rtattr>(msg + at);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > len - at) break;
    const std::size_t payload = a.rta_len - RTA_LENGTH(0);
    if ((a.rta_type == IFA_LOCAL || a.rta_type == IFA_ADDRESS) && payload == static_cast<std::size_t>(bytes)) {
      const std::uint8_t* addr = msg + at + RTA_LENGTH(0);
      if (bytes == 4)
        add_prefix(t->v4, &t->count4, addr, 4, ifa.ifa_prefixlen);
      else
        add_prefix(t->v6, &t->count6, addr, 16, ifa.ifa_prefixlen);
    }
    at += RTA_ALIGN(a.rta_len);
  }
}

bool accepts4(const link_table& t, const std::uint8_t* a) {
  if (a[0] == 127) return true;  // 127/8: our own loopback
  for (int i = 0; i < t.count4; ++i)
    if (in_prefix(t.v4[i], a, 4)) return true;
  return false;
}

bool accepts6(const link_table& t, const std::uint8_t* a) {
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (std::memcmp(a, kLoopback, 16) == 0) return true;
  if (std::memcmp(a, kMapped, 12) == 0) return accepts4(t, a + 12);
  for (int i = 0; i < t.count6; ++i)
    if (in_prefix(t.v6[i], a, 16)) return true;
  return false;
}

std::uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

bool add_chunk(const void* bytes, std::size_t n, void* table, bool* done) {
  return link_table_add_dump(static_cast<link_table*>(table), bytes, n, done);
}

// Reads the whole address table from the kernel; false when any step fails.
bool dump_addresses(link_table* t) {
  link_table_clear(t);
  return netlink_address_dump(AF_UNSPEC, add_chunk, t);
}

pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
link_table g_table;                        // guarded by g_table_lock
std::atomic<bool> g_table_ready{false};    // g_table holds one whole dump
std::atomic<std::uint64_t> g_refreshed_ms{0};

bool due(std::uint64_t now, std::uint64_t last) { return last == 0 || now - last >= kRefreshMs; }

// Reads the table afresh when the one we have is a second old, and at most
// once a second when the kernel does not answer. One thread refreshes, the
// others go on with the table they have, and the swap is the only step under
// g_table_lock. The first table is read under the lock instead, so that no
// thread judges a sender by an empty table while it is on its way.
void refresh_if_stale() {
  const std::uint64_t now = monotonic_ms() + 1;  // never 0, which means "never read"
  std::uint64_t last = g_refreshed_ms.load();
  if (!due(now, last)) return;
  if (!g_table_ready.load()) {
    pthread_mutex_lock(&g_table_lock);
    if (!g_table_ready.load() && due(now, g_refreshed_ms.load())) {
      g_refreshed_ms.store(now);
      const bool ok = dump_addresses(&g_table);
      if (!ok) link_table_clear(&g_table);
      g_table_ready.store(ok);
    }
    pthread_mutex_unlock(&g_table_lock);
    return;
  }
  if (!g_refreshed_ms.compare_exchange_strong(last, now)) return;
  link_table fresh;
  if (!dump_addresses(&fresh)) return;  // the last good table stands; retried in a second
  pthread_mutex_lock(&g_table_lock);
  g_table = fresh;
  pthread_mutex_unlock(&g_table_lock);
}

}  // namespace

void link_table_clear(link_table* table) {
  table->count4 = 0;
  table->count6 = 0;
}

bool link_table_add_dump(link_table* table, const void* bytes, std::size_t n, bool* done) {
  const auto* buf = static_cast<const std::uint8_t*>(bytes);
  std::size_t at = 0;
  while (n - at >= sizeof(nlmsghdr)) {
    const auto h = read_at<nlmsghdr>(buf + at);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > n - at) return false;
    if (h.nlmsg_type == NLMSG_DONE) {
      *done = true;
      return true;
    }
    if (h.nlmsg_type == NLMSG_ERROR) return false;
    if (h.nlmsg_type == RTM_NEWADDR) add_address_message(table, buf + at, h.nlmsg_len);
    const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= n - at) break;
    at += step;
  }
  return true;
}

bool link_table_accepts(const link_table& table, int family, const sockaddr_storage& address) {
  if (family == AF_INET6 && address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    return accepts6(table, a->sin6_addr.s6_addr);
  }
  if (family == AF_INET && address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &a->sin_addr.s_addr, 4);
    return accepts4(table, bytes);
  }
  return false;
}

bool source_on_link(const sender_info* from) {
  if (from == nullptr) return false;
  refresh_if_stale();
  pthread_mutex_lock(&g_table_lock);
  const bool ok = link_table_accepts(g_table, from->family, from->address);
  pthread_mutex_unlock(&g_table_lock);
  return ok;
}

void source_check_forget() {
  pthread_mutex_lock(&g_table_lock);
  g_table_ready.store(false);
  g_refreshed_ms.store(0);
  pthread_mutex_unlock(&g_table_lock);
}

}  // namespace qmdns
