// SPDX-License-Identifier: MIT
// The reply to one query as the responder builds it: the records it holds by
// key, before they are bytes, and how far its messages have come. The
// multicast reply and the conventional one are both made from it.
#pragma once

#include <cstdint>

#include "records/records.h"
#include "wire/codec.h"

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
  // The identity its records are written with: the one published on the
  // link the query came from (RFC 6762, 6.2).
  const host_identity* host;
  std::uint16_t id;
  record_key answer_keys[kRecordKeys];
  std::uint16_t answer_count;
  reply_extra extras[kRecordKeys];  // none of them is also an answer
  std::uint16_t extra_count;
  record_ttls ttls;       // of its records: those of what is published
  bool unicast_response;  // some question carried the unicast-response bit
  bool probe;             // the query carried proposed records: a probe (RFC 6762, 8.1)
  // The first message: the answers from the first on, as many as fit, then
  // the additional records anchored to them in the room left.
  packet_buffer pb;
  std::uint16_t answers;      // in pb
  std::uint16_t additionals;  // in pb
  reply_progress first;       // after pb
};

// A multicast reply waiting for its moment (RFC 6762, 6): one with shared
// records 20-120 ms, so that several responders' answers do not collide
// and a copy another one sends first makes ours needless (7.4); one to a
// query whose known answers continue in further messages 400-500 ms (7.2).
// Its records by key as the reply listed them; those found needless since
// are in skip.
inline constexpr int kMaxDelayedReplies = 8;
struct delayed_reply {
  bool used = false;
  bool wait_known;  // the query was truncated: its asker's next messages add known answers
  int link;         // slot in the link table
  std::uint64_t due_ms;
  std::uint32_t interval_ms;  // the once-a-second rule it is sent by
  unsigned char asker[16];    // the asker's address (4 or 16 bytes), for 7.2
  int asker_family;
  std::uint16_t id;
  record_key answer_keys[kRecordKeys];
  std::uint16_t answer_count;
  reply_extra extras[kRecordKeys];
  std::uint16_t extra_count;
  record_key_set skip;
};
}  // namespace qmdns
