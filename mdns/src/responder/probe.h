// Claiming unique names (RFC 6762, sections 8 and 9): probing the host name
// and the service instance names before they are announced, the tie-break
// between simultaneous probes, and the handling of other hosts' claims on
// names we hold, with the rename back-off.
#pragma once

#include <cstdint>
#include <span>

#include "base/core.h"
#include "base/thread_safety.h"
#include "wire/wire.h"

namespace qmdns {

// ---- the tie-break (RFC 6762, 8.2), pure ------------------------------------------------
// One record as the tie-break sees it: class without the cache-flush bit,
// type, and the raw RDATA with any name in it written out uncompressed.
struct rr_bytes {
  std::uint16_t rclass;
  std::uint16_t type;
  const std::uint8_t* data;
  std::uint16_t len;
};
// Negative when a sorts before b, 0 when equal, positive after: class, then
// type, then RDATA byte by byte (a prefix sorts first).
int compare_rr(const rr_bytes& a, const rr_bytes& b);
// Sorts both sets in place and compares them pairwise; the set that runs
// out first is earlier. Positive when ours is lexicographically later (we
// win), negative when theirs is, 0 when the sets are identical.
int compare_record_sets(std::span<rr_bytes> ours, std::span<rr_bytes> theirs);

// A name of a message written out uncompressed, as wire_name holds ours.
struct expanded_name {
  std::uint8_t bytes[kWireName];
  std::uint16_t len;  // 0 when the name could not be read
};
bool expand_owner(const message_view& msg, std::size_t offset, expanded_name* out);
// The same labels, ASCII letters compared without case.
bool same_wire_name(const expanded_name& a, const wire_name& b);

// The next instance name after a conflict: "Name" becomes "Name (2)",
// "Name (2)" becomes "Name (3)"; the base is cut (on a UTF-8 character
// boundary) so the result stays within 63 bytes. Pure.
void next_instance_name(const char* name, char (&out)[kLabelText]);

// ---- probing --------------------------------------------------------------------------
// Puts the host name / every name / one service's instance name under
// probing, when the responder runs; the announcement follows the probes.
// Without a running responder they do nothing. g_lock held.
void probe_host_locked() REQUIRES(g_lock);
void probe_all_locked() REQUIRES(g_lock);
void probe_service_locked(int index) REQUIRES(g_lock);
// Forgets the probes, the announcements still to come and the conflicts
// counted for the back-off (the responder stops).
void probe_cancel_locked() REQUIRES(g_lock);
// Whether the host name is still being probed: not answered, not announced.
bool probe_host_pending_locked() REQUIRES(g_lock);
// Whether some name is still being probed; its success announces everything.
bool probe_round_active_locked() REQUIRES(g_lock);
// Whether every name is held and its announcement is out: no probe round,
// no copy of the announcement still to go.
bool probe_settled_locked() REQUIRES(g_lock);

// Publishes changed data under names already held: announced at once, unless
// a probe round is under way, whose end announces everything anyway. Takes
// g_lock itself; may wait out the announcement's pauses.
void announce_change();

// ---- other hosts' probes and claims --------------------------------------------------
// RFC 6762, section 6: a response from another port than 5353 (or the
// responder's own, for a link of responders that all run on it) is no
// multicast DNS response, and no claim on a name either. True for no sender.
bool from_responder_port_locked(const sender_info* from) REQUIRES(g_lock);
// A query with records in its authority section is another host's probe;
// one for a name we are probing that wins the tie-break makes us take the
// next name. True when something was renamed. g_lock held.
bool probe_check_query_locked(const message_view& query, const sender_info* from) REQUIRES(g_lock);
// One answer record of a response whose owner is our host name (host) or
// the instance name of service index (service). True when the claim made us
// rename; the rest of the message is then not read. g_lock held.
bool host_claim_locked(const message_view& msg, const record_view& rec, const sender_info* from) REQUIRES(g_lock);
bool service_claim_locked(const message_view& msg, const record_view& rec, int index, const sender_info* from)
    REQUIRES(g_lock);

// Rename back-off (RFC 6762, 8.1): after this many conflicts within the
// window, at most one rename per pause.
inline constexpr int kBackoffConflicts = 15;
inline constexpr std::uint64_t kBackoffWindowMs = 10000;
inline constexpr std::uint64_t kBackoffPauseMs = 5000;
inline constexpr int kProbeCount = 3;
inline constexpr std::uint32_t kProbeIntervalMs = 250;
inline constexpr std::uint32_t kProbeMaxDelayMs = 250;
// A claim heard this long after we defended the name (and within the
// back-off window) is the claimant still insisting, not a later copy of the
// burst we answered: a burst's copies are 100 ms apart.
inline constexpr std::uint64_t kDefendGraceMs = 300;

}  // namespace qmdns
