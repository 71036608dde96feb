// The event queue and its descriptor. An eventfd counts the pushes; it is
// drained only when the queue has been read empty, so it stays readable for
// as long as anything is pending, whichever way the application polls it.
#include "events/events.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "browser/browser.h"
#include "wire/json.h"
#include "loop/loop.h"
#include "mdns.h"
#include "browser/reports.h"

namespace qmdns {

namespace {

// One event as rendered: the longest browse row with every text escaped six
// bytes for one, and the frame around it.
constexpr std::size_t kEventRow = 16384;
static_assert(kEventsBuffer >= 2 * kEventRow, "one event of any size must fit the events report");
constexpr const char* kOverflowEvent = "{\"kind\":\"overflow\"}";

struct event_record {
  event_kind kind;
  std::int32_t family;
  browse_entry row;         // the browse kinds
  char before[kLabelText];  // address_changed
  char value[kLabelText];   // host_renamed, address_changed
};

event_record g_events[kMaxEvents];
int g_event_head = 0;  // the oldest pending event
int g_event_count = 0;
bool g_event_overflow = false;
int g_event_fd = -1;
char g_events_buffer[kEventsBuffer];
char g_event_row[kEventRow];

void signal_locked() REQUIRES(g_lock) {
  if (g_event_fd < 0) return;
  const std::uint64_t one = 1;
  // Non-blocking: a counter at its maximum is readable already.
  [[maybe_unused]] const ssize_t n = write(g_event_fd, &one, sizeof one);
}

void drain_locked() REQUIRES(g_lock) {
  if (g_event_fd < 0) return;
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = read(g_event_fd, &count, sizeof count);
}

// The next free record, or nullptr with the overflow marked: the queue keeps
// the oldest events, and the overflow tells the reader that later ones were lost.
event_record* claim_locked(event_kind kind) REQUIRES(g_lock) {
  if (g_event_count >= kMaxEvents) {
    g_event_overflow = true;
    signal_locked();
    return nullptr;
  }
  event_record& e = g_events[(g_event_head + g_event_count++) % kMaxEvents];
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

void event_browse_locked(event_kind kind, const browse_entry& row) REQUIRES(g_lock) {
  event_record* e = claim_locked(kind);
  if (e == nullptr) return;
  e->row = row;
  // A removed record has no lifetime left, whatever it was announced with.
  if (kind == event_kind::browse_removed) e->row.expires_ms = 0;
  signal_locked();
}

void event_host_renamed_locked(const char* label) REQUIRES(g_lock) {
  event_record* e = claim_locked(event_kind::host_renamed);
  if (e == nullptr) return;
  copy_text(e->value, label);
  signal_locked();
}

void event_address_changed_locked(int family, const char* before, const char* now) REQUIRES(g_lock) {
  event_record* e = claim_locked(event_kind::address_changed);
  if (e == nullptr) return;
  e->family = family;
  copy_text(e->before, before);
  copy_text(e->value, now);
  signal_locked();
}

std::size_t events_take_locked(char* buf, std::size_t cap) REQUIRES(g_lock) {
  const bool room = buf != nullptr && cap >= 3;
  if (buf != nullptr && cap > 0) buf[0] = '\0';
  const std::uint64_t now = mono_ms();  // expiries run on the monotonic clock
  std::size_t full = 2;  // "[" and "]"
  std::size_t pos = 1;
  int taken = 0;
  bool stopped = !room;
  // Only a prefix of the queue is taken, so the order of events is kept.
  for (int i = 0; i < g_event_count; ++i) {
    json_out row(g_event_row, sizeof g_event_row);
    write_event(row, g_events[(g_event_head + i) % kMaxEvents], now);
    full += (i > 0 ? 1 : 0) + row.size();
    if (!stopped && append(buf, cap, &pos, taken > 0, row.c_str(), row.size()))
      ++taken;
    else
      stopped = true;
  }
  bool overflow_taken = false;
  if (g_event_overflow) {
    const std::size_t len = std::strlen(kOverflowEvent);
    full += (g_event_count > 0 ? 1 : 0) + len;
    overflow_taken = !stopped && append(buf, cap, &pos, taken > 0, kOverflowEvent, len);
  }
  if (room) {
    buf[0] = '[';
    buf[pos] = ']';
    buf[pos + 1] = '\0';
  }
  g_event_head = (g_event_head + taken) % kMaxEvents;
  g_event_count -= taken;
  if (overflow_taken) g_event_overflow = false;
  if (g_event_count == 0 && !g_event_overflow) drain_locked();
  return full;
}

void events_reset_locked() REQUIRES(g_lock) {
  g_event_head = 0;
  g_event_count = 0;
  g_event_overflow = false;
  drain_locked();
}

}  // namespace qmdns

using namespace qmdns;

extern "C" int32_t mdns_event_fd(void) {
  lock_frame();
  lock_hold hold;
  if (g_event_fd >= 0) return g_event_fd;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    store_errorf_locked("eventfd() failed with error %d", errno);
    return -1;
  }
  g_event_fd = fd;
  // Events queued before the descriptor existed are pending too.
  if (g_event_count > 0 || g_event_overflow) signal_locked();
  return fd;
}

extern "C" const char* mdns_events(void) {
  lock_frame();
  lock_hold hold;
  events_take_locked(g_events_buffer, sizeof g_events_buffer);
  return g_events_buffer;
}

extern "C" int32_t mdns_events_copy(char* buf, int32_t size) {
  lock_frame();
  if (!copy_arguments_ok(buf, size)) return -1;
  lock_hold hold;
  return clamp_length(events_take_locked(buf, static_cast<std::size_t>(size)));
}
