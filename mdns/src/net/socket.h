// The library's sockets: opening, binding and joining the groups; receiving
// datagrams in batches with the address each was sent to; and the one send
// function, which never blocks and, inside a receive batch, queues the
// replies so that one system call carries them all.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "base/constants.h"
#include "base/core.h"

namespace qmdns {

// ---- opening -------------------------------------------------------------------
int open_udp(int family);
// The responder's IPv4 socket, bound to the any-address and port, in the
// group on the selected adapter. Returns the socket, or -1 with *code set and
// the error stored (after g_lock is released: the caller stores it). A failed
// group join leaves a warning and still gives the socket.
int open_responder_socket4_locked(int port, std::int32_t* code, int* err) REQUIRES(g_lock);
// Opens, binds and joins the IPv6 socket into g_sock6; nothing here makes the
// start fail. Without a socket at all IPv6 is left out silently; a socket
// that cannot be bound or joined leaves the warning.
void setup_ipv6_locked(int port) REQUIRES(g_lock);
// The browser's own socket, bound to 5353 whatever port the responder uses,
// since that is where peers multicast their answers. Returns the socket, or
// -1 with the error stored and *code set.
int open_browse_socket_locked(std::int32_t* code) REQUIRES(g_lock);
// Joins the groups again on the links that carry the responder and the
// browser (a link that came back, or a new one that took over), on every
// socket that is open; forced leaves them first. True when some membership
// is new.
bool rejoin_groups_locked(bool forced) REQUIRES(g_lock);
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
  std::uint8_t data[kReceiveBatch][kMaxMessage];
};

// Reads up to a batch of waiting datagrams (wait: block until the first
// comes). Returns how many, 0 when none was waiting, -1 on another error
// (errno kept). Each one's sender is in from[i], its length in msgs[i].msg_len
// and whether it went to a group in to_group[i].
int receive_datagrams(int fd, receive_batch* b, bool wait);
// Hands the first n datagrams of b to process_incoming, each one that the
// source rule (datagram_heard) lets through; the replies they cause go out together at the end.
void hand_on(receive_batch* b, int n);

// ---- sending -------------------------------------------------------------------
// Sends one datagram without ever blocking: a full send queue drops it and
// counts it in g_sends_dropped, as a datagram lost on the link would be. In
// a receive batch of this thread it is queued and goes out with the batch.
void send_datagram(int fd, const std::uint8_t* msg, std::size_t len, const sockaddr* to, socklen_t to_len);
// Queues this thread's sends until send_batch_end, which sends them, as few
// system calls as the destinations' sockets allow. Not nested.
void send_batch_begin();
void send_batch_end();
// Whether this thread is in a batch of sends (it is handling received datagrams).
bool sends_batched();
// Replies queued per batch at most; more flush the queue early.
inline constexpr int kSendBatch = 32;
// A run of at least kMinSegments datagrams of one size to one asker in a
// batch leaves as one message the kernel cuts into datagrams, when each is at
// most kMaxSegmentSize bytes (it fits the smallest IPv6 link, so that the cut
// never needs fragments).
inline constexpr int kMinSegments = 4;
inline constexpr std::size_t kMaxSegmentSize = 1232;

}  // namespace qmdns
