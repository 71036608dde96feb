// The baseline: a minimal UDP server that answers every query with one
// precomputed reply (the query's ID copied in) and does nothing else, so its
// rate is the cost of the kernel's UDP path alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace qload {

// Forks the server, bound to addr:port; returns its PID, or -1.
pid_t start_baseline(const char* addr, int port, const std::vector<std::uint8_t>& reply);

}  // namespace qload
