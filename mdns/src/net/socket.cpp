// Sockets, batched receives and the non-blocking send path.
#include "net/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "net/adapters.h"

namespace qmdns {

std::atomic<std::uint64_t> g_sends_dropped{0};

namespace {

constexpr int kMaxJoinCandidates = 33;

void set_int(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

void set_byte(int fd, int level, int name, unsigned char value) { setsockopt(fd, level, name, &value, sizeof value); }

void set_reuse(int fd) {
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
}

// Binds fd to the any-address and port; 0 or the errno of the failure.
int bind_any4(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

bool bind_any6(int fd, int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  a.sin6_addr = in6addr_any;
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The selected adapter's address, else the any-address (the system's choice).
in_addr selected_interface(const char* selected_if) {
  in_addr iface{};
  iface.s_addr = htonl(INADDR_ANY);
  if (selected_if != nullptr && selected_if[0] != '\0') inet_pton(AF_INET, selected_if, &iface);
  return iface;
}

// 0 or the errno of the failed join.
int join_group4(int fd, in_addr iface) {
  ip_mreq join{};
  inet_pton(AF_INET, kGroup4, &join.imr_multiaddr);
  join.imr_interface = iface;
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0 ? 0 : errno;
}

// The group options of the IPv4 socket; none of their failures stops a
// start, but a failed join is told: without it no query to the group is heard.
void configure_ipv4_locked(int fd, const char* selected_if) REQUIRES(g_lock) {
  const in_addr iface = selected_interface(selected_if);
  if (iface.s_addr != htonl(INADDR_ANY)) setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
  if (const int err = join_group4(fd, iface); err != 0)
    store_errorf_locked("IPv4 multicast join failed with error %d; only unicast queries are heard", err);
  set_byte(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  set_byte(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
  want_destination(fd, AF_INET);
}

bool join_group6(int fd, int ifindex) {
  ipv6_mreq join{};
  inet_pton(AF_INET6, kGroup6, &join.ipv6mr_multiaddr);
  join.ipv6mr_interface = static_cast<unsigned>(ifindex);
  return setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) == 0;
}

// Joins the IPv4 group on one interface by index (0: the system's choice for
// iface); true when the membership is new. forced: the kernel may still list
// the membership of a link that went away, so it is left first.
bool rejoin4(int fd, int index, in_addr iface, bool forced) {
  if (index == 0) {
    if (forced) {
      ip_mreq leave{};
      inet_pton(AF_INET, kGroup4, &leave.imr_multiaddr);
      leave.imr_interface = iface;
      setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave, sizeof leave);
    }
    return join_group4(fd, iface) == 0;
  }
  ip_mreqn join{};
  inet_pton(AF_INET, kGroup4, &join.imr_multiaddr);
  join.imr_ifindex = index;
  if (forced) setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &join, sizeof join);
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
}

bool rejoin6(int fd, int index, bool forced) {
  if (forced) {
    ipv6_mreq leave{};
    inet_pton(AF_INET6, kGroup6, &leave.ipv6mr_multiaddr);
    leave.ipv6mr_interface = static_cast<unsigned>(index);
    setsockopt(fd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &leave, sizeof leave);
  }
  return join_group6(fd, index);
}

bool join_any_ipv6_interface(int fd) {
  int candidates[kMaxJoinCandidates];
  for (int i = ipv6_interfaces(candidates, kMaxJoinCandidates) - 1; i >= 0; --i)
    if (join_group6(fd, candidates[i])) return true;
  return false;
}

// ---- the send queues ---------------------------------------------------------------

// The queue this thread fills until its batch ends, or null.
thread_local send_queue* t_batch = nullptr;

// Set once the kernel refuses a message cut into segments (an old kernel, a
// device without checksum offload): from then on each datagram is a message.
std::atomic<bool> g_segments_refused{false};

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

bool segments_unsupported(int err) {
  return err == EINVAL || err == EIO || err == EOPNOTSUPP || err == ENOPROTOOPT;
}

void count_failed_send(int err, int datagrams = 1) {
  if (would_block(err)) g_sends_dropped.fetch_add(static_cast<std::uint64_t>(datagrams), std::memory_order_relaxed);
}

bool same_destination(const queued_send& a, const queued_send& b) {
  return a.fd == b.fd && a.to_len == b.to_len && std::memcmp(&a.to, &b.to, a.to_len) == 0;
}

bool to_group(const queued_send& s) {
  if (s.to.ss_family == AF_INET)
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in&>(s.to).sin_addr.s_addr));
  return s.to.ss_family == AF_INET6 && IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6&>(s.to).sin6_addr);
}

// Puts the sends to one destination next to each other, each destination's
// own in the order they were made (nobody can tell the order between two
// destinations), so that a run to one asker can leave as one message.
void order_by_destination(send_queue& q) {
  bool placed[kSendBatch] = {};
  int n = 0;
  for (int i = 0; i < q.count; ++i) {
    if (placed[i]) continue;
    for (int j = i; j < q.count; ++j) {
      if (placed[j] || !same_destination(q.items[i], q.items[j])) continue;
      placed[j] = true;
      q.order[n++] = j;
    }
  }
}

// How many sends from position start on leave as one message that the kernel
// cuts into datagrams (UDP segmentation offload): a run of at least
// kMinSegments to one asker, all of one size but the last, which may be
// shorter. Shorter runs, and sends to a group, are a message each; a run is
// worth its fixed cost from a few datagrams on. 1 when the run is not cut.
int segment_run(const send_queue& q, int start) {
  const queued_send& first = q.items[q.order[start]];
  if (g_segments_refused.load(std::memory_order_relaxed) || first.len > kMaxSegmentSize || to_group(first)) return 1;
  int end = start + 1;
  while (end < q.count) {
    const queued_send& next = q.items[q.order[end]];
    if (!same_destination(first, next) || next.len > first.len) break;
    ++end;
    if (next.len < first.len) break;
  }
  return end - start >= kMinSegments ? end - start : 1;
}

// Message m: the sends at positions [start, start + n), as one datagram or,
// for n > 1, as segments of the first one's size.
void fill_message(send_queue& q, int m, int start, int n, iovec* iov) {
  for (int i = 0; i < n; ++i) {
    queued_send& s = q.items[q.order[start + i]];
    iov[i] = {s.data, s.len};
  }
  queued_send& first = q.items[q.order[start]];
  msghdr& h = q.msgs[m].msg_hdr;
  h = {};
  h.msg_name = &first.to;
  h.msg_namelen = first.to_len;
  h.msg_iov = iov;
  h.msg_iovlen = static_cast<std::size_t>(n);
  q.msgs[m].msg_len = 0;
  if (n == 1) return;
  h.msg_control = q.control[m];
  h.msg_controllen = sizeof q.control[m];
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(first.len);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

void send_now(int fd, const std::uint8_t* msg, std::size_t len, const sockaddr* to, socklen_t to_len) {
  ssize_t n;
  do {
    n = sendto(fd, msg, len, MSG_DONTWAIT, to, to_len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) count_failed_send(errno);
}

void send_one_by_one(const send_queue& q, int start, int n) {
  for (int i = 0; i < n; ++i) {
    const queued_send& s = q.items[q.order[start + i]];
    send_now(s.fd, s.data, s.len, reinterpret_cast<const sockaddr*>(&s.to), s.to_len);
  }
}

// Sends positions [from, to), all on one socket, with one sendmmsg where it
// can. A message the socket refuses is dropped and counted, and the rest
// still go; segments the kernel cannot cut go one by one instead.
void flush_socket(send_queue& q, int from, int to) {
  const int fd = q.items[q.order[from]].fd;
  int starts[kSendBatch], counts[kSendBatch];
  int messages = 0;
  for (int pos = from, used = 0; pos < to; ++messages) {
    const int n = segment_run(q, pos);
    starts[messages] = pos;
    counts[messages] = n;
    fill_message(q, messages, pos, n, &q.iov[used]);
    used += n;
    pos += n;
  }
  for (int m = 0; m < messages;) {
    const int sent = sendmmsg(fd, &q.msgs[m], static_cast<unsigned>(messages - m), MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent > 0) {
      // It stops at a message it cannot send and tells why only when that
      // one comes first, on the next call.
      m += sent;
      continue;
    }
    const int err = errno;
    if (counts[m] > 1 && !would_block(err)) {
      if (segments_unsupported(err)) g_segments_refused.store(true, std::memory_order_relaxed);
      send_one_by_one(q, starts[m], counts[m]);
    } else {
      count_failed_send(err, counts[m]);
    }
    ++m;
  }
}

void flush(send_queue& q) {
  order_by_destination(q);
  for (int start = 0; start < q.count;) {
    int end = start + 1;
    while (end < q.count && q.items[q.order[end]].fd == q.items[q.order[start]].fd) ++end;
    flush_socket(q, start, end);
    start = end;
  }
  q.count = 0;
}

}  // namespace

int open_udp(int family) { return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int open_responder_socket4_locked(int port, const char* selected_if, std::int32_t* code, int* err) REQUIRES(g_lock) {
  const int fd = open_udp(AF_INET);
  if (fd < 0) {
    *err = errno;
    *code = -1;
    return -1;
  }
  set_reuse(fd);
  if (const int e = bind_any4(fd, port); e != 0) {
    close(fd);
    *err = e;
    *code = -2;
    return -1;
  }
  configure_ipv4_locked(fd, selected_if);
  return fd;
}

int open_responder_socket6_locked(int port, int preferred_index) REQUIRES(g_lock) {
  const int fd = open_udp(AF_INET6);
  if (fd < 0) return -1;
  set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  set_reuse(fd);
  const bool joined = bind_any6(fd, port) && (join_group6(fd, preferred_index) || join_any_ipv6_interface(fd));
  if (!joined) {
    close(fd);
    store_error_locked("IPv6 socket unavailable; continuing on IPv4 only");
    return -1;
  }
  set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
  want_destination(fd, AF_INET6);
  return fd;
}

int open_browse_socket_locked(const char* selected_if, std::int32_t* code) REQUIRES(g_lock) {
  const int fd = open_udp(AF_INET);
  if (fd < 0) {
    store_error_locked("browse socket() failed");
    *code = -1;
    return -1;
  }
  set_reuse(fd);
  if (const int err = bind_any4(fd, kDefaultPort); err != 0) {
    close(fd);
    store_errorf_locked("browse bind() failed with error %d", err);
    *code = -2;
    return -1;
  }
  join_group4(fd, selected_interface(selected_if));
  set_byte(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
  want_destination(fd, AF_INET);
  return fd;
}

bool rejoin_groups(const socket_set& s, const char* selected_if, const char* addr4, int index6, bool forced) {
  const bool chosen = selected_if != nullptr && selected_if[0] != '\0';
  const in_addr iface = selected_interface(selected_if);
  const int index4 = ipv4_interface_for(chosen ? selected_if : addr4);
  bool fresh = false;
  if (const int fd = s.sock4.load(); fd >= 0) {
    fresh = rejoin4(fd, index4, iface, forced) || fresh;
    // The selected adapter may have come back under a new index.
    if (chosen && index4 != 0) {
      ip_mreqn out{};
      out.imr_address = iface;
      out.imr_ifindex = index4;
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    }
  }
  if (const int fd = s.browse.load(); fd >= 0) fresh = rejoin4(fd, index4, iface, forced) || fresh;
  if (const int fd = s.sock6.load(); fd >= 0) fresh = rejoin6(fd, index6, forced) || fresh;
  return fresh;
}

void want_destination(int fd, int family) {
  if (family == AF_INET6)
    set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  else
    set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
}

int receive_datagrams(int fd, receive_batch* b, bool wait) {
  for (int i = 0; i < kReceiveBatch; ++i) {
    b->iov[i] = {b->data[i], sizeof b->data[i]};
    msghdr& h = b->msgs[i].msg_hdr;
    h = {};
    h.msg_name = &b->from[i].address;
    h.msg_namelen = sizeof b->from[i].address;
    h.msg_iov = &b->iov[i];
    h.msg_iovlen = 1;
    h.msg_control = b->control[i];
    h.msg_controllen = sizeof b->control[i];
    b->msgs[i].msg_len = 0;
  }
  int n;
  do {
    n = recvmmsg(fd, b->msgs, kReceiveBatch, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    msghdr& h = b->msgs[i].msg_hdr;
    b->from[i].family = b->from[i].address.ss_family;
    b->from[i].ifindex = 0;
    b->to_group[i] = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        b->to_group[i] = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
        b->from[i].ifindex = static_cast<std::uint32_t>(info.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        b->to_group[i] = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
        b->from[i].ifindex = info.ipi6_ifindex;
      }
    }
  }
  return n;
}

void send_datagram(int fd, const std::uint8_t* msg, std::size_t len, const sockaddr* to, socklen_t to_len) {
  if (fd < 0 || len > kMaxMessage || to_len > sizeof(sockaddr_storage)) return;
  send_queue* q = t_batch;
  if (q == nullptr) {
    send_now(fd, msg, len, to, to_len);
    return;
  }
  if (q->count == kSendBatch) flush(*q);
  queued_send& s = q->items[q->count++];
  s.fd = fd;
  s.len = len;
  s.to_len = to_len;
  std::memcpy(&s.to, to, to_len);
  std::memcpy(s.data, msg, len);
}

void send_batch_begin(send_queue& q) {
  q.count = 0;
  t_batch = &q;
}

bool sends_batched() { return t_batch != nullptr; }

void send_batch_end() {
  send_queue* q = t_batch;
  if (q == nullptr) return;
  flush(*q);
  t_batch = nullptr;
}

}  // namespace qmdns
