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
// other, each with a two-byte length before it.
inline constexpr int kMaxBursts = 16;
inline constexpr std::size_t kBurstBytes = 2 * (kRecordSetBytes + 2 * kMaxSetMessages);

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
  // What it works with, wired once by the context.
  socket_set* sockets = nullptr;
  host_state* host = nullptr;
  registry* services = nullptr;
  multicast_times* multicast = nullptr;
  scheduler* loop = nullptr;
  const bool* host_probing = nullptr;  // the host's name is not ours yet
};

// One copy of msg to 224.0.0.251 (when the IPv4 socket is open) and to
// ff02::fb (when the IPv6 socket is open and an IPv6 address is published),
// on the responder's port; never blocks. g_lock held.
void send_multicast_locked(burst_state& b, const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock);

// The messages of a record set as the writer cuts it (records.h), written
// into the burst store; false when it is full (then only the first copy
// goes). Used by the goodbyes and by a burst of one message.
class burst_builder {
 public:
  explicit burst_builder(burst_state& b) REQUIRES(g_lock);
  // Appends one message; false when the store is full.
  bool add(const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock);
  // Appends every message of set.
  void add_all(record_set_writer& set) REQUIRES(g_lock);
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
// those of the services, twice 250 ms apart, the first at once. g_lock held.
void goodbye_set_locked(burst_state& b, const host_identity& host, std::span<const service_entry> services,
                        bool include_host) REQUIRES(g_lock);
// The same for one message already built, twice 250 ms apart.
void goodbye_message_locked(burst_state& b, const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock);

// One copy of the announcement, every message of it; the records count as
// multicast now for the once-a-second rule of replies. g_lock held.
void announce_copy_locked(burst_state& b) REQUIRES(g_lock);
// The host's records and every service, three times 100 ms apart, each copy
// made from what is published when it goes out, as messages of whole
// services (records.h): the first now, or after delay_ms from a job. A newer
// announcement takes the place of one still under way. g_lock held.
void announce_locked(burst_state& b, std::uint64_t delay_ms = 0) REQUIRES(g_lock);
// The responder stops: the goodbyes of everything published, twice 250 ms
// apart, with every copy still to go of the pending bursts in the first; the
// caller's thread waits out the pause (the one wait of the library: the
// socket closes after the second copy). Takes g_lock, not held in the pause.
void send_final_goodbyes(burst_state& b) EXCLUDES(g_lock);
// Forgets the copies still waiting as jobs, announcements included. g_lock held.
void bursts_cancel_pending_locked(burst_state& b) REQUIRES(g_lock);
// Whether an announcement's later copies are still to go.
bool announcement_pending(burst_state& b);

}  // namespace qmdns
