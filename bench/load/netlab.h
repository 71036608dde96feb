// SPDX-License-Identifier: MIT
// The benchmark's private network: this process moves into a namespace of
// its own (the servers' side, 10.77.0.1 on q0), and a holder process pins a
// second namespace for the load generator (10.77.0.2 on q1), joined by a veth
// pair. Nothing is named in /run/netns; both namespaces die with their last
// process.
#pragma once

#include <sys/types.h>

#include <string>

namespace qload {

inline constexpr const char* kServerAddr = "10.77.0.1";
inline constexpr const char* kClientAddr = "10.77.0.2";
inline constexpr const char* kServerIface = "q0";

class netlab {
 public:
  // False with the reason in *why when the namespaces cannot be made.
  bool open(std::string* why);
  ~netlab();
  // Runs fn with this thread in the generator's namespace; sockets made
  // there stay in it after the switch back.
  template <class Fn>
  bool in_client_ns(Fn fn) {
    if (!enter(client_ns_fd_)) return false;
    fn();
    return enter(server_ns_fd_);
  }

 private:
  bool enter(int fd);
  pid_t holder_ = -1;
  int client_ns_fd_ = -1;
  int server_ns_fd_ = -1;
};

// Runs a shell command; true when it exited 0.
bool sh(const std::string& cmd);

}  // namespace qload
