// SPDX-License-Identifier: MIT
// Other hosts' probes and claims on the names we hold or are probing for
// (RFC 6762, sections 8.2 and 9): the tie-break of simultaneous probes, the
// defence of a name we hold, and yielding it.
#pragma once

#include <cstdint>

#include "base/core.h"
#include "net/socket.h"
#include "responder/responder.h"
#include "wire/wire.h"

namespace qmdns {

// A claim heard this long after we defended the name (and within the
// back-off window) is the claimant still insisting, not a later copy of the
// burst we answered: a burst's copies are 100 ms apart.
inline constexpr std::uint64_t kDefendGraceMs = 300;
// The loser of a simultaneous probe waits this long before it probes again.
inline constexpr std::uint64_t kTieBreakWaitMs = 1000;

// A query with records in its authority section is another host's probe;
// one for a name we are probing on the link it came from (l; null for none)
// that wins the tie-break against what we propose there makes us probe
// again a second later (RFC 6762, 8.2). Renames nothing itself: false.
// g_lock held.
bool probe_check_query_locked(responder& r, link_state* l, const message_view& query, const sender_info* from)
    REQUIRES(g_lock);

// The answers of a response that came from link l (null for none), read in
// order, for claims on our names; a name we hold is defended on that link.
// Stops at the first answer whose owner cannot be read, or after a claim
// that made us give up a name (the rest of the message is then not read);
// returns how many answers were read before that, and sets *renamed. The new
// name is probed and then announced by the loop's jobs. g_lock held.
std::uint16_t process_claims_locked(responder& r, link_state* l, const message_view& response,
                                    const sender_info* from, bool* renamed) REQUIRES(g_lock);

}  // namespace qmdns
