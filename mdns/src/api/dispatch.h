// SPDX-License-Identifier: MIT
// Where every received datagram enters: one parse, then the query half or
// the response half of the responder, and the browser's capture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/context.h"
#include "net/socket.h"

namespace qmdns {

// Takes g_lock itself; sends the reply or the announcement it leads to.
// to_group: the datagram was sent to a group (else to one of our addresses).
void process_incoming(context& c, const std::uint8_t* msg, std::size_t len, const sender_info* from,
                      bool to_group = true);

// Hands the first n datagrams of b to process_incoming, each one that the
// source rule (datagram_heard) lets through; the replies they cause go out
// together at the end.
void dispatch_batch(context& c, receive_batch& b, int n);

// The loop's handler of the responder's and the browser's sockets: one
// batch read, each datagram that the source rule lets through handed to
// process_incoming, the replies sent together at the end.
watch_result serve_datagrams(void* self, int fd, short revents);

}  // namespace qmdns
