// The browse cache: one entry per record heard from other hosts (its name,
// type and data), kept as record sets with expiry, and its report. Expiries
// run on the monotonic clock, so that a step of the wall clock neither
// empties the cache nor keeps it from expiring; the wall clock only dates
// what the report shows (last_seen).
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "browser/browse_cache.h"
#include "events/events.h"
#include "wire/json.h"
#include "loop/loop.h"
#include "mdns.h"
#include "browser/querier.h"
#include "browser/reports.h"

namespace qmdns {

namespace {

// RFC 6762, section 10.2: members of a set received within the last second
// stay when a cache-flush record arrives (a host may send its set in
// several packets).
constexpr std::uint64_t kFlushGraceMs = 1000;
// A question's answers come within about half a second (section 6); one
// that has not come after a second is taken as not coming.
constexpr std::uint64_t kAnswerGraceMs = 1000;

bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }
const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// One record as given to the cache: its set (name and type) and its data.
struct record_key {
  const char* name;
  std::uint16_t rrtype;
  const char* ip;
  std::int32_t port;
  const char* target;
  const char* txt;
};

// Texts compare as far as their fields keep them, so a record whose name or
// data was cut when stored is still the same record when heard again.
template <std::size_t N>
bool same_name(const char (&field)[N], const char* text) {
  return strncasecmp(field, text, N - 1) == 0;
}
template <std::size_t N>
bool same_text(const char (&field)[N], const char* text) {
  return std::strncmp(field, text, N - 1) == 0;
}

bool in_set(const browse_entry& e, const record_key& k) { return e.rrtype == k.rrtype && same_name(e.name, k.name); }

// Names in the data compare without regard to case, addresses and TXT as they stand.
bool same_data(const browse_entry& e, const record_key& k) {
  return e.port == k.port && same_text(e.ip, k.ip) && same_name(e.target, k.target) && same_text(e.txt, k.txt);
}

int find_locked(const record_key& k) REQUIRES(g_lock) {
  for (int i = 0; i < g_browse_count; ++i)
    if (in_set(g_browse[i], k) && same_data(g_browse[i], k)) return i;
  return -1;
}

// RFC 6762, section 10.2: a record with the cache-flush bit replaces the
// other members of its set heard more than a second before it. PTR records
// are shared (section 2): a flush of one would let any host erase every
// other host's instances of a type, so none is honoured there. With keep_one,
// the first of those members is kept and its index returned, for the new
// record to take its place (a change of the record, not a loss and a gain);
// -1 when none is kept.
int flush_set_locked(const record_key& k, std::uint64_t now, bool keep_one) REQUIRES(g_lock) {
  if (k.rrtype == kTypePtr) return -1;
  // A service instance has one TXT record (RFC 6763, section 6), never a set
  // sent over several packets: a new text replaces the former at once, or a
  // change sent within a second of the former's announcement would leave
  // both, and the instance after its goodbye.
  const std::uint64_t grace = k.rrtype == kTypeTxt ? 0 : kFlushGraceMs;
  int kept = -1;
  for (int i = 0; i < g_browse_count;) {
    const browse_entry& e = g_browse[i];
    if (!in_set(e, k) || same_data(e, k) || e.received_ms + grace >= now) {
      ++i;
      continue;
    }
    if (keep_one && kept < 0) {
      kept = i++;
      continue;
    }
    // The former last entry now stands at i; the kept one, below i, stays where it is.
    browse_remove_locked(i);
  }
  return kept;
}

// ---- making room ------------------------------------------------------------------

// The questions the browser asked lately, by set: a record that arrives for
// one of them was asked for, even when its entry is new.
struct asked_set {
  std::uint64_t name_hash;  // of the name in lower case
  std::uint16_t rrtype;
  std::uint64_t asked_ms;
};
constexpr int kAskedSets = 64;
asked_set g_asked[kAskedSets] GUARDED_BY(g_lock);
int g_asked_next GUARDED_BY(g_lock) = 0;

std::uint64_t name_hash(const char* name) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the lower-case name
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return h;
}

std::uint64_t asked_for_locked(const char* name, std::uint16_t rrtype) REQUIRES(g_lock) {
  const std::uint64_t h = name_hash(name);
  std::uint64_t latest = 0;
  for (const asked_set& a : g_asked)
    if (a.name_hash == h && (a.rrtype == rrtype || a.rrtype == kTypeAny) && a.asked_ms > latest) latest = a.asked_ms;
  return latest;
}

std::uint64_t lifetime_ms(const browse_entry& e) { return std::uint64_t{e.ttl} * 1000; }

// Still asked about (within a lifetime) and answering: the owner answered the
// last question, or had no need to.
bool answering(const browse_entry& e, std::uint64_t now) {
  if (e.asked_ms == 0 || e.asked_ms + lifetime_ms(e) < now) return false;
  return e.received_ms >= e.asked_ms || browse_known_answer(e, now);
}

// Asked for, with an answer due, and none came: its owner is gone or not refreshing it.
bool unanswered(const browse_entry& e, std::uint64_t now) {
  return e.asked_ms > e.received_ms && e.asked_ms + kAnswerGraceMs <= now && !browse_known_answer(e, now);
}

int held_by_locked(const char* from) REQUIRES(g_lock) {
  int held = 0;
  for (int i = 0; i < g_browse_count; ++i) held += std::strcmp(g_browse[i].from, from) == 0 ? 1 : 0;
  return held;
}

// The entry to give up for a new record, among all or only those of one
// sender: first one whose owner did not answer, then the one closest to
// expiry, never one still asked about and answering unless every candidate
// is; then the one heard longest ago. The lowest index among equals.
int victim_locked(const char* only_from, std::uint64_t now) REQUIRES(g_lock) {
  int best = -1;
  int best_rank = 0;
  std::uint64_t best_key = 0;
  for (int i = 0; i < g_browse_count; ++i) {
    const browse_entry& e = g_browse[i];
    if (only_from != nullptr && std::strcmp(e.from, only_from) != 0) continue;
    const int rank = unanswered(e, now) ? 0 : answering(e, now) ? 2 : 1;
    const std::uint64_t key = rank == 2 ? e.received_ms : e.expires_ms;
    if (best < 0 || rank < best_rank || (rank == best_rank && key < best_key)) {
      best = i;
      best_rank = rank;
      best_key = key;
    }
  }
  return best;
}

// A fresh, zeroed entry for a new record. A sender that holds its share
// gives up one of its own; a full cache gives up the entry that matters least.
browse_entry& claim_entry_locked(const record_key& k, const char* from, std::uint64_t now) REQUIRES(g_lock) {
  if (held_by_locked(from) >= kMaxBrowsePerSender)
    browse_remove_locked(victim_locked(from, now));
  else if (g_browse_count >= kMaxBrowse)
    browse_remove_locked(victim_locked(nullptr, now));
  browse_entry& e = g_browse[g_browse_count++];
  std::memset(&e, 0, sizeof e);
  copy_text(e.name, k.name);
  e.rrtype = k.rrtype;
  e.asked_ms = asked_for_locked(k.name, k.rrtype);
  return e;
}

// Whether copy_text(field, src) would leave other text in field: what an
// application sees of a record is its data, not its lifetime, so a refresh
// that only renews the TTL is no change worth an event.
template <std::size_t N>
bool text_differs(const char (&field)[N], const char* src) {
  return std::strncmp(field, src, N - 1) != 0;
}

void prune_job(std::uint64_t) {
  lock_hold hold;
  browse_prune_locked();
}

// The next prune is due at the next expiry, and only then.
void schedule_prune(std::uint64_t expires_ms) {
  loop_schedule_by(job_kind::cache_prune, 0, prune_job, expires_ms);
}

// ---- the report -------------------------------------------------------------------

// Remaining lifetime in whole seconds, rounded up.
long long expires_in(const browse_entry& e, std::uint64_t now) {
  if (e.expires_ms <= now) return 0;
  return static_cast<long long>((e.expires_ms - now + 999) / 1000);
}

// A row's keys and punctuation, with one digit for each number.
constexpr std::size_t kRowLeast = 107;

struct row_texts {
  std::size_t name, ip, target, txt, from;
  // What the row takes at least: escaping only ever lengthens a text.
  std::size_t floor() const { return kRowLeast + name + ip + target + txt + from; }
};

row_texts measure(const browse_entry& e) {
  return {std::strlen(e.name), std::strlen(e.ip), std::strlen(e.target), std::strlen(e.txt), std::strlen(e.from)};
}

void write_row(json_out& out, const browse_entry& e, const row_texts& n, std::uint64_t now) {
  out.lit("{\"name\":");
  out.str(e.name, n.name);
  out.lit(",\"rrtype\":");
  out.unum(e.rrtype);
  out.lit(",\"ip\":");
  out.str(e.ip, n.ip);
  out.lit(",\"port\":");
  out.num(e.port);
  out.lit(",\"target\":");
  out.str(e.target, n.target);
  out.lit(",\"txt\":");
  out.str(e.txt, n.txt);
  out.lit(",\"from\":");
  out.str(e.from, n.from);
  out.lit(",\"last_seen\":");
  out.unum(e.last_seen);
  out.lit(",\"ttl\":");
  out.unum(e.ttl);
  out.lit(",\"expires_in\":");
  out.num(expires_in(e, now));
  out.lit("}");
}

}  // namespace

bool browse_known_answer(const browse_entry& e, std::uint64_t now) {
  return e.expires_ms > now && (e.expires_ms - now) * 2 > lifetime_ms(e);
}

void browse_upsert(const char* name, std::uint16_t rrtype, const char* ip, std::int32_t port, const char* target,
                   const char* txt, const char* from, std::uint32_t ttl, bool cache_flush) {
  if (!has_text(name)) return;
  const record_key key{name, rrtype, or_empty(ip), port, or_empty(target), or_empty(txt)};
  const char* sender = or_empty(from);
  if (ttl == 0) {
    // A goodbye (RFC 6762, section 10.1) withdraws only the record with its
    // data; one for a record we never cached changes nothing.
    browse_remove_locked(find_locked(key));
    return;
  }
  const std::uint64_t now = mono_ms();
  const int heard = find_locked(key);
  const int replaced = cache_flush ? flush_set_locked(key, now, heard < 0) : -1;
  // A flush moves entries: the record is looked up again after one.
  const int found = heard < 0 ? replaced : cache_flush ? find_locked(key) : heard;
  browse_entry& e = found >= 0 ? g_browse[found] : claim_entry_locked(key, sender, now);
  const bool fresh = found < 0;
  const bool changed = !fresh && (text_differs(e.ip, key.ip) || e.port != port || text_differs(e.target, key.target) ||
                                  text_differs(e.txt, key.txt));
  e.ttl = ttl > kBrowseTtlCap ? kBrowseTtlCap : ttl;
  e.last_seen = static_cast<std::uint64_t>(now_seconds()) * 1000;
  e.received_ms = now;
  e.expires_ms = now + lifetime_ms(e);
  schedule_prune(e.expires_ms);
  // The same data again may differ in the letter case of a name: the last heard is shown.
  copy_text(e.ip, key.ip);
  e.port = port;
  copy_text(e.target, key.target);
  copy_text(e.txt, key.txt);
  if (has_text(sender)) copy_text(e.from, sender);
  if (fresh)
    event_browse_locked(event_kind::browse_added, e);
  else if (changed)
    event_browse_locked(event_kind::browse_changed, e);
  browse_learned_locked(e);
}

void browse_asked_locked(const char* name, std::uint16_t rrtype, std::uint64_t now) {
  if (!has_text(name)) return;
  g_asked[g_asked_next] = asked_set{name_hash(name), rrtype, now};
  g_asked_next = (g_asked_next + 1) % kAskedSets;
  for (int i = 0; i < g_browse_count; ++i) {
    browse_entry& e = g_browse[i];
    if ((e.rrtype == rrtype || rrtype == kTypeAny) && same_name(e.name, name)) e.asked_ms = now;
  }
}

void browse_remove_locked(int index) {
  if (index < 0 || index >= g_browse_count) return;
  event_browse_locked(event_kind::browse_removed, g_browse[index]);
  const int last = --g_browse_count;
  if (index != last) g_browse[index] = g_browse[last];
  std::memset(&g_browse[last], 0, sizeof g_browse[last]);
}

void browse_forget_asked_locked() {
  std::memset(g_asked, 0, sizeof g_asked);
  g_asked_next = 0;
}

void browse_prune_locked() {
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

bool browse_write_row(json_out& row, const browse_entry& e, std::uint64_t now) {
  write_row(row, e, measure(e), now);
  return row.ok();
}

browse_rows browse_results_fill_locked(char* buf, std::size_t cap) {
  browse_rows rows{0, 0, 0};
  if (buf == nullptr || cap < 3) {
    if (buf != nullptr && cap > 0) buf[0] = '\0';
    return rows;
  }
  browse_prune_locked();
  const std::uint64_t now = mono_ms();
  // The rows end one byte short of the buffer, to leave room for "]".
  json_out out(buf, cap - 1);
  out.lit("[");
  for (int i = 0; i < g_browse_count; ++i) {
    const browse_entry& e = g_browse[i];
    const row_texts n = measure(e);
    // A row that cannot fit is not written at all; one that turns out too
    // long once escaped is taken back whole, so the document only holds
    // whole rows, and a shorter row after it may still fit.
    if (out.size() + n.floor() + 1 > cap - 1) continue;
    const std::size_t mark = out.size();
    if (rows.held > 0) out.lit(",");
    write_row(out, e, n, now);
    if (out.ok())
      ++rows.held;
    else
      out.rewind(mark);
  }
  rows.total = g_browse_count;
  buf[out.size()] = ']';
  buf[out.size() + 1] = '\0';
  rows.length = out.size() + 1;
  return rows;
}

std::size_t browse_results_write_locked(char* buf, std::size_t cap) { return browse_results_fill_locked(buf, cap).length; }

const char* browse_results_json_locked() {
  const browse_rows rows = browse_results_fill_locked(g_browse_buffer, sizeof g_browse_buffer);
  if (rows.held < rows.total)
    store_errorf_locked("browse results hold %d of %d rows; the others did not fit the document", rows.held,
                        rows.total);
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
  browse_forget_asked_locked();
  return 0;
}
