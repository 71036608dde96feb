// The response half of a datagram: conflicts and browse capture.
#pragma once

#include "base/core.h"
#include "wire/wire.h"

namespace qmdns {

// Walks the answers of a parsed response. True when another host's claim
// made us give up a name for a new one, which is probed and then announced
// by the loop's jobs. g_lock held.
bool process_response_locked(const message_view& response, const sender_info* from) REQUIRES(g_lock);

// TXT RDATA as the cache keeps it: the strings joined with ";".
void join_txt(const std::uint8_t* rdata, std::uint16_t rdlength, char (&out)[kTxtBytes]);

}  // namespace qmdns
