// SPDX-License-Identifier: MIT
// Change events for the application: a bounded queue in static storage and a
// descriptor that is readable while the queue holds something. Pushing is a
// few stores and one non-blocking write, so the receive path never waits on
// the application, and nothing here ever calls into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/core.h"
#include "records/heard.h"
#include "wire/report_buffer.h"

namespace qmdns {

// The events queued at most unless the application chooses otherwise: the
// burst a late browser hears on a link of hundreds of services.
inline constexpr int kMaxEvents = 1024;

enum class event_kind : std::uint8_t {
  browse_added,
  browse_changed,
  browse_removed,
  host_renamed,
  address_changed,
  service_renamed,
};

struct event_record {
  event_kind kind;
  std::int32_t family;
  browse_entry row;         // the browse kinds
  char type[kLabelText];    // service_renamed
  char before[kLabelText];  // address_changed; service_renamed: the name asked for
  char value[kLabelText];   // host_renamed, address_changed; service_renamed: the name published
};

// One event as rendered: the longest browse row, and the frame around it;
// and a typical one.
inline constexpr std::size_t kEventRow = kBrowseRowMost + 64;
inline constexpr std::size_t kEventTypicalRow = kBrowseTypicalRow + 64;
inline constexpr std::size_t kEventsBuffer = 2 * kEventRow;

// The queue of one context, oldest first, and the descriptor that is
// readable while it holds something.
struct event_queue {
  event_record* records GUARDED_BY(g_lock) = nullptr;  // `capacity` of them, of the context's allocation
  int capacity GUARDED_BY(g_lock) = 0;
  int head GUARDED_BY(g_lock) = 0;  // the oldest pending event
  int count GUARDED_BY(g_lock) = 0;
  bool overflow GUARDED_BY(g_lock) = false;
  int fd GUARDED_BY(g_lock) = -1;
  char row[kEventRow] GUARDED_BY(g_lock);              // one event being rendered
  report_buffer buffer GUARDED_BY(g_lock);  // what mdns_events() returns: every pending event
};

// All of these expect g_lock held. A push onto a full queue is dropped and
// marks the overflow, which the next read reports once.
void event_browse_locked(event_queue& q, event_kind kind, const browse_entry& row) REQUIRES(g_lock);
void event_host_renamed_locked(event_queue& q, const char* label) REQUIRES(g_lock);
// A service of type registered as asked now publishes the instance name published.
void event_service_renamed_locked(event_queue& q, const char* type, const char* asked, const char* published)
    REQUIRES(g_lock);
// For the code that follows the kernel's addresses: family 4 or 6, the
// address published before and the one published now ("" for none).
void event_address_changed_locked(event_queue& q, int family, const char* before, const char* now) REQUIRES(g_lock);

// Writes the pending events that fit whole into buf as one JSON array and
// takes them from the queue. Returns the length the array of every pending
// event would have, so a result >= cap says some were left pending. A cap
// below 3 takes nothing.
std::size_t events_take_locked(event_queue& q, char* buf, std::size_t cap) REQUIRES(g_lock);
// Gives the queue room for capacity records (emptied).
void events_use_locked(event_queue& q, event_record* records, int capacity) REQUIRES(g_lock);
// Empties the queue and the overflow mark; for tests and a fresh start.
void events_reset_locked(event_queue& q) REQUIRES(g_lock);
// The queue's descriptor, made on the first call; -1 with the error stored
// when it cannot be made.
int events_fd_locked(event_queue& q) REQUIRES(g_lock);

}  // namespace qmdns
