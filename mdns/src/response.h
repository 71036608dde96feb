// The response half of a datagram: conflicts and browse capture.
#pragma once

#include "core.h"
#include "wire.h"

namespace qmdns {

// Walks the answers of a parsed response. True when another host's claim
// made us give up the host name for a new one, which the caller announces
// once g_lock is released. g_lock held.
bool process_response_locked(const message_view& response, const sender_info* from) REQUIRES(g_lock);

}  // namespace qmdns
