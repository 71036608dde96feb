// SPDX-License-Identifier: MIT
// Many hosts on one link: a bridge br0 in the test's namespace, which is
// itself a host on it (10.80.0.1/16), and one namespace per further host,
// joined to the bridge by a veth pair. Hosts are numbered from 1; host i is
// at host_addr(i). Every process started on a host dies with the test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qtest {

inline constexpr const char* kBridgeAddr4 = "10.80.0.1";

class bridge_link {
 public:
  explicit bridge_link(int hosts);
  ~bridge_link();
  bridge_link(const bridge_link&) = delete;
  bridge_link& operator=(const bridge_link&) = delete;

  bool ok() const { return ok_; }
  static std::string host_addr(int i);
  // Starts argv on host i, its stdout into out_path when given; returns its
  // pid (-1 on failure).
  int spawn(int i, const std::vector<std::string>& argv, const std::string& out_path = "");
  // Ends one process started here, by its pid: SIGTERM, then SIGKILL.
  void end(int pid);
  // Stops (SIGSTOP) a process started here, so that it falls silent.
  void freeze(int pid);

 private:
  bool ok_ = false;
  std::vector<int> holders_;
  std::vector<int> procs_;
};

// One service of the library's publisher (test_publisher) on host i:
// "Publisher i" of type _qbridge._tcp on pubI.local, port 7000 + i, TXT n=i.
struct publisher {
  int host;
  std::string host_name, instance, addr, txt;
  int port;
};
inline constexpr const char* kBridgeType = "_qbridge._tcp";
publisher publisher_on(int host);
// Starts the publisher on its host; its pid, or -1.
int start_publisher(bridge_link& link, const publisher& p, const char* program);
// The publishers that the browse cache holds complete: the type's PTR to the
// instance, its SRV (port and host), its TXT and the host's A record.
int complete_in_cache(const std::vector<publisher>& pubs);

// Waits until each of the host names answers an A query sent from the
// test's namespace (as a conventional resolver, so the answers come back by
// unicast); false when some did not within the timeout.
bool wait_answering(const std::vector<std::string>& host_names, int timeout_ms);

// A raw socket that reads every frame crossing br0 (AF_PACKET), or -1.
int open_bridge_capture();

// Counts the mDNS queries (QR clear) that leave each IPv4 address on br0,
// seen on the bridge itself: an independent count of what a browser sends.
class query_counter {
 public:
  query_counter();
  ~query_counter();
  query_counter(const query_counter&) = delete;
  query_counter& operator=(const query_counter&) = delete;
  bool ok() const { return fd_ >= 0; }
  int queries_from(const std::string& addr);
  void reset();
  // Waits until no mDNS message at all crossed the bridge for quiet_ms (the
  // publishers' announcements are over); false when that did not come.
  bool wait_quiet(int quiet_ms, int timeout_ms);

 private:
  void loop();
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::chrono::steady_clock::time_point last_seen_ = std::chrono::steady_clock::now();
  std::thread thread_;
};

}  // namespace qtest
