// Announcements (RFC 6762, section 8.3), goodbyes (section 10.1) and the
// multicast sends that carry them and the replies to queries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core.h"

namespace qmdns {

// Sends msg to the groups count times, pause_ms apart; g_lock taken per send.
// The caller's thread spends the pauses; a receiving thread (in a batch of
// sends) sends the first copy and leaves the rest to timed jobs instead.
void send_bursts(const std::uint8_t* msg, int len, int count, int pause_ms);
// Forgets the copies still waiting as jobs (the responder stops).
void bursts_cancel_pending();
// One copy of msg to 224.0.0.251 (when g_sock is open) and to ff02::fb (when
// g_sock6 is open and g_addr6 is set), at g_port; never blocks. g_lock held.
void send_multicast_locked(const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock);
void send_announcements();
void send_goodbyes();

}  // namespace qmdns
