// The browser: browse control, the seed query, and the browse cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core.h"
#include "json.h"

namespace qmdns {

// All of these expect g_lock held.
// Stores one record heard from `from`, or withdraws it (ttl 0). A record is
// its name, type and data: one with other data joins the set of its name and
// type, and one with cache_flush replaces the members of the set heard more
// than a second before it (RFC 6762, section 10.2); a goodbye withdraws only
// the member with its data. The one place where entries are added or
// refreshed; a full cache, or a sender holding kMaxBrowsePerSender entries,
// makes room through browse_remove_locked.
void browse_upsert(const char* name, std::uint16_t rrtype, const char* ip, std::int32_t port, const char* target,
                   const char* txt, const char* from, std::uint32_t ttl, bool cache_flush = false) REQUIRES(g_lock);
// The one place where entries leave the cache.
void browse_remove_locked(int index) REQUIRES(g_lock);
// Removes the expired entries and schedules the next prune at the next expiry.
void browse_prune_locked() REQUIRES(g_lock);
// The browser asked the link for the set of name and type (kTypeAny: every
// type) at now. Members asked about that answer, or are rightly left out of
// the answers as known answers, are the last a full cache gives up; members
// that were due to answer and did not are the first.
void browse_asked_locked(const char* name, std::uint16_t rrtype, std::uint64_t now) REQUIRES(g_lock);
// Forgets every question asked (the cache was cleared).
void browse_forget_asked_locked() REQUIRES(g_lock);

// How many rows a results document holds, of how many live entries, and its length.
struct browse_rows {
  int held;
  int total;
  std::size_t length;
};
// Prunes and writes the results document into buf (cap bytes, at least 3):
// whole rows only, those that fit. browse_results_write_locked (reports.h)
// is the same, returning the length.
browse_rows browse_results_fill_locked(char* buf, std::size_t cap) REQUIRES(g_lock);
// The document in g_browse_buffer; when rows were left out, a warning saying
// how many of how many it holds is stored in g_last_error.
const char* browse_results_json_locked() REQUIRES(g_lock);
// One row of the browse results, with a leading comma when separator is set.
bool browse_write_row(json_out& row, const browse_entry& e, std::uint64_t now, bool separator);

// Sends one service-enumeration query; called without g_lock.
void browse_send_seed();
// Multicasts one query as the seed goes: through the running responder's
// socket, else the browser's own; false when neither is open. Takes g_lock.
bool browse_send_query(const std::uint8_t* msg, std::size_t len);
// The same with g_lock held.
bool browse_send_query_locked(const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock);
// Writes the 46-byte seed query into buf (at least 256 bytes); returns its length.
std::size_t browse_build_seed(std::uint8_t* buf, std::size_t cap);

// The responder's start and stop hand browsing between the sockets; all
// three run under g_lifecycle_lock with the loop halted.
// Takes the own socket out of browsing (the responder's sockets serve it
// from now on) and returns it for the caller to close, or -1 when there is none.
int browse_yield_own_socket_locked() REQUIRES(g_lock);
// Puts back a socket that browse_yield_own_socket_locked gave (a start that failed).
void browse_restore_own_socket_locked(int fd) REQUIRES(g_lock);
// Gives browsing that shared the stopped responder's sockets an own socket;
// takes g_lock. When none can be opened, browsing ends with the error stored.
void browse_after_responder_stopped();

}  // namespace qmdns
