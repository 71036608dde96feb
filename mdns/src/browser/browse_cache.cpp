// The browse cache: one entry per record heard from other hosts (its name,
// type and data), kept as record sets with expiry, and its report. Expiries
// run on the monotonic clock, so that a step of the wall clock neither
// empties the cache nor keeps it from expiring; the wall clock only dates
// what the report shows (last_seen).
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "browser/browse_cache.h"
#include "wire/json.h"
#include "wire/txt.h"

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

// One record as given to the cache: its set (name and type, on a link) and its data.
struct heard_key {
  const char* name;
  std::uint16_t rrtype;
  const char* ip;
  std::int32_t port;
  const char* target;
  txt_bytes txt;
  std::uint32_t ifindex;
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

bool in_set(const browse_entry& e, const heard_key& k) {
  return e.rrtype == k.rrtype && e.ifindex == k.ifindex && same_name(e.name, k.name);
}

bool same_txt(const browse_entry& e, txt_bytes t) {
  return e.txt_len == t.size && (t.size == 0 || std::memcmp(e.txt, t.data, t.size) == 0);
}

// Names in the data compare without regard to case, addresses and TXT as they stand.
bool same_data(const browse_entry& e, const heard_key& k) {
  return e.port == k.port && same_text(e.ip, k.ip) && same_name(e.target, k.target) && same_txt(e, k.txt);
}

int find_locked(const browse_cache& c, const heard_key& k) REQUIRES(g_lock) {
  for (int i = 0; i < c.count; ++i)
    if (in_set(c.entries[i], k) && same_data(c.entries[i], k)) return i;
  return -1;
}

// RFC 6762, section 10.2: a record with the cache-flush bit replaces the
// other members of its set heard more than a second before it. PTR records
// are shared (section 2): a flush of one would let any host erase every
// other host's instances of a type, so none is honoured there. With keep_one,
// the first of those members is kept and its index returned, for the new
// record to take its place (a change of the record, not a loss and a gain);
// -1 when none is kept.
int flush_set_locked(browse_cache& c, const heard_key& k, std::uint64_t now, bool keep_one) REQUIRES(g_lock) {
  if (k.rrtype == kTypePtr) return -1;
  // A service instance has one TXT record (RFC 6763, section 6), never a set
  // sent over several packets: a new text replaces the former at once, or a
  // change sent within a second of the former's announcement would leave
  // both, and the instance after its goodbye.
  const std::uint64_t grace = k.rrtype == kTypeTxt ? 0 : kFlushGraceMs;
  int kept = -1;
  for (int i = 0; i < c.count;) {
    const browse_entry& e = c.entries[i];
    if (!in_set(e, k) || same_data(e, k) || e.received_ms + grace >= now) {
      ++i;
      continue;
    }
    if (keep_one && kept < 0) {
      kept = i++;
      continue;
    }
    // The former last entry now stands at i; the kept one, below i, stays where it is.
    browse_remove_locked(c, i);
  }
  return kept;
}

// ---- making room ------------------------------------------------------------------

std::uint64_t name_hash(const char* name) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the lower-case name
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return h;
}

std::uint64_t asked_for_locked(const browse_cache& c, const char* name, std::uint16_t rrtype) REQUIRES(g_lock) {
  const std::uint64_t h = name_hash(name);
  std::uint64_t latest = 0;
  for (const asked_set& a : c.asked)
    if (a.name_hash == h && (a.rrtype == rrtype || a.rrtype == kTypeAny) && a.asked_ms > latest) latest = a.asked_ms;
  return latest;
}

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

int held_by_locked(const browse_cache& c, const char* from) REQUIRES(g_lock) {
  int held = 0;
  for (int i = 0; i < c.count; ++i) held += std::strcmp(c.entries[i].from, from) == 0 ? 1 : 0;
  return held;
}

// The entry to give up for a new record, among all or only those of one
// sender: first one whose owner did not answer, then the one closest to
// expiry, never one still asked about and answering unless every candidate
// is; then the one heard longest ago. The lowest index among equals.
int victim_locked(const browse_cache& c, const char* only_from, std::uint64_t now) REQUIRES(g_lock) {
  int best = -1;
  int best_rank = 0;
  std::uint64_t best_key = 0;
  for (int i = 0; i < c.count; ++i) {
    const browse_entry& e = c.entries[i];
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
browse_entry& claim_entry_locked(browse_cache& c, const heard_key& k, const char* from, std::uint64_t now,
                                 sender_limit limit) REQUIRES(g_lock) {
  if (limit == sender_limit::share && held_by_locked(c, from) >= kMaxBrowsePerSender)
    browse_remove_locked(c, victim_locked(c, from, now));
  else if (c.count >= kMaxBrowse)
    browse_remove_locked(c, victim_locked(c, nullptr, now));
  browse_entry& e = c.entries[c.count++];
  std::memset(&e, 0, sizeof e);
  copy_text(e.name, k.name);
  e.rrtype = k.rrtype;
  e.ifindex = k.ifindex;
  e.asked_ms = asked_for_locked(c, k.name, k.rrtype);
  return e;
}

// Whether copy_text(field, src) would leave other text in field: what an
// application sees of a record is its data, not its lifetime, so a refresh
// that only renews the TTL is no change worth an event.
template <std::size_t N>
bool text_differs(const char (&field)[N], const char* src) {
  return std::strncmp(field, src, N - 1) != 0;
}

void prune_job(void* self, std::uint64_t) {
  lock_hold hold;
  browse_prune_locked(*static_cast<browse_cache*>(self));
}

// The next prune is due at the next expiry, and only then.
void schedule_prune(browse_cache& c, std::uint64_t expires_ms) {
  if (c.loop != nullptr) loop_schedule_by(*c.loop, job_kind::cache_prune, 0, prune_job, &c, expires_ms);
}

}  // namespace

// What a change of the cache tells the application; nothing without a queue.
void raise_locked(browse_cache& c, event_kind kind, const browse_entry& e) REQUIRES(g_lock) {
  if (c.events != nullptr) event_browse_locked(*c.events, kind, e);
}

const browse_entry* browse_upsert(browse_cache& c, const char* name, std::uint16_t rrtype, const char* ip,
                                  std::int32_t port, const char* target, txt_bytes txt, const char* from,
                                  std::uint32_t ttl, bool cache_flush, const heard_on& on, sender_limit limit) {
  if (!has_text(name)) return nullptr;
  if (txt.data == nullptr) txt.size = 0;
  txt.size = txt_keep_len(txt.data, txt.size);
  const heard_key key{name, rrtype, or_empty(ip), port, or_empty(target), txt, on.ifindex};
  const char* sender = or_empty(from);
  if (ttl == 0) {
    // A goodbye (RFC 6762, section 10.1) withdraws only the record with its
    // data; one for a record we never cached changes nothing.
    browse_remove_locked(c, find_locked(c, key));
    return nullptr;
  }
  const std::uint64_t now = mono_ms();
  const int heard = find_locked(c, key);
  const int replaced = cache_flush ? flush_set_locked(c, key, now, heard < 0) : -1;
  // A flush moves entries: the record is looked up again after one.
  const int found = heard < 0 ? replaced : cache_flush ? find_locked(c, key) : heard;
  browse_entry& e = found >= 0 ? c.entries[found] : claim_entry_locked(c, key, sender, now, limit);
  const bool fresh = found < 0;
  const bool changed = !fresh && (text_differs(e.ip, key.ip) || e.port != port || text_differs(e.target, key.target) ||
                                  !same_txt(e, key.txt));
  e.ttl = ttl > kBrowseTtlCap ? kBrowseTtlCap : ttl;
  e.last_seen = static_cast<std::uint64_t>(now_seconds()) * 1000;
  e.received_ms = now;
  e.expires_ms = now + lifetime_ms(e);
  schedule_prune(c, e.expires_ms);
  // The same data again may differ in the letter case of a name: the last heard is shown.
  copy_text(e.ip, key.ip);
  e.port = port;
  copy_text(e.target, key.target);
  if (key.txt.size > 0) std::memcpy(e.txt, key.txt.data, key.txt.size);
  e.txt_len = static_cast<std::uint16_t>(key.txt.size);
  // A record heard over both families shows its IPv4 sender, whichever
  // datagram came first: the row reads the same from one run to the next.
  if (has_text(sender) && (fresh || on.family != 6 || e.family != 4)) {
    copy_text(e.from, sender);
    e.family = on.family;
  }
  copy_text(e.ifname, on.ifname);
  if (fresh)
    raise_locked(c, event_kind::browse_added, e);
  else if (changed)
    raise_locked(c, event_kind::browse_changed, e);
  return &e;
}

void browse_asked_locked(browse_cache& c, const char* name, std::uint16_t rrtype, std::uint64_t now) {
  if (!has_text(name)) return;
  c.asked[c.asked_next] = asked_set{name_hash(name), rrtype, now};
  c.asked_next = (c.asked_next + 1) % kAskedSets;
  for (int i = 0; i < c.count; ++i) {
    browse_entry& e = c.entries[i];
    if ((e.rrtype == rrtype || rrtype == kTypeAny) && same_name(e.name, name)) e.asked_ms = now;
  }
}

void browse_remove_locked(browse_cache& c, int index) {
  if (index < 0 || index >= c.count) return;
  raise_locked(c, event_kind::browse_removed, c.entries[index]);
  const int last = --c.count;
  if (index != last) c.entries[index] = c.entries[last];
  std::memset(&c.entries[last], 0, sizeof c.entries[last]);
}

void browse_clear_locked(browse_cache& c) {
  std::memset(c.entries, 0, sizeof c.entries);
  c.count = 0;
  browse_forget_asked_locked(c);
}

void browse_forget_asked_locked(browse_cache& c) {
  std::memset(c.asked, 0, sizeof c.asked);
  c.asked_next = 0;
}

void browse_prune_locked(browse_cache& c) {
  const std::uint64_t now = mono_ms();
  std::uint64_t next = UINT64_MAX;
  for (int i = 0; i < c.count;) {
    const std::uint64_t expires = c.entries[i].expires_ms;
    if (expires != 0 && expires <= now) {
      browse_remove_locked(c, i);  // the former last entry now stands at i
      continue;
    }
    if (expires != 0 && expires < next) next = expires;
    ++i;
  }
  if (next != UINT64_MAX) schedule_prune(c, next);
}

browse_rows browse_results_fill_locked(browse_cache& c, char* buf, std::size_t cap) {
  browse_rows rows{0, 0, 0};
  if (buf == nullptr || cap < 3) {
    if (buf != nullptr && cap > 0) buf[0] = '\0';
    return rows;
  }
  browse_prune_locked(c);
  const std::uint64_t now = mono_ms();
  // The rows end one byte short of the buffer, to leave room for "]".
  json_out out(buf, cap - 1);
  out.lit("[");
  for (int i = 0; i < c.count; ++i) {
    const browse_entry& e = c.entries[i];
    // A row that cannot fit is not written at all; one that turns out too
    // long once escaped is taken back whole, so the document only holds
    // whole rows, and a shorter row after it may still fit.
    if (out.size() + browse_row_floor(e) + 1 > cap - 1) continue;
    const std::size_t mark = out.size();
    if (rows.held > 0) out.lit(",");
    if (browse_write_row(out, e, now))
      ++rows.held;
    else
      out.rewind(mark);
  }
  rows.total = c.count;
  buf[out.size()] = ']';
  buf[out.size() + 1] = '\0';
  rows.length = out.size() + 1;
  return rows;
}

std::size_t browse_results_write_locked(browse_cache& c, char* buf, std::size_t cap) {
  return browse_results_fill_locked(c, buf, cap).length;
}

const char* browse_results_json_locked(browse_cache& c) {
  const browse_rows rows = browse_results_fill_locked(c, c.buffer, sizeof c.buffer);
  if (rows.held < rows.total)
    store_errorf_locked("browse results hold %d of %d rows; the others did not fit the document", rows.held,
                        rows.total);
  return c.buffer;
}

}  // namespace qmdns
