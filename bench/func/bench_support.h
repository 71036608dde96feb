// SPDX-License-Identifier: MIT
// Shared set-up of the function benchmarks: crafted queries and a library
// context filled through the exported functions, as an application fills it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/heard.h"

namespace qbench {

// A query with one question per (name, type); unicast_response sets the top
// bit of every question's class.
struct question {
  std::string name;
  std::uint16_t type;
};
std::vector<std::uint8_t> make_query(std::uint16_t id, const std::vector<question>& questions,
                                     bool unicast_response = false);
// A dotted name in uncompressed wire form.
void put_name(std::vector<std::uint8_t>& out, const std::string& name);

// Host "bench" at 10.77.0.1 and fd00:77::1, and count services of distinct
// types "_svcNN._tcp" named "Service NN", each with a short TXT object.
void publish(int count);
// The full type name of service i as publish() registers it.
std::string service_type(int i);

// Fills the browse cache with count records of other hosts (PTR, SRV, TXT
// and A in turn), each with a distinct name.
void fill_browse_cache(int count);
// The same with records as a link of printers fills it: PTR, SRV, TXT, A and
// AAAA in turn, owner names of up to 100 bytes, TXT of up to 255.
void fill_browse_cache_typical(int count);
// TXT RDATA of the strings of text separated by ";"; kept in a buffer that the
// next call overwrites.
qmdns::txt_bytes txt_of(const std::string& text);

}  // namespace qbench
