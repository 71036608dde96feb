// SPDX-License-Identifier: MIT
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

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "base/core.h"
#include "base/thread_safety.h"
#include "browser/browse_cache.h"
#include "loop/loop.h"
#include "net/links.h"
#include "records/heard.h"
#include "wire/codec.h"
#include "wire/names.h"
#include "wire/wire.h"

namespace qmdns {

// Room to follow every record of a full cache and what its records lack,
// unless the application chooses otherwise.
inline constexpr int kMaxQuestions = 2 * kMaxBrowse;
// A name that can be asked at all is at most 255 bytes on the wire (RFC
// 1035, section 3.1), so at most 253 characters as text.
inline constexpr std::size_t kQuestionName = 254;

struct question_slot {
  char name[kQuestionName];
  std::uint16_t type;
  std::uint8_t wants;         // 0: a free slot
  std::uint32_t gap_ms;       // after the next discovery ask; 0 before the first
  std::uint64_t ask_ms;       // next discovery or on-demand ask
  std::uint64_t refresh_ms;   // next look at the lifetimes of its records
  std::uint64_t sent_ms;      // last ask; 0 never
  std::uint64_t refreshed_ms; // last ask made for a refresh
};

struct querier_counts {
  std::uint64_t messages;       // query messages sent
  std::uint64_t questions;      // questions in them
  std::uint64_t known_answers;  // known-answer records in them
  int in_table;                 // names and types being followed now
};

// Where a finished query message goes: the link of that slot (-1: every
// link) through the browse socket in the library, a collector in tests.
// Called with g_lock held; false when it had nowhere to send.
using query_sink = bool (*)(void* self, int link, const std::uint8_t* msg, std::size_t len);

// A message that fits one Ethernet frame (RFC 6762, section 17).
inline constexpr std::size_t kQueryCap = 1440;

// A query message, with names compressed against those already in it
// (RFC 1035, section 4.1.4; RFC 6762, section 18.14 for RDATA).
class query_writer {
 public:
  void begin() {
    w_ = wire_writer(buf_);
    w_.compress(names_);
    w_.header(0, 0);
    qd_ = an_ = 0;
    truncated_ = false;
  }
  bool empty() const { return qd_ == 0 && an_ == 0; }
  std::uint16_t questions() const { return qd_; }
  std::uint16_t answers() const { return an_; }

  bool question(const char* name, std::uint16_t type, bool unicast) {
    wire_name n;
    if (!escaped_wire_name(name, &n)) return false;
    const wire_writer::mark m = w_.here();
    w_.name(n);
    w_.u16(type);
    w_.u16(unicast ? kClassQu : kClassIn);
    if (!w_.ok()) {
      w_.rewind(m);
      return false;
    }
    ++qd_;
    return true;
  }

  // One known answer with ttl seconds left; false when it does not fit.
  // Types whose data the cache cannot give back exactly are not written;
  // neither is a record whose name or target is no DNS name (over 255 bytes
  // in wire form): that one is passed over, and counts as done.
  bool known_answer(const browse_entry& e, std::uint32_t ttl) {
    wire_name owner, target;
    const bool named = e.rrtype == kTypePtr || e.rrtype == kTypeSrv;
    if (!escaped_wire_name(e.name, &owner) || (named && !escaped_wire_name(e.target, &target))) return true;
    const wire_writer::mark m = w_.here();
    w_.rr_head(owner, e.rrtype, kClassIn, ttl);
    const std::size_t rdata = w_.rdata_begin();
    switch (e.rrtype) {
      case kTypePtr:
        w_.name(target);
        break;
      case kTypeSrv:  // priority and weight are not kept; 0 is what publishers use
        w_.u16(0);
        w_.u16(0);
        w_.u16(static_cast<std::uint16_t>(e.port));
        w_.name(target);
        break;
      case kTypeA:
        address_out(AF_INET, e.ip, 4);
        break;
      case kTypeAaaa:
        address_out(AF_INET6, e.ip, 16);
        break;
      default:
        w_.fail();
        break;
    }
    w_.rdata_end(rdata);
    if (!w_.ok()) {
      w_.rewind(m);
      return false;
    }
    ++an_;
    return true;
  }
  static bool writes_known_answer(std::uint16_t type) {
    return type == kTypePtr || type == kTypeSrv || type == kTypeA || type == kTypeAaaa;
  }

  // RFC 6762, section 7.2: more known answers follow in another message.
  void set_truncated() { truncated_ = true; }

  const std::uint8_t* finish(std::size_t* len) {
    w_.set_u16(2, truncated_ ? kFlagTruncated : 0);
    w_.set_u16(kQdcountOffset, qd_);
    w_.set_u16(kAncountOffset, an_);
    *len = w_.size();
    return buf_;
  }

 private:
  static constexpr std::uint16_t kClassQu = 0x8001;  // IN with the unicast-response bit
  static constexpr std::uint16_t kFlagTruncated = 0x0200;
  void address_out(int family, const char* text, std::size_t n) {
    std::uint8_t bytes[16];
    if (inet_pton(family, text, bytes) != 1)
      w_.fail();
    else
      w_.bytes({bytes, n});
  }

  std::uint8_t buf_[kQueryCap];
  wire_writer w_{buf_};
  name_table names_;
  std::uint16_t qd_ = 0, an_ = 0;
  bool truncated_ = false;
};

struct querier {
  // Whether it follows what the cache learns: while browsing.
  bool active GUARDED_BY(g_lock) = false;
  // The table: `capacity` slots of the context's allocation.
  question_slot* questions GUARDED_BY(g_lock) = nullptr;
  int capacity GUARDED_BY(g_lock) = 0;
  int slots_used GUARDED_BY(g_lock) = 0;  // slots at and past this are free
  querier_counts counts GUARDED_BY(g_lock) = {};
  std::uint64_t window_ms GUARDED_BY(g_lock) = 0;  // start of the current second of sends
  int window_messages GUARDED_BY(g_lock) = 0;
  std::uint64_t jitter_state GUARDED_BY(g_lock) = 0;
  std::uint64_t last_sweep_ms GUARDED_BY(g_lock) = 0;
  query_writer writer GUARDED_BY(g_lock);
  int* chosen GUARDED_BY(g_lock) = nullptr;    // `capacity`: the questions of one send
  bool* refresh GUARDED_BY(g_lock) = nullptr;  // ... and which of them are refreshes
  // What it works with, wired once by the context: the cache it reads, the
  // links it asks on, the loop that runs its job, and where its messages go.
  browse_cache* cache = nullptr;
  const link_table* links = nullptr;
  scheduler* loop = nullptr;
  query_sink sink = nullptr;
  void* sink_self = nullptr;
  // Whether a name is one our own responder publishes (its host name, an
  // instance of its services): never asked of the link. g_lock held.
  bool (*owned)(void* self, const char* name) = nullptr;
  void* owned_self = nullptr;
};

// The cache calls this for every record it stores or refreshes while
// browsing, so that what is missing is asked for and what is there is asked
// again before it expires.
void browse_learned_locked(querier& q, const browse_entry& e) REQUIRES(g_lock);

// Asks one name and type once, in the next message (within a few
// milliseconds); false when browsing is off or the table is full.
bool querier_ask_locked(querier& q, const char* name, std::uint16_t rrtype) REQUIRES(g_lock);

// Another host's query heard on the link of ifindex (RFC 6762, 7.3): a
// plain question of ours that is due, with no known answer in that query
// that we would not list as well, counts as asked now.
void querier_heard_query_locked(querier& q, const message_view& query, std::uint32_t ifindex) REQUIRES(g_lock);

// A link came: every question still asked for discovery goes out again
// soon, and its repeats start over from a second apart.
void querier_ask_again_locked(querier& q) REQUIRES(g_lock);

// Browsing begins: what the cache holds already is learnt as if just heard.
void querier_start_locked(querier& q) REQUIRES(g_lock);
// Browsing ends: the table empties and its job is cancelled.
void querier_stop_locked(querier& q) REQUIRES(g_lock);

// Sends the questions due at now through sink and plans the next run;
// returns the messages sent. A question goes to every link, each link's
// copy with the known answers heard there (RFC 6762, 7.1); with no live link
// known, one copy with every known answer goes to all of them (slot -1). The
// job calls it with mono_ms() and the querier's own sink; tests call it
// directly.
int querier_send_due_locked(querier& q, std::uint64_t now, query_sink sink, void* sink_self) REQUIRES(g_lock);

querier_counts querier_counts_locked(const querier& q) REQUIRES(g_lock);

// The room of a table of n questions, and its wiring into such room
// (zeroed; aligned for any type). The table is emptied.
std::size_t querier_storage_bytes(int n);
void querier_use_locked(querier& q, void* room, int n) REQUIRES(g_lock);

}  // namespace qmdns
