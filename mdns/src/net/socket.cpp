// SPDX-License-Identifier: MIT
// Sockets, batched receives and the non-blocking send path.
#include "net/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>


namespace qmdns {

std::atomic<std::uint64_t> g_sends_dropped{0};

namespace {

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

// Only the memberships of this socket are heard on it: bound to the
// any-address, it would otherwise also get the group's datagrams of every
// link that some other socket of the host joined (Linux, IP_MULTICAST_ALL).
void own_memberships_only(int fd, int family) {
  if (family == AF_INET6) {
#ifdef IPV6_MULTICAST_ALL
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
#endif
  } else {
    set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
  }
}

void configure_ipv4(int fd) {
  own_memberships_only(fd, AF_INET);
  set_byte(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  set_byte(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
  want_destination(fd, AF_INET);
}

void configure_ipv6(int fd) {
  own_memberships_only(fd, AF_INET6);
  set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
  want_destination(fd, AF_INET6);
}

// An IPv6 socket bound to [::]:port, or -1.
int bound_ipv6(int port) {
  const int fd = open_udp(AF_INET6);
  if (fd < 0) return -1;
  set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  set_reuse(fd);
  if (!bind_any6(fd, port)) {
    close(fd);
    return -2;
  }
  configure_ipv6(fd);
  return fd;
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
  return a.fd == b.fd && a.ifindex == b.ifindex && a.to_len == b.to_len && std::memcmp(&a.to, &b.to, a.to_len) == 0;
}

// The control message that sends a datagram out of one interface; its
// length, 0 when none is needed. With the interface given the kernel takes a
// destination it has no route to as on that link.
std::size_t put_interface(std::uint8_t* control, std::size_t room, int family, std::uint32_t ifindex) {
  if (ifindex == 0 || room < kInterfaceControl) return 0;
  msghdr h{};
  h.msg_control = control;
  h.msg_controllen = room;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  if (family == AF_INET6) {
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_ifindex = ifindex;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof(in6_pktinfo));
  }
  if (family != AF_INET) return 0;
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(ifindex);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return CMSG_SPACE(sizeof(in_pktinfo));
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
  const std::size_t used = put_interface(q.control[m], sizeof q.control[m], first.to.ss_family, first.ifindex);
  if (used > 0) {
    h.msg_control = q.control[m];
    h.msg_controllen = used;
  }
  if (n == 1) return;
  h.msg_control = q.control[m];
  h.msg_controllen = used + CMSG_SPACE(sizeof(std::uint16_t));
  cmsghdr* c = reinterpret_cast<cmsghdr*>(q.control[m] + used);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(first.len);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

void send_now(int fd, const std::uint8_t* msg, std::size_t len, const sockaddr* to, socklen_t to_len,
              std::uint32_t ifindex) {
  alignas(cmsghdr) std::uint8_t control[kInterfaceControl];
  iovec iov{const_cast<std::uint8_t*>(msg), len};
  msghdr h{};
  h.msg_name = const_cast<sockaddr*>(to);
  h.msg_namelen = to_len;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  if (const std::size_t used = put_interface(control, sizeof control, to->sa_family, ifindex); used > 0) {
    h.msg_control = control;
    h.msg_controllen = used;
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &h, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) count_failed_send(errno);
}

void send_one_by_one(const send_queue& q, int start, int n) {
  for (int i = 0; i < n; ++i) {
    const queued_send& s = q.items[q.order[start + i]];
    send_now(s.fd, s.data, s.len, reinterpret_cast<const sockaddr*>(&s.to), s.to_len, s.ifindex);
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

int open_responder_socket4_locked(int port, std::int32_t* code, int* err) REQUIRES(g_lock) {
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
  configure_ipv4(fd);
  return fd;
}

int open_responder_socket6_locked(int port) REQUIRES(g_lock) {
  const int fd = bound_ipv6(port);
  if (fd == -2) store_error_locked("IPv6 socket unavailable; continuing on IPv4 only");
  return fd < 0 ? -1 : fd;
}

int open_browse_socket_locked(std::int32_t* code) REQUIRES(g_lock) {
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
  configure_ipv4(fd);
  return fd;
}

int open_browse_socket6() {
  const int fd = bound_ipv6(kDefaultPort);
  return fd < 0 ? -1 : fd;
}

int join_group_on(int fd, int family, std::uint32_t index) {
  int rc;
  if (family == AF_INET6) {
    ipv6_mreq join{};
    inet_pton(AF_INET6, kGroup6, &join.ipv6mr_multiaddr);
    join.ipv6mr_interface = index;
    rc = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join);
  } else {
    ip_mreqn join{};
    inet_pton(AF_INET, kGroup4, &join.imr_multiaddr);
    join.imr_ifindex = static_cast<int>(index);
    rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
  }
  // A membership the socket holds already (a link that came back) is one.
  return rc == 0 || errno == EADDRINUSE ? 0 : errno;
}

void leave_group_on(int fd, int family, std::uint32_t index) {
  if (family == AF_INET6) {
    ipv6_mreq leave{};
    inet_pton(AF_INET6, kGroup6, &leave.ipv6mr_multiaddr);
    leave.ipv6mr_interface = index;
    setsockopt(fd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &leave, sizeof leave);
  } else {
    ip_mreqn leave{};
    inet_pton(AF_INET, kGroup4, &leave.imr_multiaddr);
    leave.imr_ifindex = static_cast<int>(index);
    setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave, sizeof leave);
  }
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
    if ((h.msg_flags & MSG_TRUNC) != 0) b->msgs[i].msg_len = 0;
    sender_info& from = b->from[i];
    from.family = from.address.ss_family;
    from.ifindex = 0;
    std::memset(from.local, 0, sizeof from.local);
    b->to_group[i] = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        b->to_group[i] = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
        from.ifindex = static_cast<std::uint32_t>(info.ipi_ifindex);
        std::memcpy(from.local, &info.ipi_addr, 4);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        b->to_group[i] = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
        from.ifindex = info.ipi6_ifindex;
        std::memcpy(from.local, &info.ipi6_addr, 16);
      }
    }
  }
  return n;
}

namespace {

// The queries sent lately, by a hash of their bytes: the multicast loop
// hands each one back to our own sockets.
constexpr int kOwnQueries = 16;
std::atomic<std::uint32_t> g_own_queries[kOwnQueries];
std::atomic<std::uint32_t> g_own_next{0};

std::uint32_t message_hash(const std::uint8_t* msg, std::size_t len) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < len; ++i) h = (h ^ msg[i]) * 16777619u;
  return h | 1;  // 0 marks an empty entry
}

bool is_query(const std::uint8_t* msg, std::size_t len) { return len >= kHeaderSize && (msg[2] & 0x80) == 0; }

}  // namespace

bool own_query(const std::uint8_t* msg, std::size_t len) {
  if (!is_query(msg, len)) return false;
  const std::uint32_t h = message_hash(msg, len);
  for (const auto& q : g_own_queries)
    if (q.load(std::memory_order_relaxed) == h) return true;
  return false;
}

void send_datagram(int fd, const std::uint8_t* msg, std::size_t len, const sockaddr* to, socklen_t to_len,
                   std::uint32_t ifindex) {
  if (fd < 0 || len > kMaxMessage || to_len > sizeof(sockaddr_storage)) return;
  if (is_query(msg, len))
    g_own_queries[g_own_next.fetch_add(1, std::memory_order_relaxed) % kOwnQueries].store(message_hash(msg, len),
                                                                                         std::memory_order_relaxed);
  send_queue* q = t_batch;
  if (q == nullptr) {
    send_now(fd, msg, len, to, to_len, ifindex);
    return;
  }
  if (q->count == kSendBatch) flush(*q);
  queued_send& s = q->items[q->count++];
  s.fd = fd;
  s.len = len;
  s.to_len = to_len;
  s.ifindex = ifindex;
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
