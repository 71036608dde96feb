// The message handler, query answering and response handling.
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

// The asker's copy of a finished reply for a query from a port other than
// 5353 (RFC 6762, section 6.7): the query's ID and questions repeated, the
// cache-flush bit cleared and every TTL at most 10 s, within 4096 bytes
// (records that do not fit are dropped from the end). Returns its length in
// out, or 0 when no answer record could be carried. Pure; no lock needed.
std::uint64_t build_legacy_reply(const std::uint8_t* query, std::size_t query_len, const query_reply& reply,
                                 packet_buffer* out);

// The response half of process_incoming: conflicts and browse capture.
// Entered with g_lock held; releases it before returning.
void process_response_locked(const std::uint8_t* msg, std::size_t len, std::uint16_t qdcount,
                             std::uint16_t ancount, const sender_info* from);

}  // namespace qmdns
