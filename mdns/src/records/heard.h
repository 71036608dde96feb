// SPDX-License-Identifier: MIT
// A record heard from another host, as the browse cache keeps it, and the
// row that the reports and the events show of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/core.h"
#include "wire/json.h"

namespace qmdns {

// TXT RDATA as given to the cache: none (nullptr) or its bytes.
struct txt_bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  constexpr txt_bytes() = default;
  constexpr txt_bytes(std::nullptr_t) {}
  constexpr txt_bytes(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
};

// Where a record was heard: the link (its interface) and the family of the
// datagram. Records from a DNS zone, and those of no link, have neither.
struct heard_on {
  std::uint32_t ifindex = 0;
  char ifname[kInterfaceName] = "";
  std::uint8_t family = 0;  // 4 or 6; 0 for none
};

// One record heard while browsing. Its identity is its name, type and data
// (ip, port, target, txt) and the link it was heard on: the members of one
// set differ in their data, and what one host publishes on two links is two
// records, each with its link's data (RFC 6762, 6.2). Names are kept as text
// with the dots and backslashes inside a label escaped (RFC 6763, 4.3), as
// wire_cursor::name_escaped reads them.
struct browse_entry {
  char name[kNameText];
  std::uint16_t rrtype;
  char ip[kLabelText];
  std::int32_t port;
  char target[kNameText];
  std::uint8_t txt[kTxtBytes];  // TXT RDATA as sent, whole strings within kMaxTxtLen bytes
  std::uint16_t txt_len;
  char from[kLabelText];      // the sender last heard, its IPv4 address once it was heard over IPv4
  std::uint64_t last_seen;     // wall clock, ms, whole seconds * 1000
  std::uint32_t ttl;           // s, at most 86400
  std::uint64_t expires_ms;    // on mono_ms(), not the wall clock
  std::uint64_t received_ms;   // on mono_ms(): when this record was last heard
  std::uint64_t asked_ms;      // on mono_ms(): when the browser last asked for its set; 0 never
  std::uint32_t ifindex;       // the link it was heard on; 0 for none
  char ifname[kInterfaceName];  // that link's name when it was heard
  std::uint8_t family;         // 4 or 6: the family of from; 0 for none
};

// The row's lifetime in milliseconds.
inline std::uint64_t lifetime_ms(const browse_entry& e) { return std::uint64_t{e.ttl} * 1000; }

// Whether a known-answer list (RFC 6762, section 7.1) carries the record:
// more than half its lifetime left, so that its owner is right not to answer.
bool browse_known_answer(const browse_entry& e, std::uint64_t now);

// The bytes a row takes at least, whatever escaping adds: what a writer that
// keeps only whole rows can pass over without writing.
std::size_t browse_row_floor(const browse_entry& e);
// The bytes a row takes at most: keys, punctuation and numbers, every byte
// of its texts escaped six bytes for one, and its TXT strings twice (joined,
// and as sent: six bytes for one, or base64 in an object).
// A string of n bytes takes 6n + 3 as text, or 13 + 4 * ceil(n / 3) + 1 as
// base64: never more than 9 for each byte of RDATA it came in.
inline constexpr std::size_t kBrowseRowMost =
    256 + 6 * (2 * kNameText + 2 * kLabelText + kInterfaceName) + 6 * kTxtBytes + 9 * kTxtBytes;
// One row of the browse results; false when it did not fit.
bool browse_write_row(json_out& row, const browse_entry& e, std::uint64_t now);

}  // namespace qmdns
