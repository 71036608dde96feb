// SPDX-License-Identifier: MIT
// The browse cache: the records heard from other hosts, kept as record sets
// with their expiry, and the browse results document.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/core.h"
#include "events/events.h"
#include "loop/loop.h"
#include "records/heard.h"
#include "wire/json.h"
#include "wire/report_buffer.h"

namespace qmdns {

// The questions the browser asked lately, by set: a record that arrives for
// one of them was asked for, even when its entry is new.
struct asked_set {
  std::uint64_t name_hash;  // of the name in lower case
  std::uint16_t rrtype;
  std::uint64_t asked_ms;
};
inline constexpr int kAskedSets = 64;

// Where an entry stands in the cache's two indexes: its record (name, type,
// link and data) and its set (name and type, on any link). Chains are doubly
// linked so that an entry leaves or moves in constant time.
// SRV records are also chained by their target, so that a host's addresses
// find the instances on it.
struct entry_links {
  std::uint64_t record_hash;
  std::uint64_t set_hash;
  std::uint64_t target_hash;
  std::int32_t record_prev, record_next;
  std::int32_t set_prev, set_next;
  std::int32_t target_prev, target_next;
  std::uint8_t goodbye;  // its owner said goodbye: it leaves within a second
};

// The resolved report's join of one instance on one link: its name as the
// cache holds it and its rows (-1 where none was heard).
struct join_slot {
  const char* name;
  std::uint32_t ifindex;
  std::int32_t ptr, srv, txt;
};

// How many entries one sender holds now, by its address text.
struct sender_slot {
  std::uint64_t hash;
  std::int32_t held;  // 0: a free slot
  char from[kLabelText];
};

// The cache's storage, carved from the context's one allocation: `capacity`
// entries, their links, two bucket arrays and the sender table, each a power
// of two at least twice the entries, so chains stay short at any size.
struct cache_storage {
  browse_entry* entries = nullptr;
  entry_links* links = nullptr;
  std::int32_t* record_buckets = nullptr;
  std::int32_t* set_buckets = nullptr;
  std::int32_t* target_buckets = nullptr;
  sender_slot* senders = nullptr;
  std::int32_t* scratch = nullptr;     // `capacity` indexes, for work on many entries at once
  join_slot* joins = nullptr;          // `capacity` instances, for the resolved report
  std::int32_t* join_buckets = nullptr;  // as many as the entries' buckets
  // The first room of the reports: the results document, the resolved
  // report, and the scratch the _copy forms render into.
  char* report = nullptr;
  std::size_t report_bytes = 0;
  char* resolved = nullptr;
  std::size_t resolved_bytes = 0;
  char* copy = nullptr;
  std::size_t copy_bytes = 0;
  std::uint32_t bucket_mask = 0;  // buckets - 1
  std::uint32_t sender_mask = 0;  // sender slots - 1
  std::int32_t capacity = 0;
  std::int32_t services = 0;  // instances (PTR rows of a service type) at most
};
// The bytes cache_storage needs for that many entries, and its wiring into a
// block of them (zeroed, aligned for any type).
std::size_t cache_storage_bytes(std::int32_t capacity);
// The first room of a report of a full cache of typical rows.
std::size_t cache_report_bytes(std::int32_t capacity);
cache_storage cache_storage_carve(void* block, std::int32_t capacity, std::int32_t services);

struct browse_cache {
  browse_entry* entries GUARDED_BY(g_lock) = nullptr;
  std::int32_t count GUARDED_BY(g_lock) = 0;
  cache_storage store GUARDED_BY(g_lock);
  std::int32_t instances GUARDED_BY(g_lock) = 0;  // PTR rows that point at an instance
  // What a full cache could not take, since the last clear: new records, and
  // of them the PTR records of new instances (services).
  std::uint64_t dropped_records GUARDED_BY(g_lock) = 0;
  std::uint64_t dropped_services GUARDED_BY(g_lock) = 0;
  asked_set asked[kAskedSets] GUARDED_BY(g_lock) = {};
  int asked_next GUARDED_BY(g_lock) = 0;
  // What mdns_browse_results() returns: grown to the document's length.
  report_buffer buffer GUARDED_BY(g_lock);
  // What it works with, wired once by the context: the events it raises and
  // the loop that runs its expiry.
  event_queue* events = nullptr;
  scheduler* loop = nullptr;
};

// Gives the cache its storage (emptied); what it held is forgotten.
void browse_cache_use_locked(browse_cache& c, const cache_storage& s) REQUIRES(g_lock);

// The members of the set of name and type on every link, in constant time
// whatever the size of the cache: fn(index) for each, until it returns false.
template <class Fn>
void browse_each_in_set(const browse_cache& c, const char* name, std::uint16_t rrtype, Fn fn) REQUIRES(g_lock);
// The first member of that set, -1 for none.
int browse_find_set_locked(const browse_cache& c, const char* name, std::uint16_t rrtype) REQUIRES(g_lock);

// How much of the cache one sender may hold: a share on the link, so that
// one host cannot crowd out the others; the whole of it for a DNS server the
// application named, which answers for a whole zone.
enum class sender_limit : bool { share, whole };

// All of these expect g_lock held.
// Stores one record heard from `from` on a link, or withdraws it (ttl 0). A
// record is its name, type and data on one link: one with other data joins
// the set of its name and type there, and one with cache_flush replaces the
// members of that link's set heard more than a second before it (RFC 6762,
// section 10.2); a goodbye withdraws only the member with its data on that
// link, one second later (section 10.1), unless the record is heard again
// first. The one place where entries are added or refreshed. A sender
// holding half the cache gives up one of its own entries; a full cache gives
// up one whose owner did not answer, or one nobody asked about, and keeps
// every entry that answers: the new record is then dropped and counted
// (browse_warn_dropped_locked). Returns the entry stored or refreshed, or
// null (a goodbye, a record without a name, a record dropped).
// TXT RDATA longer than kMaxTxtLen keeps its whole strings that fit.
const browse_entry* browse_upsert(browse_cache& c, const char* name, std::uint16_t rrtype, const char* ip,
                                  std::int32_t port, const char* target, txt_bytes txt, const char* from,
                                  std::uint32_t ttl, bool cache_flush = false, const heard_on& on = {},
                                  sender_limit limit = sender_limit::share) REQUIRES(g_lock);
// The one place where entries leave the cache.
void browse_remove_locked(browse_cache& c, int index) REQUIRES(g_lock);
// Empties the cache and forgets every question asked.
void browse_clear_locked(browse_cache& c) REQUIRES(g_lock);
// Removes the expired entries and schedules the next prune at the next expiry.
void browse_prune_locked(browse_cache& c) REQUIRES(g_lock);
// The browser asked the link for the set of name and type (kTypeAny: every
// type) at now. Members asked about that answer, or are rightly left out of
// the answers as known answers, are the last a full cache gives up; members
// that were due to answer and did not are the first.
void browse_asked_locked(browse_cache& c, const char* name, std::uint16_t rrtype, std::uint64_t now) REQUIRES(g_lock);
// Forgets every question asked (the cache was cleared).
void browse_forget_asked_locked(browse_cache& c) REQUIRES(g_lock);

// How many rows a results document holds, of how many live entries, and its length.
struct browse_rows {
  int held;
  int total;
  std::size_t length;
  bool whole() const { return held == total; }
};
// Prunes and writes the results document into buf (cap bytes, at least 3):
// whole rows only, those that fit.
browse_rows browse_results_fill_locked(browse_cache& c, char* buf, std::size_t cap) REQUIRES(g_lock);
// The same, returning the length.
std::size_t browse_results_write_locked(browse_cache& c, char* buf, std::size_t cap) REQUIRES(g_lock);
// The document in the cache's buffer, grown to hold every row; only when the
// heap has no room for it are rows left out, and a warning saying how many
// of how many it holds is stored in g_last_error.
const char* browse_results_json_locked(browse_cache& c) REQUIRES(g_lock);
// Stores in g_last_error how many records and services a full cache could
// not take, and how to raise its capacity; nothing when none was dropped.
void browse_warn_dropped_locked(const browse_cache& c) REQUIRES(g_lock);

// ---- inline ---------------------------------------------------------------------

std::uint64_t browse_set_hash(const char* name, std::uint16_t rrtype);
bool browse_same_name(const char* field, const char* text);

template <class Fn>
void browse_each_in_set(const browse_cache& c, const char* name, std::uint16_t rrtype, Fn fn) {
  if (c.store.set_buckets == nullptr || name == nullptr) return;
  const std::uint64_t h = browse_set_hash(name, rrtype);
  for (std::int32_t i = c.store.set_buckets[h & c.store.bucket_mask] - 1; i >= 0;) {
    const std::int32_t next = c.store.links[i].set_next - 1;
    if (c.store.links[i].set_hash == h && c.entries[i].rrtype == rrtype && browse_same_name(c.entries[i].name, name))
      if (!fn(static_cast<int>(i))) return;
    i = next;
  }
}

}  // namespace qmdns
