// SPDX-License-Identifier: MIT
// Other hosts' answers, captured into the browse cache while browsing.
#pragma once

#include <cstdint>

#include "base/core.h"
#include "browser/browser.h"
#include "net/socket.h"
#include "wire/wire.h"

namespace qmdns {

// Captures the first `answers` answers of a response (those the responder's
// claim check read) and, with additionals, its additional records (RFC 6762,
// section 6.3: the SRV, TXT and address records a PTR answer leads to), as
// heard on the link l (null for none) in the family of the sender.
// Names are kept escaped (wire_cursor::name_escaped), TXT as its bytes.
// Records whose owner is own_host (our host name) are never captured, and
// nothing is from a sender that is no mDNS responder (another port than
// 5353 or own_port, RFC 6762 section 6) or with a non-zero opcode or response
// code (sections 18.3 and 18.11). g_lock held.
void capture_response_locked(browser& b, const message_view& response, const sender_info* from, const link_state* l,
                             const char* own_host, int own_port, std::uint16_t answers, bool additionals)
    REQUIRES(g_lock);

}  // namespace qmdns
