// SPDX-License-Identifier: MIT
// The query half of a datagram: the reply to a query's questions, and its
// delivery to the asker and the groups.
#pragma once

#include <cstdint>

#include "wire/codec.h"
#include "base/core.h"
#include "net/socket.h"
#include "records/records.h"
#include "responder/reply.h"
#include "responder/responder.h"
#include "wire/wire.h"

namespace qmdns {

// Builds the reply to the questions of a parsed query (QR clear, QDCOUNT > 0)
// that came from link l into out, with the identity published there; nothing
// on a link whose names are still being claimed. Without a link (an asker on
// this host), with the host's first addresses. Returns true when the reply
// holds at least one answer. g_lock held.
bool build_query_reply_locked(responder& r, link_state* l, const message_view& query, query_reply* out)
    REQUIRES(g_lock);
inline bool build_query_reply_locked(responder& r, const message_view& query, query_reply* out) REQUIRES(g_lock) {
  return build_query_reply_locked(r, nullptr, query, out);
}

// Writes the next message of reply into pb (the second when at is a copy of
// reply.first) and moves at past it; returns how many answers it holds, 0
// when none was left. The additional records of its answers, and of earlier
// answers whose additional records found no room before, follow in the room
// left (their count in *additionals). g_lock held, with the state the reply
// was built from.
std::uint16_t write_reply_message_locked(responder& r, const query_reply& reply, reply_progress* at, packet_buffer* pb,
                                         std::uint16_t* additionals) REQUIRES(g_lock);

// Counts the query, builds its reply and sends it the way it asked: to the
// asker, and to the groups on the link it came from by that link's
// once-a-second rule, the groups' copy of shared answers held back 20-120
// ms (400-500 ms when its known answers continue in further messages).
// A query without questions only adds known answers to a reply held for its
// asker. to_group: it was sent to a group, not to us alone. g_lock held.
void answer_query_locked(responder& r, link_state* l, const message_view& query, const sender_info* from,
                         bool to_group = true) REQUIRES(g_lock);

// Another responder's response heard on link l: what it answered is taken
// out of the replies held for that link (RFC 6762, 7.4). g_lock held.
void answer_heard_response_locked(responder& r, link_state* l, const message_view& response) REQUIRES(g_lock);
// Drops the replies held back (the table changed under them, or the
// responder stops). g_lock held.
void answer_forget_delayed_locked(responder& r) REQUIRES(g_lock);

}  // namespace qmdns
