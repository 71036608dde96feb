// SPDX-License-Identifier: MIT
// The reports' public functions. The _copy forms render under g_lock into
// one scratch and copy the text out, returning its whole length as snprintf
// does.
#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "api/reports.h"
#include "browser/resolved.h"
#include "events/events.h"
#include "mdns.h"
#include "net/adapters.h"

namespace qmdns {

namespace {

// Copies the report in the scratch (len bytes) into the caller's buffer as
// snprintf does; a copy that is cut says so in g_last_error too.
std::int32_t copy_out_locked(const context& c, std::size_t len, char* buf, std::int32_t size) REQUIRES(g_lock) {
  if (size > 0) {
    const std::size_t n = std::min(len, static_cast<std::size_t>(size) - 1);
    std::memcpy(buf, c.copy_scratch.c_str(), n);
    buf[n] = '\0';
    if (n < len)
      store_errorf_locked("The report is %zu bytes: a buffer of %d holds %zu of them; call again with %zu", len, size,
                          n, len + 1);
  }
  return clamp_length(len);
}

// Renders a report of rows with fill(context, buf, cap), grown until every
// row fits, under g_lock, and copies it.
template <class Fill>
std::int32_t copy_rows(Fill fill, char* buf, std::int32_t size) {
  lock_frame();
  if (!copy_arguments_ok(buf, size)) return -1;
  context& c = g_ctx;
  lock_hold hold;
  if (!c.copy_scratch.reserve(std::max(kStatsBuffer, kIfacesBuffer))) {
    store_error_locked("No memory for the report");
    return -1;
  }
  const auto rows = render_whole(
      c.copy_scratch, [&](char* out, std::size_t cap) NO_THREAD_SAFETY_ANALYSIS { return fill(c, out, cap); });
  if (!rows.whole()) {
    store_errorf_locked("No memory for the whole report: it holds %d of %d rows", rows.held, rows.total);
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  return copy_out_locked(c, rows.length, buf, size);
}

// A report of a fixed most length, which the scratch always holds whole.
struct fixed_report {
  std::size_t length;
  int held = 0, total = 0;
  bool whole() const { return true; }
};

template <class Writer>
std::int32_t copy_report(Writer write, char* buf, std::int32_t size) {
  return copy_rows([&](context& c, char* out, std::size_t cap)
                       NO_THREAD_SAFETY_ANALYSIS { return fixed_report{write(c, out, cap)}; },  // under g_lock
                   buf, size);
}

}  // namespace

bool copy_arguments_ok(const char* buf, std::int32_t size) {
  if (size < 0) {
    store_error("Buffer size cannot be negative");
    return false;
  }
  if (buf == nullptr && size > 0) {
    store_error("Buffer cannot be NULL when its size is not 0");
    return false;
  }
  return true;
}

std::int32_t clamp_length(std::size_t len) { return len > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(len); }

namespace {

// What the library makes of an adapter's link: its index, the groups joined
// on it and the addresses published there (none while it does not run on it).
void adapter_link_fields(void* self, const adapter_info& row, json_out& out) NO_THREAD_SAFETY_ANALYSIS {
  context& c = *static_cast<context*>(self);  // called from interfaces_write_locked, under g_lock
  link_state* found = nullptr;
  ipv4_address ip;
  const bool parsed = inet_pton(AF_INET, row.ip, ip.data()) == 1;
  for_each_link(c.links, c.links.live, [&](link_state& l) {
    for (int i = 0; i < l.addrs.count4 && found == nullptr && parsed; ++i)
      if (l.addrs.v4[i] == ip) found = &l;
  });
  out.raw(",\"index\":");
  out.unum(found != nullptr ? found->index : if_nametoindex(row.name));
  out.raw(",\"joined4\":");
  out.raw(found != nullptr && (found->joined & kSockets4) != 0 ? "true" : "false");
  out.raw(",\"joined6\":");
  out.raw(found != nullptr && (found->joined & kSockets6) != 0 ? "true" : "false");
  out.raw(",\"published\":");
  if (found != nullptr)
    write_link_addresses_locked(c, out, *found);
  else
    out.raw("[]");
}

}  // namespace

std::size_t interfaces_write_locked(context& c, char* buf, std::size_t cap) {
  adapter_info rows[kMaxAdapters];
  const int count = enumerate_adapters(rows);
  return write_interfaces_json(rows, count, buf, cap, adapter_link_fields, &c);
}

}  // namespace qmdns

using namespace qmdns;

extern "C" int32_t mdns_stats_copy(char* buf, int32_t size) {
  return copy_report([](context& c, char* out, std::size_t cap) REQUIRES(g_lock) { return stats_write_locked(c, out, cap); },
                     buf, size);
}

extern "C" int32_t mdns_interfaces_copy(char* buf, int32_t size) {
  return copy_report(
      [](context& c, char* out, std::size_t cap) REQUIRES(g_lock) { return interfaces_write_locked(c, out, cap); }, buf,
      size);
}

extern "C" int32_t mdns_browse_results_copy(char* buf, int32_t size) {
  return copy_rows(
      [](context& c, char* out, std::size_t cap) REQUIRES(g_lock) {
        return browse_results_fill_locked(c.browser.cache, out, cap);
      },
      buf, size);
}

extern "C" int32_t mdns_resolved_services_copy(char* buf, int32_t size) {
  return copy_rows(
      [](context& c, char* out, std::size_t cap) REQUIRES(g_lock) {
        return resolved_fill_locked(c.browser.cache, out, cap);
      },
      buf, size);
}

extern "C" const char* mdns_stats(void) {
  lock_frame();
  context& c = g_ctx;
  lock_hold hold;
  stats_write_locked(c, c.stats, sizeof c.stats);
  return c.stats;
}

extern "C" const char* mdns_interfaces(void) {
  lock_frame();
  context& c = g_ctx;
  lock_hold hold;
  interfaces_write_locked(c, c.interfaces, sizeof c.interfaces);
  return c.interfaces;
}

extern "C" int32_t mdns_event_fd(void) {
  lock_frame();
  lock_hold hold;
  return events_fd_locked(g_ctx.events);
}

extern "C" const char* mdns_events(void) {
  lock_frame();
  event_queue& q = g_ctx.events;
  lock_hold hold;
  // Every pending event: the room grows to what they take.
  const std::size_t all = events_take_locked(q, nullptr, 0);
  if (!q.buffer.reserve(all + 1)) store_error_locked("No memory for every pending event: the others stay pending");
  events_take_locked(q, q.buffer.data, q.buffer.cap);
  return q.buffer.c_str();
}

extern "C" int32_t mdns_events_copy(char* buf, int32_t size) {
  lock_frame();
  if (!copy_arguments_ok(buf, size)) return -1;
  lock_hold hold;
  return clamp_length(events_take_locked(g_ctx.events, buf, static_cast<std::size_t>(size)));
}
