// SPDX-License-Identifier: MIT
// Test harness for socket tests: every net test executable runs inside a
// private network namespace (netns_main.cpp) laid out as
//   q0 10.77.0.1/24 (+ IPv6 link-local, DAD off)  <-veth->  q1 (no address)
// with a multicast route on q0, for the test's own tools (the library joins
// by interface index and needs none). peer_ns moves q1 into a second
// namespace, as a second host at 10.77.0.2 with its IPv6 link-local address.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qtest {

inline constexpr const char* kIface = "q0";
inline constexpr const char* kPeerIface = "q1";
inline constexpr const char* kAddr4 = "10.77.0.1";
inline constexpr const char* kPeerAddr4 = "10.77.0.2";

// Runs a shell command; returns its exit status.
int sh(const std::string& cmd);
// Runs a shell command and returns what it printed on stdout.
std::string sh_out(const std::string& cmd);
// Index of q0.
int iface_index();
// The link-local IPv6 address of an interface in canonical text (waits for it).
std::string link_local6(const char* iface = kIface);
// Waits until an interface has its carrier (operational state up): the
// kernel reports it a moment after the link is set up, and a responder that
// sees it come up announces again.
bool wait_running(const char* iface = kIface);
// Adds a global IPv6 address (prefix /64, no DAD) to q0 and returns its text.
std::string add_global6(const char* addr = "fd00:77::1");

// Forks a process that only holds a new network namespace open (it dies
// with the test); its PID, or -1.
int fork_netns_holder();

// A second host: a namespace of its own holding q1 at 10.77.0.2/24.
class peer_ns {
 public:
  peer_ns();
  ~peer_ns();
  peer_ns(const peer_ns&) = delete;
  peer_ns& operator=(const peer_ns&) = delete;
  // Runs a shell command inside the peer namespace.
  int run(const std::string& cmd) const;
  // Starts a command inside the peer namespace in the background; returns its pid.
  int spawn(const std::string& cmd) const;
  // The prefix that runs a command in the peer namespace ("nsenter --net=...").
  std::string prefix() const;
  // Multicasts msg to 224.0.0.251:5353 from this host, sent from source_port
  // (a responder's 5353 unless a test forges another); true when it was sent.
  bool multicast(const std::vector<std::uint8_t>& msg, int source_port = 5353) const;

 private:
  int holder_pid_ = -1;
};

// Multicasts msg to 224.0.0.251:5353 from the second host; a failure to send
// fails the test.
void send_from_peer(const peer_ns& peer, const std::vector<std::uint8_t>& msg);

using clock = std::chrono::steady_clock;

// Milliseconds from a to b, and from t0 to now.
inline double ms_between(clock::time_point a, clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
inline double ms_since(clock::time_point t0) { return ms_between(t0, clock::now()); }

struct datagram {
  std::vector<std::uint8_t> bytes;
  sockaddr_storage from{};
  int family = 0;
  clock::time_point at;
  int source_port() const;
  std::string source_addr() const;
};

inline double ms_between(const datagram& a, const datagram& b) { return ms_between(a.at, b.at); }

// Joins 224.0.0.251 and ff02::fb on q0 and records every datagram sent to the
// group at the given port. Bound to the group addresses, so it never takes the
// responder's unicast traffic.
class listener {
 public:
  explicit listener(int port = 5353, bool ipv6 = true, const char* iface = kIface);
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;
  std::vector<datagram> snapshot();
  void clear();
  // Waits until pred(all datagrams so far) holds or the timeout passes.
  bool wait_for(const std::function<bool(const std::vector<datagram>&)>& pred,
                std::chrono::milliseconds timeout);
  // Waits until at least n datagrams have arrived.
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout);

 private:
  void loop(int fd, int family);
  int fd4_ = -1, fd6_ = -1;
  bool stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<datagram> got_;
  std::vector<std::thread> threads_;
};

// A UDP socket on an ephemeral port for the test's own queries and their
// unicast replies.
class client {
 public:
  explicit client(int family = AF_INET, int port = 0);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  bool send_to(const std::vector<std::uint8_t>& msg, const char* addr, int port);
  // Sends to the groups out of this interface, whatever the routes say (a
  // link without any route); IPv6 destinations get its scope too.
  void multicast_on(const char* iface);
  // Receives one datagram within the timeout; false on timeout.
  bool recv(datagram* out, std::chrono::milliseconds timeout);
  int port() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int family_;
  unsigned scope_ = 0;  // of IPv6 destinations; 0: q0's
};

// Entries of a directory, not counting . and ..; -1 when it cannot be read.
int count_entries(const char* dir);
// The process's threads and open descriptors, for leak checks.
inline int thread_count() { return count_entries("/proc/self/task"); }
inline int descriptor_count() { return count_entries("/proc/self/fd"); }

// Waits until pred() holds or the timeout passes, polling.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace qtest
