// The browse cache: one entry per (type, name) heard from other hosts, with
// expiry, and its report. Expiries run on the monotonic clock, so that a
// step of the wall clock neither empties the cache nor keeps it from
// expiring; the wall clock only dates what the report shows (last_seen).
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "browser.h"
#include "json.h"
#include "loop.h"
#include "mdns.h"
#include "querier.h"

namespace qmdns {

namespace {

bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }

// PTR records are shared (RFC 6762, section 2): one type name points at every
// instance of that type, so the target belongs to their key. Keyed on the
// name alone, each instance heard would replace the one before it.
int find_locked(const char* name, std::uint16_t rrtype, const char* target) REQUIRES(g_lock) {
  const bool shared = rrtype == kTypePtr;
  for (int i = 0; i < g_browse_count; ++i) {
    const browse_entry& e = g_browse[i];
    if (e.rrtype != rrtype || strcasecmp(e.name, name) != 0) continue;
    if (!shared || strcasecmp(e.target, target != nullptr ? target : "") == 0) return i;
  }
  return -1;
}

// The entry heard longest ago; the lowest index among equals.
int oldest_locked() REQUIRES(g_lock) {
  int oldest = 0;
  for (int i = 1; i < g_browse_count; ++i)
    if (g_browse[i].last_seen < g_browse[oldest].last_seen) oldest = i;
  return oldest;
}

// A fresh, zeroed entry for a new key; a full cache gives up its oldest.
void prune_job(std::uint64_t) {
  lock_hold hold;
  browse_prune_locked();
}

// The next prune is due at the next expiry, and only then.
void schedule_prune(std::uint64_t expires_ms) {
  loop_schedule_by(job_kind::cache_prune, 0, prune_job, expires_ms);
}

browse_entry& claim_entry_locked(const char* name, std::uint16_t rrtype) REQUIRES(g_lock) {
  const int index = g_browse_count < kMaxBrowse ? g_browse_count++ : oldest_locked();
  browse_entry& e = g_browse[index];
  std::memset(&e, 0, sizeof e);
  copy_text(e.name, name);
  e.rrtype = rrtype;
  return e;
}

// Remaining lifetime in whole seconds, rounded up.
long long expires_in(const browse_entry& e, std::uint64_t now) {
  if (e.expires_ms <= now) return 0;
  return static_cast<long long>((e.expires_ms - now + 999) / 1000);
}

bool write_row(json_out& row, const browse_entry& e, std::uint64_t now, bool separator) {
  if (separator) row.raw(",");
  row.raw("{\"name\":");
  row.str(e.name);
  row.raw(",\"rrtype\":");
  row.num(e.rrtype);
  row.raw(",\"ip\":");
  row.str(e.ip);
  row.raw(",\"port\":");
  row.num(e.port);
  row.raw(",\"target\":");
  row.str(e.target);
  row.raw(",\"txt\":");
  row.str(e.txt);
  row.raw(",\"from\":");
  row.str(e.from);
  row.raw(",\"last_seen\":");
  row.unum(e.last_seen);
  row.raw(",\"ttl\":");
  row.unum(e.ttl);
  row.raw(",\"expires_in\":");
  row.num(expires_in(e, now));
  row.raw("}");
  return row.ok();
}

}  // namespace

void browse_upsert(const char* name, std::uint16_t rrtype, const char* ip, std::int32_t port, const char* target,
                   const char* txt, const char* from, std::uint32_t ttl) {
  if (!has_text(name)) return;
  const int found = find_locked(name, rrtype, target);
  if (ttl == 0) {
    // A goodbye (RFC 6762, section 10.1); one for a record we never cached changes nothing.
    browse_remove_locked(found);
    return;
  }
  browse_entry& e = found >= 0 ? g_browse[found] : claim_entry_locked(name, rrtype);
  e.ttl = ttl > kBrowseTtlCap ? kBrowseTtlCap : ttl;
  e.last_seen = static_cast<std::uint64_t>(now_seconds()) * 1000;
  e.expires_ms = mono_ms() + std::uint64_t{e.ttl} * 1000;
  schedule_prune(e.expires_ms);
  // A refresh fills in only what it carries, so it never erases what we knew.
  if (has_text(ip)) copy_text(e.ip, ip);
  if (port != 0) e.port = port;
  if (has_text(target)) copy_text(e.target, target);
  if (has_text(txt)) copy_text(e.txt, txt);
  if (has_text(from)) copy_text(e.from, from);
  browse_learned_locked(e);
}

void browse_remove_locked(int index) REQUIRES(g_lock) {
  if (index < 0 || index >= g_browse_count) return;
  const int last = --g_browse_count;
  if (index != last) g_browse[index] = g_browse[last];
  std::memset(&g_browse[last], 0, sizeof g_browse[last]);
}

void browse_prune_locked() REQUIRES(g_lock) {
  const std::uint64_t now = mono_ms();
  std::uint64_t next = UINT64_MAX;
  for (int i = 0; i < g_browse_count;) {
    const std::uint64_t expires = g_browse[i].expires_ms;
    if (expires != 0 && expires <= now) {
      browse_remove_locked(i);  // the former last entry now stands at i
      continue;
    }
    if (expires != 0 && expires < next) next = expires;
    ++i;
  }
  if (next != UINT64_MAX) schedule_prune(next);
}

const char* browse_results_json_locked() REQUIRES(g_lock) {
  // Room kept after the rows for "]" and the terminator, and one byte spare.
  constexpr std::size_t kRowsEnd = kBrowseBuffer - 2;
  g_browse_buffer[0] = '[';
  std::size_t pos = 1;
  browse_prune_locked();
  const std::uint64_t now = mono_ms();
  int appended = 0;
  for (int i = 0; i < g_browse_count; ++i) {
    // Each row is written in place after the last whole row; one that does
    // not fit is dropped by leaving pos where it was, so the document only
    // ever holds whole rows.
    json_out row(g_browse_buffer + pos, kRowsEnd - pos);
    if (!write_row(row, g_browse[i], now, appended > 0)) continue;
    pos += row.size();
    ++appended;
  }
  g_browse_buffer[pos] = ']';
  g_browse_buffer[pos + 1] = '\0';
  return g_browse_buffer;
}

}  // namespace qmdns

extern "C" const char* mdns_browse_results(void) {
  using namespace qmdns;
  lock_frame();
  lock_hold hold;
  return browse_results_json_locked();
}

extern "C" int32_t mdns_browse_clear(void) {
  using namespace qmdns;
  lock_frame();
  lock_hold hold;
  std::memset(g_browse, 0, sizeof g_browse);
  g_browse_count = 0;
  return 0;
}
