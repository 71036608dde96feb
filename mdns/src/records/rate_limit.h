// SPDX-License-Identifier: MIT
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

// The last multicast of each record, by record key, on mono_ms(); 0: never.
// Keyed by slot, a time stays with the slot when its service is replaced;
// the announcement of the new one sets it again. Every multicast goes to
// both groups at once, so one time per record stands for both.
struct multicast_times {
  std::uint64_t last_ms[kRecordKeys] GUARDED_BY(g_lock) = {};
};

// g_lock held for all four.
bool multicast_due_locked(const multicast_times& t, record_key key, std::uint64_t now_ms, std::uint32_t interval_ms)
    REQUIRES(g_lock);
void note_multicast_locked(multicast_times& t, record_key key, std::uint64_t now_ms) REQUIRES(g_lock);
// Every record of the host and of the first service_count slots (an
// announcement has just gone out).
void note_multicast_all_locked(multicast_times& t, int service_count, std::uint64_t now_ms) REQUIRES(g_lock);
// The service at index leaves the table and the count - index - 1 after it
// move down one place: their times move with them.
void erase_multicast_times_locked(multicast_times& t, int index, int count) REQUIRES(g_lock);

}  // namespace qmdns
