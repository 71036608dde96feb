// SPDX-License-Identifier: MIT
// The baselines: minimal UDP servers that answer every query with one
// precomputed reply (the query's ID copied in) and do nothing else. The plain
// one reads and sends one datagram per system call, so its rate is the cost
// of the kernel's UDP path alone; the batched one reads up to 16 datagrams
// per recvmmsg and sends their replies with one sendmmsg, replies to one
// asker cut by the kernel from one message (UDP_SEGMENT): the most a single
// thread gets from the kernel, the limit a responder on one core can approach.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace qload {

enum class baseline_kind { plain, batched };

// Forks the server, bound to addr:port; returns its PID, or -1.
pid_t start_baseline(const char* addr, int port, const std::vector<std::uint8_t>& reply,
                     baseline_kind kind = baseline_kind::plain);

}  // namespace qload
