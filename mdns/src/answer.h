// The query half of a datagram: the reply to a query's questions, and its
// delivery to the asker and the groups.
#pragma once

#include <cstdint>

#include "codec.h"
#include "core.h"
#include "wire.h"

namespace qmdns {

// The reply to one query, built without touching any socket.
struct query_reply {
  packet_buffer pb;
  std::uint16_t answers;
  std::uint16_t additionals;
  bool unicast_response;  // some question carried the unicast-response bit
};
// Builds the reply to the questions of a parsed query (QR clear, QDCOUNT > 0)
// into out. Returns true when the reply holds at least one answer. g_lock held.
bool build_query_reply_locked(const message_view& query, query_reply* out) REQUIRES(g_lock);

// Counts the query, builds its reply and sends it. g_lock held.
void answer_query_locked(const message_view& query, const sender_info* from) REQUIRES(g_lock);

}  // namespace qmdns
