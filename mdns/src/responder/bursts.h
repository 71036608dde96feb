// SPDX-License-Identifier: MIT
// Announcements (RFC 6762, section 8.3), goodbyes (section 10.1) and the
// multicast sends that carry them and the replies to queries. A burst sends
// its first copy at once, from whichever thread asks for it (a send never
// blocks), and its later copies from timed jobs of the loop: nobody waits
// for the pauses between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/core.h"
#include "loop/loop.h"
#include "net/links.h"
#include "net/socket.h"
#include "records/rate_limit.h"
#include "records/records.h"
#include "responder/host.h"
#include "responder/registry.h"

namespace qmdns {

// An announcement goes out this many times, this far apart.
inline constexpr int kAnnounceCopies = 3;
inline constexpr std::uint32_t kAnnouncePauseMs = 100;
// A goodbye goes out this many times, this far apart.
inline constexpr int kGoodbyeCopies = 2;
inline constexpr std::uint32_t kGoodbyePauseMs = 250;

// The largest record set, in bytes: per service its enumeration PTR, PTR,
// SRV and TXT with the longest names ("%.63s.local" and "%.63s.%.63s.local"
// take 71 and 135 bytes in wire form, the host name 71) and 1023 bytes of
// TXT, the host's A and AAAA records, and a header per message.
inline constexpr std::size_t kLongestType = 71, kLongestInstance = 135, kLongestHost = 71, kRecordFixed = 10;
inline constexpr std::size_t kLongestService =
    (30 + kRecordFixed + kLongestType) + (kLongestType + kRecordFixed + kLongestInstance) +
    (kLongestInstance + kRecordFixed + 6 + kLongestHost) + (kLongestInstance + kRecordFixed + kMaxTxtLen);
inline constexpr int kMaxSetMessages = kMaxServices + 1;  // each holds a service, the first may hold the host alone
inline constexpr std::size_t kRecordSetBytes = kMaxSetMessages * kHeaderSize + (kLongestHost + kRecordFixed + 4) +
                                               (kLongestHost + kRecordFixed + 16) + kMaxServices * kLongestService;

// Bursts whose later copies are still to go: their messages, one after the
// other, each with its length (two bytes) and the set of links it goes to
// (eight) before it. A message that is the same on several links (all but
// the address records are) is stored once.
inline constexpr int kMaxBursts = 16;
inline constexpr std::size_t kStoredHead = 2 + sizeof(link_set);
inline constexpr std::size_t kBurstBytes = 2 * (kRecordSetBytes + kStoredHead * kMaxSetMessages);

// What an announcement carries: the whole record set (the host's records
// and every service), or the records of some services alone, by index: a
// new or rewritten service is announced by itself, and what stands in the
// caches already is not sent again.
struct announce_scope {
  bool whole = true;
  std::uint64_t services = 0;

  static announce_scope of_service(int index) { return {false, std::uint64_t{1} << index}; }
  void add(const announce_scope& o) {
    whole = whole || o.whole;
    services |= o.services;
  }
  // The service at index leaves the table; those after it move down one place.
  void erase(int index) {
    const std::uint64_t below = (std::uint64_t{1} << index) - 1;
    services = (services & below) | ((services >> 1) & ~below);
  }
};

struct pending_burst {
  std::uint64_t id;     // the owner of its job; 0: the slot is free
  std::uint32_t begin;  // its messages in burst_state::bytes
  std::uint32_t end;
  int remaining;        // copies still to go
};

struct burst_state {
  std::uint8_t bytes[kBurstBytes] GUARDED_BY(g_lock);
  std::uint32_t used GUARDED_BY(g_lock) = 0;
  pending_burst pending[kMaxBursts] GUARDED_BY(g_lock) = {};
  std::uint64_t next_id GUARDED_BY(g_lock) = 0;
  // The links the announcement under way goes to, and its copies still to go.
  link_set announce_links GUARDED_BY(g_lock) = 0;
  int announce_left GUARDED_BY(g_lock) = 0;
  announce_scope announce_what GUARDED_BY(g_lock);
  // What it works with, wired once by the context.
  socket_set* sockets = nullptr;
  host_state* host = nullptr;
  registry* services = nullptr;
  link_table* links = nullptr;
  scheduler* loop = nullptr;
  const bool* host_probing = nullptr;  // the host's name is not ours yet
};

// Every link the responder has claimed its names on: those that are not fresh.
link_set claimed_links_locked(const burst_state& b) REQUIRES(g_lock);

// One copy of msg to the groups on one link: to 224.0.0.251 out of its
// interface and to ff02::fb in its scope, each when the responder's socket
// of that family is in the group there, on the responder's port; never
// blocks. g_lock held.
void send_multicast_locked(burst_state& b, const link_state& l, const std::uint8_t* msg, std::size_t len)
    REQUIRES(g_lock);
// The same on each live link of set.
void send_on_links_locked(burst_state& b, link_set set, const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock);

// The messages of a record set as the writer cuts it (records.h), written
// into the burst store with the links each goes to; false when it is full
// (then only the first copy goes). Used by the goodbyes and by a burst of
// one message.
class burst_builder {
 public:
  explicit burst_builder(burst_state& b) REQUIRES(g_lock);
  // Appends one message for the links of set, or adds them to the same
  // message stored already; false when the store is full.
  bool add(const std::uint8_t* msg, std::size_t len, link_set set) REQUIRES(g_lock);
  // Appends every message of writer, for the links of set.
  void add_all(record_set_writer& writer, link_set set) REQUIRES(g_lock);
  // Sends the first copy now (after delay_ms, when it is not 0: from a job)
  // and leaves copies - 1 more, pause_ms apart, to jobs; the store keeps the
  // bytes until the last has gone. Nothing when no message was added.
  void send_locked(int copies, std::uint32_t pause_ms, std::uint64_t delay_ms = 0) REQUIRES(g_lock);

 private:
  burst_state& b_;
  std::uint32_t begin_;
  bool full_ = false;
};

// A goodbye (every TTL 0) for the host's records (with include_host) and
// those of the services, on every link, each link's with the identity
// published there now, twice 250 ms apart, the first at once. g_lock held.
void goodbye_set_locked(burst_state& b, std::span<const service_entry> services, bool include_host) REQUIRES(g_lock);
// The same on one link, once (it is going: no second copy can follow).
void goodbye_link_locked(burst_state& b, link_state& l, std::span<const service_entry> services) REQUIRES(g_lock);
// The same for one message already built (the same on every link), twice
// 250 ms apart.
void goodbye_message_locked(burst_state& b, const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock);

// One copy of the announcement of what, every message of it, on each
// claimed link of set with that link's identity; the records count as
// multicast now for the once-a-second rule of that link. g_lock held.
void announce_copy_locked(burst_state& b, link_set set, const announce_scope& what) REQUIRES(g_lock);
// The records of what (by default the host's and every service's), three
// times 100 ms apart, on the links of set, each copy made from what is
// published when it goes out, as messages of whole services (records.h):
// the first now, or after delay_ms from a job. A newer announcement takes
// the place of one still under way, for the links and records of both.
// g_lock held.
void announce_locked(burst_state& b, link_set set, std::uint64_t delay_ms = 0, announce_scope what = {})
    REQUIRES(g_lock);
// The responder stops: the goodbyes of everything published, twice 250 ms
// apart, with every copy still to go of the pending bursts in the first; the
// caller's thread waits out the pause (the one wait of the library: the
// socket closes after the second copy). Takes g_lock, not held in the pause.
void send_final_goodbyes(burst_state& b) EXCLUDES(g_lock);
// Forgets the copies still waiting as jobs, announcements included. g_lock held.
void bursts_cancel_pending_locked(burst_state& b) REQUIRES(g_lock);
// A link is dropped: nothing still to go is sent to its slot.
void bursts_forget_link_locked(burst_state& b, int slot) REQUIRES(g_lock);
// Whether an announcement's later copies are still to go.
bool announcement_pending(burst_state& b);

}  // namespace qmdns
