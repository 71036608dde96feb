// SPDX-License-Identifier: MIT
// The reply for a conventional resolver (RFC 6762, section 6.7).
#pragma once

#include <cstdint>
#include <span>

#include "records/records.h"
#include "responder/reply.h"
#include "wire/codec.h"
#include "wire/wire.h"

namespace qmdns {

// The asker's copy of a finished reply for a query from a port other than
// 5353: the query's ID and questions repeated, then the records of the
// reply's first message, written again by key from host and services (the
// state the reply was built from) with the cache-flush bit cleared and every
// TTL at most 10 s, within 4096 bytes (records that do not fit are dropped
// from the end). When an answer of the reply is left out, here or because it
// is in a further message, TC is set. Returns its length in out, or 0 when no
// answer record could be carried. Pure; no lock needed.
std::uint64_t build_legacy_reply(const message_view& query, const query_reply& reply, const host_identity& host,
                                 std::span<const service_entry> services, packet_buffer* out);

}  // namespace qmdns
