// SPDX-License-Identifier: MIT
// The last multicast of each record, in fixed storage by record key.
#include "records/rate_limit.h"

#include <algorithm>
#include <cstring>

namespace qmdns {

bool multicast_due_locked(const multicast_times& t, record_key key, std::uint64_t now_ms, std::uint32_t interval_ms) {
  if (key >= kRecordKeys) return false;
  const std::uint64_t last = t.last_ms[key];
  // A clock that went back (the test hook) is no reason to stay silent.
  return last == 0 || now_ms < last || now_ms - last >= interval_ms;
}

void note_multicast_locked(multicast_times& t, record_key key, std::uint64_t now_ms) {
  if (key < kRecordKeys) t.last_ms[key] = std::max<std::uint64_t>(now_ms, 1);
}

void note_multicast_all_locked(multicast_times& t, int service_count, std::uint64_t now_ms) {
  const int keys = kHostKeys + kKeysPerService * std::clamp(service_count, 0, kMaxServices);
  for (int k = 0; k < keys; ++k) note_multicast_locked(t, static_cast<record_key>(k), now_ms);
}

void erase_multicast_times_locked(multicast_times& t, int index, int count) {
  if (index < 0 || index >= count || count > kMaxServices) return;
  std::uint64_t* at = t.last_ms + service_key(static_cast<std::size_t>(index), service_record::enumeration);
  const std::size_t after = static_cast<std::size_t>(count - index - 1) * kKeysPerService;
  std::memmove(at, at + kKeysPerService, after * sizeof *at);
  std::memset(at + after, 0, kKeysPerService * sizeof *at);
}

}  // namespace qmdns
