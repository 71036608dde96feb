// SPDX-License-Identifier: MIT
// The status report: one JSON object describing the whole library at one
// moment, written under g_lock into g_stats_buffer.
#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

#include "api/reports.h"
#include "wire/json.h"

namespace qmdns {

namespace {

constexpr std::size_t kServicesArray = 5120;
// A row is formatted into a buffer as large as the whole array rather than a
// 512-byte one, so a service with a long TXT text is left out only when it
// truly cannot fit the array: any row that overflows this buffer is longer
// than the array could ever take.
constexpr std::size_t kRowBuffer = kServicesArray;

// Longest escaped text: every byte of a 63-character field as "\u00XX".
constexpr std::size_t kEscapedField = 2 + kMaxLabel * 6;
// Keys, punctuation, two 20-digit counters and the small numbers; the address
// fields are validated addresses (at most 45 characters, nothing to escape).
// The wide-area domain and server texts, escaped, with their keys.
constexpr std::size_t kWideFields = 64 + 6 * (255 + 63);
// A link's row: its name escaped, its index and flags, and its addresses
// (at most 45 characters each, with quotation marks and a comma); the names
// chosen, escaped.
constexpr std::size_t kLinkRow = 96 + 6 * kInterfaceName + (kLinkAddrs4 + kLinkAddrs6) * (45 + 3);
constexpr std::size_t kChosenNames = 32 + 6 * kLinkNames;
constexpr std::size_t kDocumentWorstCase =
    256 + kEscapedField + 3 * (2 + 45) + kServicesArray + kWideFields + kMaxLinks * kLinkRow + kChosenNames;
static_assert(kDocumentWorstCase < kStatsBuffer, "the status document must always fit its buffer");

// The "txt" value: a well-formed object as it stands; any other text that
// looks like one as a JSON string of itself, so the report stays valid JSON;
// anything else as the string "{}".
void write_txt_value(json_out& out, const char* txt_json) {
  if (txt_json[0] != '{')
    out.raw("\"{}\"");
  else if (json_is_object(txt_json))
    out.raw(txt_json);
  else
    out.str(txt_json);
}

// One row with its separator; false when it does not fit the row buffer.
bool write_service_row(const service_entry& s, bool separator, json_out& row) {
  if (separator) row.raw(",");
  row.raw("{\"type\":");
  row.str(s.type);
  row.raw(",\"name\":");
  row.str(s.asked);
  row.raw(",\"published\":");
  row.str(s.name);
  row.raw(",\"port\":");
  row.num(s.port);
  row.raw(",\"txt\":");
  write_txt_value(row, s.txt_json);
  row.raw("}");
  return row.ok();
}

// "[" rows "]" in index order. A row that would not leave room for the closing
// bracket and the terminator is left out; a later, shorter one may still fit.
void write_services_array_locked(const registry& r, char (&array)[kServicesArray]) REQUIRES(g_lock) {
  json_out out(array, sizeof array);
  out.raw("[");
  int appended = 0;
  for (int i = 0; i < r.count; ++i) {
    char row_text[kRowBuffer];
    json_out row(row_text, sizeof row_text);
    if (!write_service_row(r.services[i], appended > 0, row) || row.size() == 0) continue;
    if (out.size() + row.size() + 2 > kServicesArray - 1) continue;
    out.raw(row.c_str(), row.size());
    ++appended;
  }
  out.raw("]");
}

// The names of a comma-separated list, as an array of strings.
void write_name_list(json_out& out, const char* list) {
  out.raw("[");
  for (const char* p = list; *p != '\0';) {
    const char* end = std::strchr(p, ',');
    const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (p != list) out.raw(",");
    out.str(p, len);
    if (end == nullptr) break;
    p = end + 1;
  }
  out.raw("]");
}

}  // namespace

void write_link_addresses_locked(context& c, json_out& out, link_state& l) REQUIRES(g_lock) {
  out.raw("[");
  if (c.sockets.running.load() == 0) {  // a link the browser alone runs on publishes nothing
    out.raw("]");
    return;
  }
  const host_identity& id = link_identity_locked(c.responder.host, c.links, l);
  char text[INET6_ADDRSTRLEN];
  int written = 0;
  for (int i = 0; i < id.count4; ++i)
    if (inet_ntop(AF_INET, id.addr4[i].data(), text, sizeof text) != nullptr) {
      if (written++ > 0) out.raw(",");
      out.str(text);
    }
  for (int i = 0; i < id.count6; ++i)
    if (inet_ntop(AF_INET6, id.addr6[i].data(), text, sizeof text) != nullptr) {
      if (written++ > 0) out.raw(",");
      out.str(text);
    }
  out.raw("]");
}

void write_links_locked(context& c, json_out& out) REQUIRES(g_lock) {
  out.raw("[");
  int written = 0;
  for_each_link(c.links, c.links.live, [&](link_state& l) REQUIRES(g_lock) {
    if (written++ > 0) out.raw(",");
    out.raw("{\"name\":");
    out.str(l.name);
    out.raw(",\"index\":");
    out.unum(l.index);
    out.raw(",\"joined4\":");
    out.raw((l.joined & kSockets4) != 0 ? "true" : "false");
    out.raw(",\"joined6\":");
    out.raw((l.joined & kSockets6) != 0 ? "true" : "false");
    out.raw(",\"probing\":");
    out.raw(l.fresh ? "true" : "false");
    out.raw(",\"published\":");
    write_link_addresses_locked(c, out, l);
    out.raw("}");
  });
  out.raw("]");
}

std::size_t stats_write_locked(context& c, char* buf, std::size_t cap) REQUIRES(g_lock) {
  const responder& r = c.responder;
  browse_prune_locked(c.browser.cache);
  char services[kServicesArray];
  write_services_array_locked(r.services, services);
  json_out doc(buf, cap);
  doc.raw("{\"running\":");
  doc.num(c.sockets.running.load() != 0 ? 1 : 0);
  doc.raw(",\"port\":");
  doc.num(c.sockets.port);
  doc.raw(",\"queries\":");
  doc.unum(r.queries_received);
  doc.raw(",\"answers\":");
  doc.unum(r.answers_sent);
  doc.raw(",\"hostname\":");
  doc.str(r.host.hostname);
  doc.raw(",\"addr\":");
  doc.str(r.host.addr);
  doc.raw(",\"interface\":");
  doc.str(r.host.selected_if[0] != '\0' ? r.host.selected_if : "auto");
  doc.raw(",\"browsing\":");
  doc.num(c.browser.browsing.load() != 0 ? 1 : 0);
  doc.raw(",\"browse_count\":");
  doc.num(c.browser.cache.count);
  doc.raw(",\"browse_capacity\":");
  doc.num(c.browser.cache.store.capacity);
  doc.raw(",\"browse_dropped_records\":");
  doc.unum(c.browser.cache.dropped_records);
  doc.raw(",\"browse_dropped_services\":");
  doc.unum(c.browser.cache.dropped_services);
  doc.raw(",\"services_count\":");
  doc.num(r.services.count);
  doc.raw(",\"services\":");
  doc.raw(services);
  doc.raw(",\"addr6\":");
  doc.str(r.host.addr6);
  doc.raw(",\"interfaces\":");
  write_name_list(doc, r.host.interface_names);
  doc.raw(",\"links\":");
  write_links_locked(c, doc);
  wide_link_stats_locked(c.wide, doc);
  doc.raw("}");
  return doc.size();
}

}  // namespace qmdns
