// SPDX-License-Identifier: MIT
// Turns the library's terse socket failures ("bind() on port 5353 failed
// with error 98") into a line a person can act on: what the error means,
// who holds the port, and what to do about it.
#pragma once

#include <string>
#include <vector>

namespace quenlith {

// A process with a UDP socket bound to a port of this network namespace.
struct port_holder {
  int pid = 0;
  unsigned uid = 0;
  std::string command;  // its /proc/PID/comm
};

// The holders of a UDP port, read from /proc/net/udp{,6} and /proc/*/fd.
// Sockets whose owner cannot be seen (another user's, without privileges)
// are listed with pid 0 and their uid.
std::vector<port_holder> udp_port_holders(int port);

// The library's message explained, or the message unchanged when there is
// nothing to add.
std::string explain_library_message(const std::string& message);

}  // namespace quenlith
