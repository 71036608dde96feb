// Change events for the application: a bounded queue in static storage and a
// descriptor that is readable while the queue holds something. Pushing is a
// few stores and one non-blocking write, so the receive path never waits on
// the application, and nothing here ever calls into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/core.h"

namespace qmdns {

inline constexpr int kMaxEvents = 64;
inline constexpr std::size_t kEventsBuffer = 32768;

enum class event_kind : std::uint8_t { browse_added, browse_changed, browse_removed, host_renamed, address_changed };

// All of these expect g_lock held. A push onto a full queue is dropped and
// marks the overflow, which the next read reports once.
void event_browse_locked(event_kind kind, const browse_entry& row) REQUIRES(g_lock);
void event_host_renamed_locked(const char* label) REQUIRES(g_lock);
// For the code that follows the kernel's addresses: family 4 or 6, the
// address published before and the one published now ("" for none).
void event_address_changed_locked(int family, const char* before, const char* now) REQUIRES(g_lock);

// Writes the pending events that fit whole into buf as one JSON array and
// takes them from the queue. Returns the length the array of every pending
// event would have, so a result >= cap says some were left pending. A cap
// below 3 takes nothing.
std::size_t events_take_locked(char* buf, std::size_t cap) REQUIRES(g_lock);
// Empties the queue and the overflow mark; for tests and a fresh start.
void events_reset_locked() REQUIRES(g_lock);

}  // namespace qmdns
