// Active discovery while browsing (RFC 6762, section 5.2; RFC 6763): the
// questions the browser asks about what it has learnt, kept in a fixed table
// and sent by one timed job.
//   - every service type heard in an enumeration answer: PTR, continuously;
//   - every instance without SRV or TXT: the missing ones;
//   - every SRV target without an address: A and AAAA;
//   - every cached record: again at 80, 85, 90 and 95 % of its lifetime.
// Repeats of one name and type wait 1 s, then twice as long each time, up to
// an hour, and never come less than a second apart; the questions due
// together go out in as few messages as fit, with their known answers
// (section 7.1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/core.h"
#include "base/thread_safety.h"

namespace qmdns {

// The cache calls this for every record it stores or refreshes while
// browsing, so that what is missing is asked for and what is there is asked
// again before it expires.
void browse_learned_locked(const browse_entry& e) REQUIRES(g_lock);

// Asks one name and type once, in the next message (within a few
// milliseconds); false when browsing is off or the table is full.
bool querier_ask_locked(const char* name, std::uint16_t rrtype) REQUIRES(g_lock);

// Browsing begins: what the cache holds already is learnt as if just heard.
void querier_start_locked() REQUIRES(g_lock);
// Browsing ends: the table empties and its job is cancelled.
void querier_stop_locked() REQUIRES(g_lock);

// Where a finished query message goes: the browse socket in the library,
// a collector in tests. Called with g_lock held; false when it had nowhere to send.
using query_sink = bool (*)(const std::uint8_t* msg, std::size_t len);
// Sends the questions due at now and plans the next run; returns the
// messages sent. The job calls it with mono_ms(); tests call it directly.
int querier_send_due_locked(std::uint64_t now, query_sink sink) REQUIRES(g_lock);

struct querier_counts {
  std::uint64_t messages;       // query messages sent
  std::uint64_t questions;      // questions in them
  std::uint64_t known_answers;  // known-answer records in them
  int in_table;                 // names and types being followed now
};
querier_counts querier_counts_locked() REQUIRES(g_lock);

}  // namespace qmdns
