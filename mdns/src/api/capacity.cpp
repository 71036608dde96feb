// SPDX-License-Identifier: MIT
// The capacities and their one allocation (see capacity.h).
#include "api/capacity.h"

#include <algorithm>
#include <cstdlib>

#include "browser/resolved.h"
#include "mdns.h"

namespace qmdns {

namespace {

// Rounds up to a multiple of 64, which the mask can do because 64 is a power of two: 1 gives 64,
// 64 stays 64, 65 gives 128, and 0 stays 0.
std::size_t align_up(std::size_t n) { return (n + 63) & ~std::size_t{63}; }

// Byte offsets of the parts from the start of the one block; total is the size of the block.
struct storage_layout {
  std::size_t cache, events, events_text, questions, total;
};

// The first room of the events report: every event of a full queue of typical rows.
std::size_t events_text_bytes(const capacities& want) {
  return std::max(kEventsBuffer, 2 + static_cast<std::size_t>(want.events) * (kEventTypicalRow + 1));
}

// Each offset is the one before it plus that part's rounded size, so the parts cannot overlap. The
// services capacity adds nothing here: it only matters when the cache part is carved.
storage_layout layout_for(const capacities& want) {
  storage_layout l{};
  l.cache = 0;
  l.events = align_up(cache_storage_bytes(want.records));
  l.events_text = l.events + align_up(static_cast<std::size_t>(want.events) * sizeof(event_record));
  l.questions = l.events_text + align_up(events_text_bytes(want));
  l.total = l.questions + align_up(querier_storage_bytes(want.names));
  return l;
}

// The choice of one capacity: 0 for its default, else within [low, high].
bool pick(std::int32_t asked, std::int32_t fallback, std::int32_t low, std::int32_t high, const char* what,
          std::int32_t* out) {
  // Zero skips the range check, so the caller has to pass a fallback that is itself acceptable.
  if (asked == 0) {
    *out = fallback;
    return true;
  }
  if (asked < low || asked > high) {
    store_errorf("Capacity of %s must be 0 (the default) or between %d and %d, not %d", what, low, high, asked);
    return false;
  }
  *out = asked;
  return true;
}

}  // namespace

std::size_t storage_bytes(const capacities& want) { return layout_for(want).total; }

bool context_storage_take_locked(context& c, const capacities& want) {
  const storage_layout l = layout_for(want);
  // calloc: the pages stay untouched, and cost no memory, until rows fill them.
  void* block = std::calloc(1, l.total);
  // Nothing has been rewired yet, so returning here leaves every part on the former block.
  if (block == nullptr) {
    store_errorf_locked("Cannot allocate %zu bytes for the capacities asked", l.total);
    return false;
  }
  char* base = static_cast<char*>(block);
  // The room for the resolved report and for the copy scratch comes out of the cache part too, not
  // from parts of its own.
  const cache_storage s = cache_storage_carve(base + l.cache, want.records, want.services);
  browse_cache_use_locked(c.browser.cache, s);
  c.browser.resolved.use(s.resolved, s.resolved_bytes);
  c.copy_scratch.use(s.copy, s.copy_bytes);
  events_use_locked(c.events, reinterpret_cast<event_record*>(base + l.events), want.events);
  // The size has to come from the same function that layout_for used, or the buffer would reach
  // into the questions.
  c.events.buffer.use(base + l.events_text, events_text_bytes(want));
  querier_use_locked(c.browser.questions, base + l.questions, want.names);
  // Freed only once the parts point into the new block. On the first call storage is null, and
  // free does nothing.
  std::free(c.storage);
  c.storage = block;
  c.capacity = want;
  return true;
}

void context_take_default_storage(context& c) NO_THREAD_SAFETY_ANALYSIS {
  context_storage_take_locked(c, kDefaultCapacities);
}

}  // namespace qmdns

using namespace qmdns;

extern "C" int32_t mdns_set_capacity(int32_t records, int32_t services, int32_t events, int32_t names) {
  lock_frame();
  capacities want{};
  // Records are picked first because the defaults of services and names derive from them. A
  // refused value returns before any lock is taken or anything is changed.
  if (!pick(records, kDefaultCapacities.records, kMinCapacity, kMaxRecordsCapacity, "records", &want.records))
    return -1;
  // By default every record may be an instance's; never more than the records.
  if (!pick(services, want.records, 1, want.records, "services", &want.services)) return -1;
  if (!pick(events, kDefaultCapacities.events, kMinCapacity, kMaxEventsCapacity, "events", &want.events)) return -1;
  // The default stays in range: 16 records give 32 names, and 65536 give 131072, below the limit
  // of 262144.
  if (!pick(names, 2 * want.records, kMinCapacity, kMaxNamesCapacity, "names", &want.names)) return -1;
  context& c = g_ctx;
  // Held across the check and the swap, so no start can come between them.
  pthread_mutex_lock(&c.lifecycle);
  lock_hold hold;
  std::int32_t result = 0;
  if (c.sockets.running.load() != 0 || c.browser.browsing.load() != 0) {
    store_error_locked("Capacities are set before mdns_start and mdns_browse_start: stop both first");
    result = -7;
  } else if (want.records != c.capacity.records || want.services != c.capacity.services ||
             want.events != c.capacity.events || want.names != c.capacity.names) {
    // Reached only when some capacity differs; asking for the present ones returns 0 and keeps
    // what the cache and queues hold.
    result = context_storage_take_locked(c, want) ? 0 : -1;
  }
  // Released by hand so that g_lock is let go before lifecycle, the reverse of the order they were
  // taken in.
  hold.release();
  pthread_mutex_unlock(&c.lifecycle);
  return result;
}
