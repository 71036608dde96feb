// The responder: sockets and receive loops, the message handler, query
// answering, response handling, and the multicast bursts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "core.h"

namespace qmdns {

// Entry of every received datagram; takes g_lock itself.
void process_incoming(const std::uint8_t* msg, std::size_t len, const sender_info* from);

// The reply to one query, built without touching any socket.
struct query_reply {
  packet_buffer pb;
  std::uint16_t answers;
  std::uint16_t additionals;
  bool unicast_response;  // some question carried the unicast-response bit
};
// Reads the questions of a query (QR clear, QDCOUNT > 0) and builds the reply
// into out. Returns true when the reply holds at least one answer. g_lock held.
bool build_query_reply_locked(const std::uint8_t* msg, std::size_t len, query_reply* out);

// The response half of process_incoming: conflicts and browse capture.
// Entered with g_lock held; releases it before returning.
void process_response_locked(const std::uint8_t* msg, std::size_t len, std::uint16_t qdcount,
                             std::uint16_t ancount, const sender_info* from);

// Sends msg to the groups count times, pause_ms apart; g_lock taken per send.
void send_bursts(const std::uint8_t* msg, int len, int count, int pause_ms);
void send_announcements();
void send_goodbyes();

}  // namespace qmdns
