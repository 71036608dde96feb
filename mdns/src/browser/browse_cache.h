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

namespace qmdns {

// The questions the browser asked lately, by set: a record that arrives for
// one of them was asked for, even when its entry is new.
struct asked_set {
  std::uint64_t name_hash;  // of the name in lower case
  std::uint16_t rrtype;
  std::uint64_t asked_ms;
};
inline constexpr int kAskedSets = 64;

struct browse_cache {
  browse_entry entries[kMaxBrowse] GUARDED_BY(g_lock) = {};
  std::int32_t count GUARDED_BY(g_lock) = 0;
  asked_set asked[kAskedSets] GUARDED_BY(g_lock) = {};
  int asked_next GUARDED_BY(g_lock) = 0;
  char buffer[kBrowseBuffer] GUARDED_BY(g_lock) = "";  // what mdns_browse_results() returns
  // What it works with, wired once by the context: the events it raises and
  // the loop that runs its expiry.
  event_queue* events = nullptr;
  scheduler* loop = nullptr;
};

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
// link. The one place where entries are added or refreshed; a full cache, or
// a sender holding kMaxBrowsePerSender entries, makes room through
// browse_remove_locked. Returns the entry stored or refreshed, or null (a
// goodbye, a record without a name).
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
};
// Prunes and writes the results document into buf (cap bytes, at least 3):
// whole rows only, those that fit.
browse_rows browse_results_fill_locked(browse_cache& c, char* buf, std::size_t cap) REQUIRES(g_lock);
// The same, returning the length.
std::size_t browse_results_write_locked(browse_cache& c, char* buf, std::size_t cap) REQUIRES(g_lock);
// The document in the cache's buffer; when rows were left out, a warning
// saying how many of how many it holds is stored in g_last_error.
const char* browse_results_json_locked(browse_cache& c) REQUIRES(g_lock);

}  // namespace qmdns
