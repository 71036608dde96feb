// The status report: one JSON object describing the whole library at one
// moment, written under g_lock into g_stats_buffer.
#include <cstddef>

#include "browser/browser.h"
#include "base/core.h"
#include "wire/json.h"
#include "mdns.h"
#include "browser/reports.h"
#include "wide/wide_link.h"

namespace qmdns {

namespace {

constexpr std::size_t kServicesArray = 4096;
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
constexpr std::size_t kDocumentWorstCase = 256 + kEscapedField + 3 * (2 + 45) + kServicesArray + kWideFields;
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
void write_services_array_locked(char (&array)[kServicesArray]) REQUIRES(g_lock) {
  json_out out(array, sizeof array);
  out.raw("[");
  int appended = 0;
  for (int i = 0; i < g_service_count; ++i) {
    char row_text[kRowBuffer];
    json_out row(row_text, sizeof row_text);
    if (!write_service_row(g_services[i], appended > 0, row) || row.size() == 0) continue;
    if (out.size() + row.size() + 2 > kServicesArray - 1) continue;
    out.raw(row.c_str(), row.size());
    ++appended;
  }
  out.raw("]");
}

}  // namespace

std::size_t stats_write_locked(char* buf, std::size_t cap) REQUIRES(g_lock) {
  browse_prune_locked();
  char services[kServicesArray];
  write_services_array_locked(services);
  json_out doc(buf, cap);
  doc.raw("{\"running\":");
  doc.num(g_running.load() != 0 ? 1 : 0);
  doc.raw(",\"port\":");
  doc.num(g_port);
  doc.raw(",\"queries\":");
  doc.unum(g_queries_received);
  doc.raw(",\"answers\":");
  doc.unum(g_answers_sent);
  doc.raw(",\"hostname\":");
  doc.str(g_hostname);
  doc.raw(",\"addr\":");
  doc.str(g_addr);
  doc.raw(",\"interface\":");
  doc.str(g_selected_if[0] != '\0' ? g_selected_if : "auto");
  doc.raw(",\"browsing\":");
  doc.num(g_browsing.load() != 0 ? 1 : 0);
  doc.raw(",\"browse_count\":");
  doc.num(g_browse_count);
  doc.raw(",\"services_count\":");
  doc.num(g_service_count);
  doc.raw(",\"services\":");
  doc.raw(services);
  doc.raw(",\"addr6\":");
  doc.str(g_addr6);
  wide_link_stats_locked(doc);
  doc.raw("}");
  return doc.size();
}

}  // namespace qmdns

extern "C" const char* mdns_stats(void) {
  using namespace qmdns;
  lock_frame();
  lock_hold hold;
  stats_write_locked(g_stats_buffer, sizeof g_stats_buffer);
  return g_stats_buffer;
}
