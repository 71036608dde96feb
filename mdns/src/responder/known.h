// SPDX-License-Identifier: MIT
// Records that another host lists in a message, compared with ours: the
// known answers of a query (RFC 6762, 7.1 and 7.2) and the answers of
// another responder's response (7.4), so that what the asker holds already,
// or has just heard, is not sent again.
#pragma once

#include <cstdint>
#include <span>

#include "base/constants.h"
#include "records/records.h"
#include "wire/wire.h"

namespace qmdns {

// The records of one message worth comparing (class IN, a type we publish),
// each with the hash of its owner name, so that most of ours are passed over
// by hash alone.
struct listed_records {
  const message_view* view = nullptr;
  std::uint32_t hash[kMaxViewRecords];
  std::uint16_t index[kMaxViewRecords];  // in view->records
  int count = 0;
};

// Reads the answers of view (a query's known answers), or with every_section
// every record of it (a response). Keeps a pointer to view.
void list_records(const message_view& view, bool every_section, listed_records* out);

// How much of our TTL a listed copy must still have to count.
enum class listed_ttl : std::uint8_t {
  half,  // a known answer (7.1)
  full,  // another responder's answer (7.4)
};

// Whether every record that key writes (as write_record writes it, with
// ttls) is listed with the same data and enough of its TTL. A key that
// writes nothing is not listed.
bool key_listed(const listed_records& l, const host_identity& host, std::span<const service_entry> services,
                record_key key, const record_ttls& ttls, listed_ttl need);

}  // namespace qmdns
