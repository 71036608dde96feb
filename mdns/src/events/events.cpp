// SPDX-License-Identifier: MIT
// The event queue and its descriptor. An eventfd counts the pushes; it is
// drained only when the queue has been read empty, so it stays readable for
// as long as anything is pending, whichever way the application polls it.
#include "events/events.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "wire/json.h"

namespace qmdns {

namespace {

static_assert(kEventsBuffer >= 2 * kEventRow, "one event of any size must fit the events report");
constexpr const char* kOverflowEvent = "{\"kind\":\"overflow\"}";

void signal_locked(event_queue& q) REQUIRES(g_lock) {
  if (q.fd < 0) return;
  const std::uint64_t one = 1;
  // Non-blocking: a counter at its maximum is readable already.
  [[maybe_unused]] const ssize_t n = write(q.fd, &one, sizeof one);
}

void drain_locked(event_queue& q) REQUIRES(g_lock) {
  if (q.fd < 0) return;
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = read(q.fd, &count, sizeof count);
}

// The next free record, or nullptr with the overflow marked: the queue keeps
// the oldest events, and the overflow tells the reader that later ones were lost.
event_record* claim_locked(event_queue& q, event_kind kind) REQUIRES(g_lock) {
  if (q.count >= q.capacity) {
    q.overflow = true;
    signal_locked(q);
    return nullptr;
  }
  event_record& e = q.records[(q.head + q.count++) % q.capacity];
  e.kind = kind;
  e.family = 0;
  e.before[0] = '\0';
  e.value[0] = '\0';
  return &e;
}

const char* kind_name(event_kind kind) {
  switch (kind) {
    case event_kind::browse_added:
      return "browse_added";
    case event_kind::browse_changed:
      return "browse_changed";
    case event_kind::browse_removed:
      return "browse_removed";
    case event_kind::host_renamed:
      return "host_renamed";
    case event_kind::address_changed:
      return "address_changed";
    case event_kind::service_renamed:
      return "service_renamed";
  }
  return "unknown";
}

bool write_event(json_out& out, const event_record& e, std::uint64_t now) {
  out.raw("{\"kind\":");
  out.str(kind_name(e.kind));
  switch (e.kind) {
    case event_kind::browse_added:
    case event_kind::browse_changed:
    case event_kind::browse_removed:
      out.raw(",\"row\":");
      browse_write_row(out, e.row, now);
      break;
    case event_kind::address_changed:
      out.raw(",\"family\":");
      out.num(e.family);
      out.raw(",\"before\":");
      out.str(e.before);
      [[fallthrough]];
    case event_kind::host_renamed:
      out.raw(",\"value\":");
      out.str(e.value);
      break;
    case event_kind::service_renamed:
      out.raw(",\"type\":");
      out.str(e.type);
      out.raw(",\"name\":");
      out.str(e.before);
      out.raw(",\"published\":");
      out.str(e.value);
      break;
  }
  out.raw("}");
  return out.ok();
}

// Appends text when it fits with room left for "]" and the terminator.
bool append(char* buf, std::size_t cap, std::size_t* pos, bool separator, const char* text, std::size_t len) {
  const std::size_t sep = separator ? 1 : 0;
  if (*pos + sep + len + 2 > cap) return false;
  if (separator) buf[(*pos)++] = ',';
  std::memcpy(buf + *pos, text, len);
  *pos += len;
  return true;
}

}  // namespace

void event_browse_locked(event_queue& q, event_kind kind, const browse_entry& row) REQUIRES(g_lock) {
  event_record* e = claim_locked(q, kind);
  if (e == nullptr) return;
  e->row = row;
  // A removed record has no lifetime left, whatever it was announced with.
  if (kind == event_kind::browse_removed) e->row.expires_ms = 0;
  signal_locked(q);
}

void event_host_renamed_locked(event_queue& q, const char* label) REQUIRES(g_lock) {
  event_record* e = claim_locked(q, event_kind::host_renamed);
  if (e == nullptr) return;
  copy_text(e->value, label);
  signal_locked(q);
}

void event_service_renamed_locked(event_queue& q, const char* type, const char* asked, const char* published) {
  event_record* e = claim_locked(q, event_kind::service_renamed);
  if (e == nullptr) return;
  copy_text(e->type, type);
  copy_text(e->before, asked);
  copy_text(e->value, published);
  signal_locked(q);
}

void event_address_changed_locked(event_queue& q, int family, const char* before, const char* now) REQUIRES(g_lock) {
  event_record* e = claim_locked(q, event_kind::address_changed);
  if (e == nullptr) return;
  e->family = family;
  copy_text(e->before, before);
  copy_text(e->value, now);
  signal_locked(q);
}

std::size_t events_take_locked(event_queue& q, char* buf, std::size_t cap) REQUIRES(g_lock) {
  const bool room = buf != nullptr && cap >= 3;
  if (buf != nullptr && cap > 0) buf[0] = '\0';
  const std::uint64_t now = mono_ms();  // expiries run on the monotonic clock
  std::size_t full = 2;  // "[" and "]"
  std::size_t pos = 1;
  int taken = 0;
  bool stopped = !room;
  // Only a prefix of the queue is taken, so the order of events is kept.
  for (int i = 0; i < q.count; ++i) {
    json_out row(q.row, sizeof q.row);
    write_event(row, q.records[(q.head + i) % q.capacity], now);
    full += (i > 0 ? 1 : 0) + row.size();
    if (!stopped && append(buf, cap, &pos, taken > 0, row.c_str(), row.size()))
      ++taken;
    else
      stopped = true;
  }
  bool overflow_taken = false;
  if (q.overflow) {
    const std::size_t len = std::strlen(kOverflowEvent);
    full += (q.count > 0 ? 1 : 0) + len;
    overflow_taken = !stopped && append(buf, cap, &pos, taken > 0, kOverflowEvent, len);
  }
  if (room) {
    buf[0] = '[';
    buf[pos] = ']';
    buf[pos + 1] = '\0';
  }
  q.head = (q.head + taken) % q.capacity;
  q.count -= taken;
  // An empty queue starts again at its first record: the ring touches only
  // as many pages as it ever held events at once.
  if (q.count == 0) q.head = 0;
  if (overflow_taken) q.overflow = false;
  if (q.count == 0 && !q.overflow) drain_locked(q);
  return full;
}

void events_use_locked(event_queue& q, event_record* records, int capacity) REQUIRES(g_lock) {
  q.records = records;
  q.capacity = capacity;
  events_reset_locked(q);
}

void events_reset_locked(event_queue& q) REQUIRES(g_lock) {
  q.head = 0;
  q.count = 0;
  q.overflow = false;
  drain_locked(q);
}

int events_fd_locked(event_queue& q) REQUIRES(g_lock) {
  if (q.fd >= 0) return q.fd;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    store_errorf_locked("eventfd() failed with error %d", errno);
    return -1;
  }
  q.fd = fd;
  // Events queued before the descriptor existed are pending too.
  if (q.count > 0 || q.overflow) signal_locked(q);
  return fd;
}

}  // namespace qmdns
