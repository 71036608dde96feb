// SPDX-License-Identifier: MIT
// Hostile arguments in every state of the library: stopped, running,
// running with browsing on its socket, and browsing on a socket of its own.
// Every call returns its documented code and message, changes no setting, no
// service and no state, returns promptly, and a running responder still
// answers afterwards. Also the start failures that the sockets can cause:
// a port held by another socket, and no descriptor left to open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <dirent.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mdns.h"
#include "claim.h"
#include "netns.h"
#include "wire.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t A = 1;
const std::string kMiB(1 << 20, 'x');
constexpr const char* kNotUtf8 = "\xc3\x28\xa0\xa1\xff";

int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// What no failed call may change: the settings, the services and the state.
// The counters and the cache may move with the traffic that a running
// responder hears from itself.
nlohmann::json settled_state() {
  nlohmann::json s = nlohmann::json::parse(mdns_stats());
  s.erase("queries");
  s.erase("answers");
  s.erase("browse_count");
  return s;
}

struct bad_call {
  std::string what;
  std::function<int()> call;
  int code;
  std::string message;
};

// The same hostile arguments, whatever the state.
std::vector<bad_call> bad_arguments() {
  return {
      {"hostname absent", [] { return mdns_set_hostname(nullptr); }, -1, "Hostname cannot be empty"},
      {"hostname 1 MiB", [] { return mdns_set_hostname(kMiB.c_str()); }, -1,
       "Hostname label exceeds maximum length (63 characters)"},
      {"hostname with dot", [] { return mdns_set_hostname("a.local"); }, -1,
       "Hostname label cannot contain dots (provide label without .local)"},
      {"addr not UTF-8", [] { return mdns_set_addr(kNotUtf8); }, -1, "Invalid IPv4 address format"},
      {"addr 1 MiB", [] { return mdns_set_addr(kMiB.c_str()); }, -1, "Invalid IPv4 address format"},
      {"addr6 malformed", [] { return mdns_set_addr6("fe80:::1"); }, -1, "Invalid IPv6 address: fe80:::1"},
      {"addr6 1 MiB", [] { return mdns_set_addr6(kMiB.c_str()); }, -1,
       "Invalid IPv6 address: " + std::string(255 - 22, 'x')},
      {"interface malformed", [] { return mdns_set_interface("10.77.0"); }, -1, "Invalid interface IPv4 address format"},
      {"interface not ours", [] { return mdns_set_interface("10.77.0.2"); }, -1,
       "Interface 10.77.0.2 is not an active non-loopback adapter"},
      {"service type absent", [] { return mdns_add_service(nullptr, "x", 1, nullptr); }, -1,
       "Service type cannot be empty (e.g. '_http._tcp')"},
      {"service name empty", [] { return mdns_add_service(kMiB.c_str(), "", 1, kMiB.c_str()); }, -1,
       "Service instance name cannot be empty"},
      {"service port negative", [] { return mdns_add_service("_x._tcp", kNotUtf8, -1, nullptr); }, -1,
       "Port must be between 1 and 65535"},
      {"service port INT_MAX", [] { return mdns_add_service("_x._tcp", "x", INT32_MAX, nullptr); }, -1,
       "Port must be between 1 and 65535"},
  };
}

// port_after: a start that passed its port check keeps the port it was
// asked for, even when it fails later.
void expect_fails(const bad_call& c, int port_after = 0) {
  SCOPED_TRACE(c.what);
  nlohmann::json before = settled_state();
  const auto started = qtest::clock::now();
  EXPECT_EQ(c.call(), c.code);
  EXPECT_LT(qtest::clock::now() - started, 5s);
  EXPECT_STREQ(mdns_last_error(), c.message.c_str());
  if (port_after != 0) before["port"] = port_after;
  EXPECT_EQ(settled_state(), before);
}

// A running responder answers a plain query for its host name.
void expect_answers(std::uint16_t id) {
  ASSERT_TRUE(qtest::wait_claimed());  // the name is answered once probed
  qtest::client asker;
  ASSERT_TRUE(asker.send_to(qtest::make_query(id, {{"robust.local", A}}), qtest::kAddr4, 5353));
  qtest::datagram reply;
  bool got = false;
  while (!got && asker.recv(&reply, 3s)) got = qtest::decode(reply.bytes).id == id;
  ASSERT_TRUE(got) << "no reply to query " << id;
  qtest::message m = qtest::decode(reply.bytes);
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].addr, qtest::kAddr4);
}

// A plain UDP socket on a port, without the reuse options, so that nobody
// else can bind it.
int hold_port(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class BadInputRunning : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mdns_set_hostname("robust"), 0);
    ASSERT_EQ(mdns_set_addr(qtest::kAddr4), 0);
    ASSERT_EQ(mdns_set_addr6(""), 0);
    ASSERT_EQ(mdns_clear_services(), 0);
    ASSERT_GE(mdns_add_service("_http._tcp", "Robust Web", 8080, "{\"p\":\"/\"}"), 0);
  }
  void TearDown() override {
    mdns_browse_stop();
    mdns_stop();
  }
};

}  // namespace

TEST_F(BadInputRunning, EveryStateRefusesBadArgumentsAndKeepsRunning) {
  const int fds_before = open_descriptors();
  struct state {
    const char* name;
    std::function<void()> enter;
    bool running, browsing;
  };
  const state states[] = {
      {"stopped", [] {}, false, false},
      {"running", [] { ASSERT_EQ(mdns_start(0), 0); }, true, false},
      {"running and browsing", [] { ASSERT_EQ(mdns_start(0), 0); ASSERT_EQ(mdns_browse_start(), 0); }, true, true},
      {"browsing alone", [] { ASSERT_EQ(mdns_browse_start(), 0); }, false, true},
  };
  std::uint16_t id = 0x6000;
  for (const state& s : states) {
    SCOPED_TRACE(s.name);
    s.enter();
    for (const bad_call& c : bad_arguments()) expect_fails(c);

    // Starting what already runs, and ports that are no ports.
    if (s.running) {
      expect_fails({"start again", [] { return mdns_start(0); }, -7, "mDNS responder is already running"});
      expect_fails({"start bad port", [] { return mdns_start(-1); }, -7, "mDNS responder is already running"});
    } else {
      for (int port : {-1, 65536, INT32_MIN, INT32_MAX})
        expect_fails({"port " + std::to_string(port), [port] { return mdns_start(port); }, -1, "Invalid port specified"});
    }
    if (s.browsing) expect_fails({"browse again", [] { return mdns_browse_start(); }, -7, "browse already running"});

    EXPECT_EQ(mdns_status(), s.running ? 1 : 0);
    const nlohmann::json now = nlohmann::json::parse(mdns_stats());
    EXPECT_EQ(now["browsing"], s.browsing ? 1 : 0);
    EXPECT_TRUE(nlohmann::json::accept(mdns_browse_results()));
    EXPECT_TRUE(nlohmann::json::accept(mdns_interfaces()));
    if (s.running) expect_answers(++id);

    EXPECT_EQ(mdns_browse_stop(), 0);
    EXPECT_EQ(mdns_stop(), 0);
    EXPECT_EQ(mdns_status(), 0);
  }
  EXPECT_EQ(open_descriptors(), fds_before);
}

TEST_F(BadInputRunning, PortsHeldByOthersFailTheStartAndLeakNothing) {
  const int fds_before = open_descriptors();
  const int held = hold_port(5454);
  ASSERT_GE(held, 0);
  expect_fails({"start on a held port", [] { return mdns_start(5454); }, -2, "bind() on port 5454 failed with error 98"},
               5454);
  EXPECT_EQ(mdns_status(), 0);
  close(held);

  // Browsing on its own socket always binds 5353.
  const int held5353 = hold_port(5353);
  ASSERT_GE(held5353, 0);
  expect_fails({"browse on a held 5353", [] { return mdns_browse_start(); }, -2,
                "browse bind() failed with error 98"});
  close(held5353);
  EXPECT_EQ(open_descriptors(), fds_before);

  // Nothing was left half-open: both start normally now.
  ASSERT_EQ(mdns_start(0), 0);
  expect_answers(0x6100);
  ASSERT_EQ(mdns_stop(), 0);
  ASSERT_EQ(mdns_browse_start(), 0);
  ASSERT_EQ(mdns_browse_stop(), 0);
  EXPECT_EQ(open_descriptors(), fds_before);
}

TEST_F(BadInputRunning, NoDescriptorLeftFailsTheStartCleanly) {
  // The lowest free descriptor becomes the limit, so no new one can be opened.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int start_rc = mdns_start(0);
  const std::string start_msg = mdns_last_error();
  const int browse_rc = mdns_browse_start();
  const std::string browse_msg = mdns_last_error();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(start_rc, -1);
  EXPECT_EQ(start_msg, "socket() failed with error 24");
  EXPECT_EQ(browse_rc, -1);
  EXPECT_EQ(browse_msg, "browse socket() failed");
  EXPECT_EQ(mdns_status(), 0);
  EXPECT_EQ(nlohmann::json::parse(mdns_stats())["browsing"], 0);
  ASSERT_EQ(mdns_start(0), 0);
  expect_answers(0x6200);
}
