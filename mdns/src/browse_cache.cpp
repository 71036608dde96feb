// The browse cache: one entry per (type, name) heard from other hosts, with
// expiry, and its report. Expiries run on the monotonic clock, so that a
// step of the wall clock neither empties the cache nor keeps it from
// expiring; the wall clock only dates what the report shows (last_seen).
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "browser.h"
#include "events.h"
#include "json.h"
#include "loop.h"
#include "mdns.h"
#include "querier.h"
#include "reports.h"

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
  const bool full = g_browse_count >= kMaxBrowse;
  const int index = full ? oldest_locked() : g_browse_count++;
  browse_entry& e = g_browse[index];
  if (full) event_browse_locked(event_kind::browse_removed, e);
  std::memset(&e, 0, sizeof e);
  copy_text(e.name, name);
  e.rrtype = rrtype;
  return e;
}

// What an application sees of a record: its data, not its lifetime. A
// refresh that only renews the TTL is no change worth an event.
std::uint64_t data_hash(const browse_entry& e) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(e.ip, std::strlen(e.ip) + 1);
  mix(&e.port, sizeof e.port);
  mix(e.target, std::strlen(e.target) + 1);
  mix(e.txt, std::strlen(e.txt) + 1);
  return h;
}

// Tells the events whether an update added a record or changed its data.
class change_watch {
 public:
  change_watch(const browse_entry& e, bool fresh) : fresh_(fresh), before_(fresh ? 0 : data_hash(e)) {}
  void report(const browse_entry& e) const REQUIRES(g_lock) {
    if (fresh_)
      event_browse_locked(event_kind::browse_added, e);
    else if (data_hash(e) != before_)
      event_browse_locked(event_kind::browse_changed, e);
  }

 private:
  bool fresh_;
  std::uint64_t before_;
};

// Remaining lifetime in whole seconds, rounded up.
long long expires_in(const browse_entry& e, std::uint64_t now) {
  if (e.expires_ms <= now) return 0;
  return static_cast<long long>((e.expires_ms - now + 999) / 1000);
}

}  // namespace

bool browse_write_row(json_out& row, const browse_entry& e, std::uint64_t now, bool separator) {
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
  const change_watch watch(e, found < 0);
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
  watch.report(e);
  browse_learned_locked(e);
}

void browse_remove_locked(int index) REQUIRES(g_lock) {
  if (index < 0 || index >= g_browse_count) return;
  event_browse_locked(event_kind::browse_removed, g_browse[index]);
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
  browse_results_write_locked(g_browse_buffer, sizeof g_browse_buffer);
  return g_browse_buffer;
}

std::size_t browse_results_write_locked(char* buf, std::size_t cap) REQUIRES(g_lock) {
  browse_prune_locked();
  const std::uint64_t now = mono_ms();
  return write_whole_rows(buf, cap, g_browse_count, [now](json_out& row, int i, bool separator) NO_THREAD_SAFETY_ANALYSIS {  // called under our g_lock
    return browse_write_row(row, g_browse[i], now, separator);
  });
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
