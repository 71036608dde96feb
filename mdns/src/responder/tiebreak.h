// SPDX-License-Identifier: MIT
// The lexicographic comparison of record sets that settles two hosts
// probing for one name at once (RFC 6762, section 8.2), and the next name
// after a conflict. Pure functions over their arguments.
#pragma once

#include <cstdint>
#include <span>

#include "base/core.h"
#include "wire/codec.h"
#include "wire/wire.h"

namespace qmdns {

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

// The longest RDATA the tie-break writes out: an SRV with its target, as
// long as a name read off the link can spell out (511 characters of text).
inline constexpr std::size_t kMaxRdata = kSrvFixed + kNameText + 1;
// A received record as the tie-break compares it; an SRV's target is
// written out uncompressed into scratch. False when its data cannot be read.
bool received_rr(const message_view& msg, const record_view& rec, std::uint8_t (&scratch)[kMaxRdata], rr_bytes* out);

// A name of a message written out uncompressed, as the names of ours are
// held (compared with wire_name_equal); len 0 when it cannot be read or is
// longer than a name can be.
bool expand_owner(const message_view& msg, std::size_t offset, wire_name* out);

// The next instance name after a conflict: "Name" becomes "Name (2)",
// "Name (2)" becomes "Name (3)"; the base is cut (on a UTF-8 character
// boundary) so the result stays within 63 bytes.
void next_instance_name(const char* name, char (&out)[kLabelText]);
// The next host label after a conflict: "office" becomes "office-2",
// "office-2" becomes "office-3", cut in the same way.
void next_host_label(const char* label, char (&out)[kLabelText]);

}  // namespace qmdns
