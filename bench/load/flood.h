// SPDX-License-Identifier: MIT
// The flood round of the load benchmark: what a stream of plain queries to
// the group makes the responder multicast.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qload {

struct flood_query {
  std::string name;
  std::uint16_t qtype;
};

struct flood_result {
  std::uint64_t queries = 0;
  std::uint64_t answered = 0;          // replies that came back to the asker
  std::uint64_t multicast_replies = 0;  // responses to the group with a flood query's ID
  std::uint64_t multicast_bytes = 0;
  double seconds = 0;
};

// asker: a socket on an ephemeral port of the generator's host; group: a
// socket of the same host bound to the group address and port, joined on its
// link. Sends rate queries a second to the group for seconds, the names in
// turn, without the unicast-response bit, and counts what comes back.
flood_result run_flood(int asker, int group, const sockaddr_in& to, const std::vector<flood_query>& queries,
                       int rate, double seconds);

// A socket bound to 224.0.0.251 and port, in the group on the interface with
// this index; -1 on failure.
int open_group_socket(int port, int ifindex);

}  // namespace qload
