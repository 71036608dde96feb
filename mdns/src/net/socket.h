// SPDX-License-Identifier: MIT
// The library's sockets: opening, binding and joining the groups; receiving
// datagrams in batches with the address each was sent to; and the one send
// function, which never blocks and, inside a receive batch, queues the
// replies so that one system call carries them all.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/constants.h"
#include "base/core.h"

namespace qmdns {

// The sender of one received datagram, the interface it arrived on and the
// address it was sent to.
struct sender_info {
  std::int32_t family;
  sockaddr_storage address;
  std::uint32_t ifindex;  // 0 when the kernel did not say
  std::uint8_t local[16];  // the destination address (IPv4 in the first 4 bytes); zero when not told
};

// The sockets of one context: the responder's two, and the browser's own two
// while no responder on 5353 hears the link for it. Each is bound to the
// any-address and joins the groups on every link by the link's index
// (net/links.h), so no route decides which link it hears. Opened and closed
// with the loop halted; read by any thread.
struct socket_set {
  std::atomic<std::int32_t> running{0};  // the responder has started
  std::atomic<std::int32_t> sock4{-1};
  std::atomic<std::int32_t> sock6{-1};
  std::atomic<std::int32_t> browse{-1};   // the browser's own IPv4 socket, bound to 5353
  std::atomic<std::int32_t> browse6{-1};  // and its IPv6 one
  std::int32_t port GUARDED_BY(g_lock) = kDefaultPort;  // the responder's
};

// ---- opening -------------------------------------------------------------------
int open_udp(int family);
// The responder's IPv4 socket, bound to the any-address and port, in no group
// yet. Returns the socket, or -1 with *code and *err set (the caller stores
// the error).
int open_responder_socket4_locked(int port, std::int32_t* code, int* err) REQUIRES(g_lock);
// The IPv6 socket, bound and in no group yet; -1 when there is none. Nothing
// here makes the start fail: without a socket at all IPv6 is left out
// silently; a socket that cannot be bound leaves the warning.
int open_responder_socket6_locked(int port) REQUIRES(g_lock);
// The browser's own sockets, bound to 5353 whatever port the responder uses,
// since that is where peers multicast their answers. The IPv4 one returns -1
// with the error stored and *code set; the IPv6 one -1 silently (browsing
// goes on over IPv4).
int open_browse_socket_locked(std::int32_t* code) REQUIRES(g_lock);
int open_browse_socket6();
// The group of fd's family on the interface of that index (ip_mreqn,
// ipv6_mreq): 0 or the errno of the failure. Leaving ignores failures (the
// interface may be gone, and its memberships with it).
int join_group_on(int fd, int family, std::uint32_t index);
void leave_group_on(int fd, int family, std::uint32_t index);
// Asks the kernel to report, with each datagram, the address it was sent to.
void want_destination(int fd, int family);

// ---- receiving -----------------------------------------------------------------
inline constexpr int kReceiveBatch = 16;

// The datagrams of one receive call, in fixed storage.
struct receive_batch {
  mmsghdr msgs[kReceiveBatch];
  iovec iov[kReceiveBatch];
  sender_info from[kReceiveBatch];
  bool to_group[kReceiveBatch];
  alignas(cmsghdr) std::uint8_t control[kReceiveBatch][CMSG_SPACE(sizeof(in6_pktinfo)) +
                                                        CMSG_SPACE(sizeof(in_pktinfo))];
  std::uint8_t data[kReceiveBatch][kMaxDatagram];
};

// Reads up to a batch of waiting datagrams (wait: block until the first
// comes). Returns how many, 0 when none was waiting, -1 on another error
// (errno kept). Each one's sender and arrival interface are in from[i], its
// length in msgs[i].msg_len and whether it went to a group in to_group[i];
// one longer than kMaxDatagram came cut (MSG_TRUNC) and has length 0, so
// that it is dropped whole rather than read short.
int receive_datagrams(int fd, receive_batch* b, bool wait);

// ---- sending -------------------------------------------------------------------
// Room for the control message that names the interface a datagram leaves by.
inline constexpr std::size_t kInterfaceControl = CMSG_SPACE(sizeof(in6_pktinfo));

// Replies queued per batch at most; more flush the queue early.
inline constexpr int kSendBatch = 32;
// A run of at least kMinSegments datagrams of one size to one asker in a
// batch leaves as one message the kernel cuts into datagrams, when each is at
// most kMaxSegmentSize bytes (it fits the smallest IPv6 link, so that the cut
// never needs fragments).
inline constexpr int kMinSegments = 4;
inline constexpr std::size_t kMaxSegmentSize = 1232;

// The replies one thread makes while it handles a batch of datagrams (or
// runs a job that sends several), sent together at the end.
struct queued_send {
  int fd;
  socklen_t to_len;
  sockaddr_storage to;
  std::uint32_t ifindex;  // the link it leaves by (IP_PKTINFO, IPV6_PKTINFO); 0: the kernel's route
  std::size_t len;
  std::uint8_t data[kMaxMessage];
};
struct send_queue {
  int count = 0;
  queued_send items[kSendBatch];
  int order[kSendBatch];  // the items in the order they leave
  mmsghdr msgs[kSendBatch];
  iovec iov[kSendBatch];
  alignas(cmsghdr) std::uint8_t control[kSendBatch][CMSG_SPACE(sizeof(std::uint16_t)) + kInterfaceControl];
};

// Sends one datagram without ever blocking: a full send queue drops it and
// counts it in g_sends_dropped, as a datagram lost on the link would be. In
// a batch of this thread it is queued and goes out with the batch. A
// datagram with an ifindex leaves by that interface whatever the routes say,
// to a destination on that link even without a route to it.
void send_datagram(int fd, const std::uint8_t* msg, std::size_t len, const sockaddr* to, socklen_t to_len,
                   std::uint32_t ifindex = 0);
// Whether msg is one of the last queries this process sent (the multicast
// loop brings each back to our own sockets): such a copy is not counted as
// a query from the link.
bool own_query(const std::uint8_t* msg, std::size_t len);
// Queues this thread's sends in q until send_batch_end, which sends them, as
// few system calls as the destinations' sockets allow. Not nested; q belongs
// to one thread at a time (the loop's).
void send_batch_begin(send_queue& q);
void send_batch_end();
// Whether this thread is in a batch of sends (it is handling received datagrams).
bool sends_batched();
// Datagrams a full send queue refused; they were dropped, as on a lossy link.
extern std::atomic<std::uint64_t> g_sends_dropped;

}  // namespace qmdns
