// SPDX-License-Identifier: MIT
// The load generator: keeps K queries in flight from one ephemeral-port
// socket for a bounded time and checks every reply.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qload {

struct load_case {
  std::string name;     // the asked name
  std::uint16_t qtype;  // the asked type
  int in_flight;        // K
  double seconds;       // how long queries are sent
};

// Reply latencies in 1 us buckets up to 100 ms.
struct histogram {
  std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(100'001, 0);
  std::uint64_t total = 0;
  void add(std::uint64_t ns);
  double quantile_us(double q) const;
};

struct load_result {
  std::uint64_t sent = 0;
  std::uint64_t replies = 0;  // replies that answered their query
  std::uint64_t bad = 0;      // replies to a query in flight that do not answer it
  std::uint64_t late = 0;     // replies whose query was already given up
  std::uint64_t lost = 0;     // queries given up after the timeout
  double seconds = 0;
  double p50_us = 0, p99_us = 0;
  histogram latency;
  double rate() const { return seconds > 0 ? static_cast<double>(replies) / seconds : 0; }
  // Adds another run of the same case; p50 and p99 come from both.
  void merge(const load_result& other);
};

// fd: a UDP socket bound to an ephemeral port (made in the generator's
// namespace). Sends to server and waits for the replies.
load_result run_load(int fd, const sockaddr_in& server, const load_case& c);

// One query and its reply, for a warm-up and to learn the reply's bytes;
// returns the reply length (0 when nothing valid came within timeout_ms).
std::size_t ask_once(int fd, const sockaddr_in& server, const std::string& name, std::uint16_t qtype,
                     std::uint8_t* reply, std::size_t cap, int timeout_ms);

// A UDP socket bound to addr on an ephemeral port; -1 on failure.
int open_client_socket(const char* addr);

}  // namespace qload
