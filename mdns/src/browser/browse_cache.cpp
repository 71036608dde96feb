// SPDX-License-Identifier: MIT
// The browse cache: one entry per record heard from other hosts (its name,
// type and data), kept as record sets with expiry, and its report. Expiries
// run on the monotonic clock, so that a step of the wall clock neither
// empties the cache nor keeps it from expiring; the wall clock only dates
// what the report shows (last_seen).
#include <strings.h>

#include <algorithm>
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

// ---- the indexes -----------------------------------------------------------------

// FNV-1a, over the lower-case text as far as a field of n bytes keeps it, so
// that a name cut when stored hashes as the name heard again.
std::uint64_t hash_text(std::uint64_t h, const char* text, std::size_t n, bool fold) {
  for (const char* p = text; *p != '\0' && n > 1; ++p, --n) {
    const char ch = fold && *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
    h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  }
  return h;
}
std::uint64_t hash_value(std::uint64_t h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) h = (h ^ (v & 0xFF)) * 1099511628211ull;
  return h;
}
constexpr std::uint64_t kHashSeed = 14695981039346656037ull;

std::uint64_t record_hash(const heard_key& k) {
  std::uint64_t h = hash_value(browse_set_hash(k.name, k.rrtype), k.ifindex);
  h = hash_value(h, static_cast<std::uint32_t>(k.port));
  h = hash_text(h, k.ip, kLabelText, false);
  h = hash_text(h, k.target, kNameText, true);
  for (std::size_t i = 0; i < k.txt.size; ++i) h = (h ^ k.txt.data[i]) * 1099511628211ull;
  return h;
}

heard_key key_of(const browse_entry& e) {
  return heard_key{e.name, e.rrtype, e.ip, e.port, e.target, txt_bytes(e.txt, e.txt_len), e.ifindex};
}

// Chains hold index + 1, so that 0, what the allocation starts as, is none.
struct chain {
  std::int32_t* buckets;
  std::uint64_t entry_links::*hash;
  std::int32_t entry_links::*prev;
  std::int32_t entry_links::*next;
};
chain record_chain(const browse_cache& c) REQUIRES(g_lock) {
  return chain{c.store.record_buckets, &entry_links::record_hash, &entry_links::record_prev, &entry_links::record_next};
}
chain set_chain(const browse_cache& c) REQUIRES(g_lock) {
  return chain{c.store.set_buckets, &entry_links::set_hash, &entry_links::set_prev, &entry_links::set_next};
}
chain target_chain(const browse_cache& c) REQUIRES(g_lock) {
  return chain{c.store.target_buckets, &entry_links::target_hash, &entry_links::target_prev, &entry_links::target_next};
}

void chain_push(const browse_cache& c, const chain& ch, int i) REQUIRES(g_lock) {
  entry_links* links = c.store.links;
  std::int32_t& head = ch.buckets[links[i].*ch.hash & c.store.bucket_mask];
  links[i].*ch.prev = 0;
  links[i].*ch.next = head;
  if (head != 0) links[head - 1].*ch.prev = i + 1;
  head = i + 1;
}

void chain_unlink(const browse_cache& c, const chain& ch, int i) REQUIRES(g_lock) {
  entry_links* links = c.store.links;
  const std::int32_t prev = links[i].*ch.prev, next = links[i].*ch.next;
  if (prev != 0)
    links[prev - 1].*ch.next = next;
  else
    ch.buckets[links[i].*ch.hash & c.store.bucket_mask] = next;
  if (next != 0) links[next - 1].*ch.prev = prev;
}

// The links of the entry now at `to` (moved there from elsewhere) point back at it.
void chain_moved(const browse_cache& c, const chain& ch, int to) REQUIRES(g_lock) {
  entry_links* links = c.store.links;
  const std::int32_t prev = links[to].*ch.prev, next = links[to].*ch.next;
  if (prev != 0)
    links[prev - 1].*ch.next = to + 1;
  else
    ch.buckets[links[to].*ch.hash & c.store.bucket_mask] = to + 1;
  if (next != 0) links[next - 1].*ch.prev = to + 1;
}

std::uint64_t target_hash_of(const char* target) { return browse_set_hash(target, kTypeSrv); }

void index_entry_locked(const browse_cache& c, int i) REQUIRES(g_lock) {
  const browse_entry& e = c.entries[i];
  c.store.links[i].record_hash = record_hash(key_of(e));
  c.store.links[i].set_hash = browse_set_hash(e.name, e.rrtype);
  chain_push(c, record_chain(c), i);
  chain_push(c, set_chain(c), i);
  if (e.rrtype == kTypeSrv) {
    c.store.links[i].target_hash = target_hash_of(e.target);
    chain_push(c, target_chain(c), i);
  }
}

// The entry's data changed in place: it moves to its new record chain (and target chain).
void reindex_record_locked(const browse_cache& c, int i) REQUIRES(g_lock) {
  const std::uint64_t h = record_hash(key_of(c.entries[i]));
  if (h == c.store.links[i].record_hash) return;
  chain_unlink(c, record_chain(c), i);
  c.store.links[i].record_hash = h;
  chain_push(c, record_chain(c), i);
  if (c.entries[i].rrtype != kTypeSrv) return;
  chain_unlink(c, target_chain(c), i);
  c.store.links[i].target_hash = target_hash_of(c.entries[i].target);
  chain_push(c, target_chain(c), i);
}

// The SRV records on a link whose target is host: fn(index) for each, until it returns false.
template <class Fn>
void each_srv_on_locked(const browse_cache& c, const char* host, std::uint32_t ifindex, Fn fn) REQUIRES(g_lock) {
  const std::uint64_t h = target_hash_of(host);
  for (std::int32_t i = c.store.target_buckets[h & c.store.bucket_mask] - 1; i >= 0;) {
    const std::int32_t next = c.store.links[i].target_next - 1;
    const browse_entry& e = c.entries[i];
    if (c.store.links[i].target_hash == h && e.ifindex == ifindex && browse_same_name(e.target, host))
      if (!fn(static_cast<int>(i))) return;
    i = next;
  }
}

int find_locked(const browse_cache& c, const heard_key& k) REQUIRES(g_lock) {
  if (c.store.record_buckets == nullptr) return -1;
  const std::uint64_t h = record_hash(k);
  for (std::int32_t i = c.store.record_buckets[h & c.store.bucket_mask] - 1; i >= 0;
       i = c.store.links[i].record_next - 1)
    if (c.store.links[i].record_hash == h && in_set(c.entries[i], k) && same_data(c.entries[i], k)) return i;
  return -1;
}

// ---- the senders ------------------------------------------------------------------

// Open addressing with linear probing; a slot that empties pulls the slots
// after it back (deletion by backward shift), so no tombstones pile up.
std::uint32_t sender_home(const browse_cache& c, std::uint64_t h) REQUIRES(g_lock) {
  return static_cast<std::uint32_t>(h) & c.store.sender_mask;
}

int sender_slot_locked(const browse_cache& c, const char* from, bool claim) REQUIRES(g_lock) {
  if (c.store.senders == nullptr) return -1;
  const std::uint64_t h = hash_text(kHashSeed, from, kLabelText, false);
  for (std::uint32_t at = sender_home(c, h);; at = (at + 1) & c.store.sender_mask) {
    sender_slot& s = c.store.senders[at];
    if (s.held == 0) {
      if (!claim) return -1;
      s.hash = h;
      copy_text(s.from, from);
      return static_cast<int>(at);
    }
    if (s.hash == h && same_text(s.from, from)) return static_cast<int>(at);
  }
}

void sender_release_slot(const browse_cache& c, std::uint32_t hole) REQUIRES(g_lock) {
  sender_slot* t = c.store.senders;
  const std::uint32_t mask = c.store.sender_mask;
  for (std::uint32_t at = (hole + 1) & mask; t[at].held != 0; at = (at + 1) & mask) {
    const std::uint32_t home = sender_home(c, t[at].hash);
    // The slot at `at` may move into the hole when its home is not within (hole, at].
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      t[hole] = t[at];
      hole = at;
    }
  }
  t[hole].held = 0;
}

void sender_count_locked(const browse_cache& c, const char* from, int delta) REQUIRES(g_lock) {
  const int at = sender_slot_locked(c, from, delta > 0);
  if (at < 0) return;
  sender_slot& s = c.store.senders[at];
  s.held += delta;
  if (s.held <= 0) sender_release_slot(c, static_cast<std::uint32_t>(at));
}

int held_by_locked(const browse_cache& c, const char* from) REQUIRES(g_lock) {
  const int at = sender_slot_locked(c, from, false);
  return at < 0 ? 0 : c.store.senders[at].held;
}

// Removes the entries whose indexes are in list[0, n) (each once). From the
// highest down: the entry that moves into a freed index is the last, never
// one still to be removed.
void remove_listed_locked(browse_cache& c, std::int32_t* list, int n) REQUIRES(g_lock) {
  std::sort(list, list + n);
  for (int k = n; k-- > 0;) browse_remove_locked(c, list[k]);
}

// RFC 6762, section 10.2: a record with the cache-flush bit replaces the
// other members of its set heard more than a second before it. PTR records
// are shared (section 2): a flush of one would let any host erase every
// other host's instances of a type, so none is honoured there. With keep_one,
// the first (lowest) of those members is kept and its index returned, for
// the new record to take its place (a change of the record, not a loss and a
// gain); -1 when none is kept.
int flush_set_locked(browse_cache& c, const heard_key& k, std::uint64_t now, bool keep_one) REQUIRES(g_lock) {
  if (k.rrtype == kTypePtr) return -1;
  // A service instance has one TXT record (RFC 6763, section 6), never a set
  // sent over several packets: a new text replaces the former at once, or a
  // change sent within a second of the former's announcement would leave
  // both, and the instance after its goodbye.
  const std::uint64_t grace = k.rrtype == kTypeTxt ? 0 : kFlushGraceMs;
  std::int32_t* doomed = c.store.scratch;
  int n = 0;
  browse_each_in_set(c, k.name, k.rrtype, [&](int i) REQUIRES(g_lock) {
    const browse_entry& e = c.entries[i];
    if (e.ifindex == k.ifindex && !same_data(e, k) && e.received_ms + grace < now) doomed[n++] = i;
    return true;
  });
  int kept = -1;
  if (keep_one && n > 0) {
    int low = 0;
    for (int j = 1; j < n; ++j)
      if (doomed[j] < doomed[low]) low = j;
    kept = doomed[low];
    doomed[low] = doomed[--n];
  }
  // Every other one is above the kept one, so the kept one never moves.
  remove_listed_locked(c, doomed, n);
  return kept;
}

// ---- making room ------------------------------------------------------------------

std::uint64_t asked_for_locked(const browse_cache& c, const char* name, std::uint16_t rrtype) REQUIRES(g_lock) {
  const std::uint64_t h = hash_text(kHashSeed, name, kNameText, true);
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

struct victim {
  int index = -1;
  int rank = 3;
};

// The name after an instance's first label (dots inside the label are
// escaped): its service type, the owner of the PTR records that point at it.
const char* type_of_instance(const char* instance) {
  const char* p = instance;
  while (*p != '\0' && *p != '.') p += *p == '\\' && p[1] != '\0' ? 2 : 1;
  return *p == '.' ? p + 1 : nullptr;
}

int find_ptr_locked(const browse_cache& c, const char* instance, std::uint32_t ifindex) REQUIRES(g_lock) {
  const char* type = type_of_instance(instance);
  if (type == nullptr) return -1;
  return find_locked(c, heard_key{type, kTypePtr, "", 0, instance, txt_bytes(), ifindex});
}

// Whether an entry serves a service that answers: the SRV and TXT of an
// instance whose PTR answers, the addresses of the target of such an SRV.
// A flood of junk, however many sources forge it, serves none.
bool serves_answering_locked(const browse_cache& c, const browse_entry& e, std::uint64_t now) REQUIRES(g_lock) {
  const auto instance_answers = [&](const char* instance) REQUIRES(g_lock) {
    const int ptr = find_ptr_locked(c, instance, e.ifindex);
    return ptr >= 0 && answering(c.entries[ptr], now);
  };
  if (e.rrtype == kTypeSrv || e.rrtype == kTypeTxt) return instance_answers(e.name);
  if (e.rrtype != kTypeA && e.rrtype != kTypeAaaa) return false;
  bool serves = false;
  each_srv_on_locked(c, e.name, e.ifindex, [&](int i) REQUIRES(g_lock) {
    serves = instance_answers(c.entries[i].name);
    return !serves;
  });
  return serves;
}

// How an entry compares as the one to give up, lowest first: its owner did
// not answer (rank 0), nobody asked about it (1), it answers what it is
// asked or serves a service that does (2); then the one closest to expiry,
// or among answering ones the one heard longest ago. The lowest index among
// equals.
struct victim_key {
  int rank;
  std::uint64_t key;
  bool before(const victim_key& o) const { return rank != o.rank ? rank < o.rank : key < o.key; }
};

// The key of an entry, or of rank 3 (never chosen) when it cannot come
// before `best`: whether it serves an answering service, the costly part,
// is only looked up for an entry that would otherwise win.
victim_key key_for_locked(const browse_cache& c, const browse_entry& e, std::uint64_t now, const victim_key& best)
    REQUIRES(g_lock) {
  if (unanswered(e, now)) return victim_key{0, e.expires_ms};
  if (answering(e, now)) return victim_key{2, e.received_ms};
  const victim_key unasked{1, e.expires_ms};
  if (!unasked.before(best)) return victim_key{3, 0};
  return serves_answering_locked(c, e, now) ? victim_key{2, e.received_ms} : unasked;
}

// The entry to give up for a new record, among all (only_from null) or
// among those of one sender, whose share it is.
victim victim_locked(const browse_cache& c, const char* only_from, std::uint64_t now) REQUIRES(g_lock) {
  victim best;
  victim_key best_key{3, 0};
  for (int i = 0; i < c.count; ++i) {
    if (only_from != nullptr && !same_text(c.entries[i].from, only_from)) continue;
    const victim_key k = key_for_locked(c, c.entries[i], now, best_key);
    if (k.rank < 3 && (best.index < 0 || k.before(best_key))) {
      best = victim{i, k.rank};
      best_key = k;
    }
  }
  return best;
}

bool is_enumeration(const char* name) { return strncasecmp(name, kEnumName, 23) == 0; }

// A PTR record of a service type: one instance on one link.
bool is_instance_ptr(const browse_entry& e) { return e.rrtype == kTypePtr && !is_enumeration(e.name); }

void count_dropped_locked(browse_cache& c, const heard_key& k) REQUIRES(g_lock) {
  ++c.dropped_records;
  if (k.rrtype == kTypePtr && !is_enumeration(k.name)) ++c.dropped_services;
}

// The index of a fresh, zeroed entry for a new record, or -1 when the cache
// keeps what it holds instead. A sender that holds its share gives up one of
// its own; a full cache gives up an entry nobody asked about or whose owner
// did not answer, never one that answers: a new record finds no room then.
int claim_entry_locked(browse_cache& c, const heard_key& k, const char* from, std::uint64_t now, sender_limit limit)
    REQUIRES(g_lock) {
  if (c.store.capacity <= 0) return -1;
  if (k.rrtype == kTypePtr && !is_enumeration(k.name) && c.instances >= c.store.services) {
    count_dropped_locked(c, k);
    return -1;
  }
  if (limit == sender_limit::share && held_by_locked(c, from) >= c.store.capacity / 2) {
    browse_remove_locked(c, victim_locked(c, from, now).index);
  } else if (c.count >= c.store.capacity) {
    const victim v = victim_locked(c, nullptr, now);
    if (v.rank >= 2) {
      count_dropped_locked(c, k);
      return -1;
    }
    browse_remove_locked(c, v.index);
  }
  const int i = c.count++;
  browse_entry& e = c.entries[i];
  std::memset(&e, 0, sizeof e);
  copy_text(e.name, k.name);
  e.rrtype = k.rrtype;
  e.ifindex = k.ifindex;
  e.asked_ms = asked_for_locked(c, k.name, k.rrtype);
  return i;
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

// RFC 6762, section 10.1: a goodbye takes effect one second later, so that
// a record of its owner that follows it (a host that left and came back, or
// a goodbye and an announcement crossing) cancels it.
constexpr std::uint64_t kGoodbyeDelayMs = 1000;

}  // namespace

std::uint64_t browse_set_hash(const char* name, std::uint16_t rrtype) {
  return hash_value(hash_text(kHashSeed, name, kNameText, true), rrtype);
}

bool browse_same_name(const char* field, const char* text) { return strncasecmp(field, text, kNameText - 1) == 0; }

int browse_find_set_locked(const browse_cache& c, const char* name, std::uint16_t rrtype) {
  int found = -1;
  browse_each_in_set(c, name, rrtype, [&](int i) {
    found = i;
    return false;
  });
  return found;
}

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
  const std::uint64_t now = mono_ms();
  const int heard = find_locked(c, key);
  if (ttl == 0) {
    // A goodbye withdraws only the record with its data, a second from now;
    // one for a record we never cached changes nothing.
    if (heard >= 0 && c.store.links[heard].goodbye == 0) {
      browse_entry& e = c.entries[heard];
      e.ttl = 1;
      e.expires_ms = now + kGoodbyeDelayMs;
      c.store.links[heard].goodbye = 1;
      schedule_prune(c, e.expires_ms);
    }
    return nullptr;
  }
  const int replaced = cache_flush ? flush_set_locked(c, key, now, heard < 0) : -1;
  // A flush moves entries: the record is looked up again after one.
  const int found = heard < 0 ? replaced : cache_flush ? find_locked(c, key) : heard;
  const int at = found >= 0 ? found : claim_entry_locked(c, key, sender, now, limit);
  if (at < 0) return nullptr;
  browse_entry& e = c.entries[at];
  const bool fresh = found < 0;
  const bool changed = !fresh && (text_differs(e.ip, key.ip) || e.port != port || text_differs(e.target, key.target) ||
                                  !same_txt(e, key.txt));
  e.ttl = ttl > kBrowseTtlCap ? kBrowseTtlCap : ttl;
  e.last_seen = static_cast<std::uint64_t>(now_seconds()) * 1000;
  e.received_ms = now;
  e.expires_ms = now + lifetime_ms(e);
  c.store.links[at].goodbye = 0;
  schedule_prune(c, e.expires_ms);
  // The same data again may differ in the letter case of a name: the last heard is shown.
  copy_text(e.ip, key.ip);
  e.port = port;
  copy_text(e.target, key.target);
  if (key.txt.size > 0) std::memcpy(e.txt, key.txt.data, key.txt.size);
  e.txt_len = static_cast<std::uint16_t>(key.txt.size);
  // A record heard over both families shows its IPv4 sender, whichever
  // datagram came first: the row reads the same from one run to the next.
  if (fresh || (has_text(sender) && (on.family != 6 || e.family != 4))) {
    if (!fresh) sender_count_locked(c, e.from, -1);
    copy_text(e.from, sender);
    e.family = on.family;
    sender_count_locked(c, e.from, +1);
  }
  copy_text(e.ifname, on.ifname);
  if (fresh) {
    index_entry_locked(c, at);
    if (is_instance_ptr(e)) ++c.instances;
    raise_locked(c, event_kind::browse_added, e);
  } else if (changed) {
    reindex_record_locked(c, at);
    raise_locked(c, event_kind::browse_changed, e);
  }
  return &e;
}

void browse_asked_locked(browse_cache& c, const char* name, std::uint16_t rrtype, std::uint64_t now) {
  if (!has_text(name)) return;
  c.asked[c.asked_next] = asked_set{hash_text(kHashSeed, name, kNameText, true), rrtype, now};
  c.asked_next = (c.asked_next + 1) % kAskedSets;
  const auto mark = [&](int i) REQUIRES(g_lock) {
    c.entries[i].asked_ms = now;
    return true;
  };
  if (rrtype != kTypeAny) {
    browse_each_in_set(c, name, rrtype, mark);
    return;
  }
  for (const std::uint16_t type : {kTypeA, kTypePtr, kTypeTxt, kTypeAaaa, kTypeSrv}) browse_each_in_set(c, name, type, mark);
}

void browse_remove_locked(browse_cache& c, int index) {
  if (index < 0 || index >= c.count) return;
  raise_locked(c, event_kind::browse_removed, c.entries[index]);
  const browse_entry& gone = c.entries[index];
  if (is_instance_ptr(gone)) --c.instances;
  sender_count_locked(c, gone.from, -1);
  chain_unlink(c, record_chain(c), index);
  chain_unlink(c, set_chain(c), index);
  if (gone.rrtype == kTypeSrv) chain_unlink(c, target_chain(c), index);
  const int last = --c.count;
  if (index != last) {
    c.entries[index] = c.entries[last];
    c.store.links[index] = c.store.links[last];
    chain_moved(c, record_chain(c), index);
    chain_moved(c, set_chain(c), index);
    if (c.entries[index].rrtype == kTypeSrv) chain_moved(c, target_chain(c), index);
  }
  std::memset(&c.entries[last], 0, sizeof c.entries[last]);
  std::memset(&c.store.links[last], 0, sizeof c.store.links[last]);
}

void browse_clear_locked(browse_cache& c) {
  // Only what was used is cleared: the rest of the storage is zero as it came.
  if (c.count > 0) {
    std::memset(c.entries, 0, sizeof(browse_entry) * static_cast<std::size_t>(c.count));
    std::memset(c.store.links, 0, sizeof(entry_links) * static_cast<std::size_t>(c.count));
  }
  if (c.store.record_buckets != nullptr) {
    const std::size_t buckets = std::size_t{c.store.bucket_mask} + 1;
    std::memset(c.store.record_buckets, 0, buckets * sizeof(std::int32_t));
    std::memset(c.store.set_buckets, 0, buckets * sizeof(std::int32_t));
    std::memset(c.store.target_buckets, 0, buckets * sizeof(std::int32_t));
    std::memset(c.store.senders, 0, (std::size_t{c.store.sender_mask} + 1) * sizeof(sender_slot));
  }
  c.count = 0;
  c.instances = 0;
  c.dropped_records = 0;
  c.dropped_services = 0;
  browse_forget_asked_locked(c);
}

void browse_cache_use_locked(browse_cache& c, const cache_storage& s) {
  c.count = 0;  // the former storage is let go as it stands
  c.store = s;
  c.entries = s.entries;
  c.buffer.use(s.report, s.report_bytes);
  browse_clear_locked(c);
}

void browse_forget_asked_locked(browse_cache& c) {
  std::memset(c.asked, 0, sizeof c.asked);
  c.asked_next = 0;
}

namespace {

// An instance is dead once its SRV record expired unanswered (the refresh
// questions at 80-95 % of its lifetime went unanswered), or every address of
// its SRV target did: its SRV, TXT and PTR records on that link leave with
// it, so the application hears it removed, where the PTR's own lifetime (75
// minutes, typically) would keep it listed. It comes back when it answers again.
void instance_died_locked(browse_cache& c, const char* instance, std::uint32_t ifindex) REQUIRES(g_lock) {
  std::int32_t* doomed = c.store.scratch;
  int n = 0;
  const auto on_link = [&](int i) REQUIRES(g_lock) {
    if (c.entries[i].ifindex == ifindex) doomed[n++] = i;
    return true;
  };
  browse_each_in_set(c, instance, kTypeSrv, on_link);
  browse_each_in_set(c, instance, kTypeTxt, on_link);
  // The PTR records that point at it are in the set of its service type.
  if (const char* type = type_of_instance(instance))
    browse_each_in_set(c, type, kTypePtr, [&](int i) REQUIRES(g_lock) {
      if (c.entries[i].ifindex == ifindex && browse_same_name(c.entries[i].target, instance)) doomed[n++] = i;
      return true;
    });
  remove_listed_locked(c, doomed, n);
}

bool has_address_on_locked(const browse_cache& c, const char* host, std::uint32_t ifindex) REQUIRES(g_lock) {
  bool found = false;
  for (const std::uint16_t type : {kTypeA, kTypeAaaa})
    browse_each_in_set(c, host, type, [&](int i) REQUIRES(g_lock) {
      found = found || c.entries[i].ifindex == ifindex;
      return !found;
    });
  return found;
}

// A record that expired unanswered (no goodbye), as it was.
struct expired_record {
  std::uint16_t rrtype;
  std::uint32_t ifindex;
  char name[kNameText];
};

// What an expired SRV or a host's last address leaves dead follows it out;
// true when entries moved.
bool follow_expiry_locked(browse_cache& c, const expired_record& r) REQUIRES(g_lock) {
  if (r.rrtype == kTypeSrv) {
    instance_died_locked(c, r.name, r.ifindex);
    return true;
  }
  if (has_address_on_locked(c, r.name, r.ifindex)) return false;
  // The host has no address left on the link: the instances on it are unreachable.
  bool moved = false;
  for (int guard = c.count; guard-- > 0;) {
    int srv = -1;
    each_srv_on_locked(c, r.name, r.ifindex, [&](int i) {
      srv = i;
      return false;
    });
    if (srv < 0) return moved;
    char instance[kNameText];
    copy_text(instance, c.entries[srv].name);
    instance_died_locked(c, instance, r.ifindex);
    moved = true;
  }
  return moved;
}

}  // namespace

void browse_prune_locked(browse_cache& c) {
  const std::uint64_t now = mono_ms();
  std::uint64_t next = UINT64_MAX;
  for (int i = 0; i < c.count;) {
    const std::uint64_t expires = c.entries[i].expires_ms;
    if (expires == 0 || expires > now) {
      if (expires != 0 && expires < next) next = expires;
      ++i;
      continue;
    }
    const browse_entry& e = c.entries[i];
    const bool follows = c.store.links[i].goodbye == 0 &&
                         (e.rrtype == kTypeSrv || e.rrtype == kTypeA || e.rrtype == kTypeAaaa);
    expired_record r{e.rrtype, e.ifindex, ""};
    if (follows) copy_text(r.name, e.name);
    browse_remove_locked(c, i);  // the former last entry now stands at i
    if (follows && follow_expiry_locked(c, r)) {
      i = 0;  // what left with it moved entries: the pass starts over
      next = UINT64_MAX;
    }
  }
  if (next != UINT64_MAX) schedule_prune(c, next);
}

browse_rows browse_results_fill_locked(browse_cache& c, char* buf, std::size_t cap) {
  browse_prune_locked(c);
  browse_rows rows{0, c.count, 0};
  if (buf == nullptr || cap < 3) {
    if (buf != nullptr && cap > 0) buf[0] = '\0';
    return rows;
  }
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
  buf[out.size()] = ']';
  buf[out.size() + 1] = '\0';
  rows.length = out.size() + 1;
  return rows;
}

std::size_t browse_results_write_locked(browse_cache& c, char* buf, std::size_t cap) {
  return browse_results_fill_locked(c, buf, cap).length;
}

const char* browse_results_json_locked(browse_cache& c) {
  const browse_rows rows = render_whole(
      c.buffer, [&](char* buf, std::size_t cap) NO_THREAD_SAFETY_ANALYSIS {  // under our g_lock
        return browse_results_fill_locked(c, buf, cap);
      });
  if (rows.held < rows.total)
    store_errorf_locked("browse results hold %d of %d rows; the others did not fit the document", rows.held,
                        rows.total);
  else
    browse_warn_dropped_locked(c);
  return c.buffer.c_str();
}

void browse_warn_dropped_locked(const browse_cache& c) {
  if (c.dropped_records == 0) return;
  store_errorf_locked(
      "browse cache full: %llu services (%llu records) were dropped; raise its capacity of %d records with "
      "mdns_set_capacity or quenlith browse --cache N",
      static_cast<unsigned long long>(c.dropped_services), static_cast<unsigned long long>(c.dropped_records),
      c.store.capacity);
}

}  // namespace qmdns

namespace qmdns {

namespace {

std::size_t align_up(std::size_t n) { return (n + 63) & ~std::size_t{63}; }

std::uint32_t power_of_two_at_least(std::uint64_t n) {
  std::uint32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// The pieces of the storage, in the order they are carved.
struct storage_plan {
  std::uint32_t buckets, senders;
  std::size_t entries, links, record_buckets, set_buckets, target_buckets, sender_table, scratch, joins, join_buckets, report, resolved,
      copy, total;
};

storage_plan plan_for(std::int32_t capacity) {
  storage_plan p{};
  const auto n = static_cast<std::size_t>(capacity);
  p.buckets = power_of_two_at_least(2 * n);
  p.senders = p.buckets;
  std::size_t at = 0;
  const auto take = [&](std::size_t bytes) {
    const std::size_t here = at;
    at += align_up(bytes);
    return here;
  };
  p.entries = take(n * sizeof(browse_entry));
  p.links = take(n * sizeof(entry_links));
  p.record_buckets = take(p.buckets * sizeof(std::int32_t));
  p.set_buckets = take(p.buckets * sizeof(std::int32_t));
  p.target_buckets = take(p.buckets * sizeof(std::int32_t));
  p.sender_table = take(p.senders * sizeof(sender_slot));
  p.scratch = take(n * sizeof(std::int32_t));
  p.joins = take(n * sizeof(join_slot));
  p.join_buckets = take(p.buckets * sizeof(std::int32_t));
  p.report = take(cache_report_bytes(capacity));
  p.resolved = take(cache_report_bytes(capacity) / 2);
  p.copy = take(cache_report_bytes(capacity));
  p.total = at;
  return p;
}

}  // namespace

std::size_t cache_report_bytes(std::int32_t capacity) {
  // "[", rows, "]", NUL; at least what the status and adapter reports take.
  return std::max({2 + static_cast<std::size_t>(capacity) * kBrowseTypicalRow + 1, kStatsBuffer, kIfacesBuffer});
}

std::size_t cache_storage_bytes(std::int32_t capacity) { return plan_for(capacity).total; }

cache_storage cache_storage_carve(void* block, std::int32_t capacity, std::int32_t services) {
  const storage_plan p = plan_for(capacity);
  char* base = static_cast<char*>(block);
  cache_storage s;
  s.entries = reinterpret_cast<browse_entry*>(base + p.entries);
  s.links = reinterpret_cast<entry_links*>(base + p.links);
  s.record_buckets = reinterpret_cast<std::int32_t*>(base + p.record_buckets);
  s.set_buckets = reinterpret_cast<std::int32_t*>(base + p.set_buckets);
  s.target_buckets = reinterpret_cast<std::int32_t*>(base + p.target_buckets);
  s.senders = reinterpret_cast<sender_slot*>(base + p.sender_table);
  s.scratch = reinterpret_cast<std::int32_t*>(base + p.scratch);
  s.joins = reinterpret_cast<join_slot*>(base + p.joins);
  s.join_buckets = reinterpret_cast<std::int32_t*>(base + p.join_buckets);
  s.report = base + p.report;
  s.report_bytes = cache_report_bytes(capacity);
  s.resolved = base + p.resolved;
  s.resolved_bytes = cache_report_bytes(capacity) / 2;
  s.copy = base + p.copy;
  s.copy_bytes = cache_report_bytes(capacity);
  s.bucket_mask = p.buckets - 1;
  s.sender_mask = p.senders - 1;
  s.capacity = capacity;
  s.services = services;
  return s;
}

}  // namespace qmdns
