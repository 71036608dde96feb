// How often a record may go to the groups for a query (RFC 6762, section 6):
// not again within a second of its last multicast, so that a flood of
// queries draws about one multicast reply a second, not one per query.
#pragma once

#include <cstdint>

#include "base/core.h"
#include "records/records.h"

namespace qmdns {

inline constexpr std::uint32_t kMulticastIntervalMs = 1000;
// The exception of the same section: an answer to a probe may follow 250 ms
// after the last multicast of the record.
inline constexpr std::uint32_t kProbeAnswerIntervalMs = 250;

// Every multicast goes to both groups at once, on the one interface each
// family sends on, so one time per record stands for both. Times are on
// mono_ms(). g_lock held for all three.
bool multicast_due_locked(record_key key, std::uint64_t now_ms, std::uint32_t interval_ms) REQUIRES(g_lock);
void note_multicast_locked(record_key key, std::uint64_t now_ms) REQUIRES(g_lock);
// Every record of the host and of the first service_count slots (an
// announcement has just gone out).
void note_multicast_all_locked(int service_count, std::uint64_t now_ms) REQUIRES(g_lock);
// The service at index leaves the table and the count - index - 1 after it
// move down one place: their times move with them.
void erase_multicast_times_locked(int index, int count) REQUIRES(g_lock);

}  // namespace qmdns
