// The query half of a datagram: the reply to a query's questions, and its
// delivery to the asker and the groups.
#pragma once

#include <cstdint>

#include "wire/codec.h"
#include "base/core.h"
#include "records/records.h"
#include "wire/wire.h"

namespace qmdns {

// An additional record and the answer it supports: it goes in the message
// that holds that answer. kNoAnchor: a record asked for without an answer
// (the address of an instance asked for another type), for the first message.
inline constexpr std::uint16_t kNoAnchor = 0xFFFF;
struct reply_extra {
  record_key key;
  std::uint16_t anchor;  // index in answer_keys
};

// How far the messages of one copy of a reply have come: the answer that
// begins the next message, and what the messages so far hold.
struct reply_progress {
  std::uint16_t next = 0;
  record_key_set answers_held;  // by index in answer_keys
  record_key_set written;       // by key, answers and additional records
};

// The reply to one query, built without touching any socket: the records it
// holds, each once, in the order the questions asked for them, and its
// first message. The answers that do not fit in one message go in further
// ones (write_reply_message_locked).
struct query_reply {
  std::uint16_t id;
  record_key answer_keys[kRecordKeys];
  std::uint16_t answer_count;
  reply_extra extras[kRecordKeys];  // none of them is also an answer
  std::uint16_t extra_count;
  bool unicast_response;  // some question carried the unicast-response bit
  bool probe;             // the query carried proposed records: a probe (RFC 6762, 8.1)
  // The first message: the answers from the first on, as many as fit, then
  // the additional records anchored to them in the room left.
  packet_buffer pb;
  std::uint16_t answers;      // in pb
  std::uint16_t additionals;  // in pb
  reply_progress first;       // after pb
};
// Builds the reply to the questions of a parsed query (QR clear, QDCOUNT > 0)
// into out. Returns true when the reply holds at least one answer. g_lock held.
bool build_query_reply_locked(const message_view& query, query_reply* out) REQUIRES(g_lock);

// Writes the next message of reply into pb (the second when at is a copy of
// reply.first) and moves at past it; returns how many answers it holds, 0
// when none was left. The additional records of its answers, and of earlier
// answers whose additional records found no room before, follow in the room
// left (their count in *additionals). g_lock held, with the state the reply
// was built from.
std::uint16_t write_reply_message_locked(const query_reply& reply, reply_progress* at, packet_buffer* pb,
                                         std::uint16_t* additionals) REQUIRES(g_lock);

// Counts the query, builds its reply and sends it. g_lock held.
void answer_query_locked(const message_view& query, const sender_info* from) REQUIRES(g_lock);

}  // namespace qmdns
