// SPDX-License-Identifier: MIT
// A real authoritative DNS server for the wide-area tests: Knot DNS or BIND 9
// started in the peer namespace from a configuration of the test's own in a
// temporary directory, serving example.test with TSIG keys, and stopped by
// its PID when it goes (a failed test included).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "netns.h"

namespace qtest {

enum class server_kind { knot, bind };
const char* server_name(server_kind k);
// The server's program is installed.
bool server_available(server_kind k);
// What a test does without the server: "" when it is installed; else the
// reason, with *must_fail set under CI, where Knot DNS must be there.
std::string server_missing(server_kind k, bool* must_fail);

inline constexpr const char* kZone = "example.test";
inline constexpr const char* kServerAddr6 = "fd00:77::2";
// Allowed to update the zone.
inline constexpr const char* kUpdateKey = "hmac-sha256:upd.key:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// Known to the server, not allowed to update.
inline constexpr const char* kReadKey = "hmac-sha256:read.key:cmVhZC1vbmx5LWtleS1yZWFkLW9ubHkta2V5LXJlYWQ=";
// The update key's name with another secret.
inline constexpr const char* kWrongSecret = "hmac-sha256:upd.key:d3Jvbmctc2VjcmV0LXdyb25nLXNlY3JldC13cm9uZyE=";
// Unknown to the server.
inline constexpr const char* kUnknownKey = "hmac-sha256:nobody.key:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

class dns_server {
 public:
  // Lays out IPv6 on the link, writes the configuration and zone; start() runs it.
  dns_server(server_kind kind, const peer_ns& ns);
  ~dns_server();
  dns_server(const dns_server&) = delete;
  dns_server& operator=(const dns_server&) = delete;

  // Before start(): more records for example.test (master-file lines,
  // relative to the zone), and another zone served beside it.
  void add_records(const std::string& lines);
  void add_zone(const std::string& name, const std::string& lines);
  // Starts the server and waits until it answers for the zone; false with why() on failure.
  bool start();
  void stop();
  // Stops and resumes the server's process (SIGSTOP, SIGCONT): what is sent to
  // it meanwhile waits in its sockets, unanswered.
  void pause();
  void resume();
  const std::string& why() const { return why_; }
  // "ADDR:PORT" for the library.
  std::string address() const { return std::string(kPeerAddr4) + ":53"; }
  // The server's answer for a name and type, one record a line, sorted (kdig +short).
  std::vector<std::string> dig(const std::string& name, const std::string& type) const;
  // The zone's serial, to see that a refused update changed nothing.
  std::string serial() const;
  // Every record of example.test but its SOA, read by a zone transfer with
  // dnspython (oracle.py), one "owner ttl IN type rdata" a line, sorted.
  std::vector<std::string> zone_records() const;
  // Those of them that were not in the zone when the server started.
  std::vector<std::string> added() const;

 private:
  void write_files();
  server_kind kind_;
  const peer_ns& ns_;
  std::string dir_;
  std::string why_;
  std::string extra_;
  std::vector<std::pair<std::string, std::string>> zones_;
  std::vector<std::string> initial_;
  int pid_ = -1;
};

}  // namespace qtest
