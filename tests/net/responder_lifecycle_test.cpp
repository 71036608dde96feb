// SPDX-License-Identifier: MIT
// Starting and stopping the responder: codes, messages, sockets and threads.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "net/adapters.h"
#include "mdns.h"
#include "claim.h"
#include "context.h"
#include "netns.h"
#include "wire.h"

using namespace qmdns;
using namespace std::chrono_literals;

namespace {

using qtest::thread_count;

// Polls for up to three seconds, so a thread still starting or ending does not fail the check. The
// count must equal n exactly: one thread too many fails like one too few.
bool threads_become(int n) {
  return qtest::eventually([n] { return thread_count() == n; }, 3s);
}

std::int32_t port_of_g_port() {
  lock_hold hold;
  return g_ctx.sockets.port;
}

// True when the responder on port answers a host query from a client.
bool answers_on(int port) {
  if (!qtest::wait_claimed()) return false;  // the name is answered once probed
  qtest::client asker;
  // Class 0x8001 is IN with the top bit set, which asks for a unicast response, so the reply can
  // reach the asker's own socket and no group membership is needed.
  if (!asker.send_to(qtest::make_query(0x0101, {{"quenlith.local", 1, 0x8001}}), qtest::kAddr4, port)) return false;
  qtest::datagram reply;
  // Only the first datagram within two seconds is judged, and it must carry the id of the query.
  return asker.recv(&reply, 2s) && qtest::decode(reply.bytes).id == 0x0101;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    qtest::reset_context("");
    // Counted before any start, so tests can expect this number plus one per receive thread,
    // whatever threads the test program itself runs.
    base_threads_ = thread_count();
  }
  // Runs after a failed assertion too, so no responder is left for the next test. Tests that have
  // already stopped it end up stopping it twice.
  void TearDown() override { mdns_stop(); }
  int base_threads_ = 0;
};

TEST_F(Lifecycle, SecondStartIsRefusedAndTheFirstRunsOn) {
  ASSERT_EQ(mdns_start(0), 0);
  EXPECT_EQ(mdns_status(), 1);
  const int sock = g_ctx.sockets.sock4.load();
  const int sock6 = g_ctx.sockets.sock6.load();
  const int threads = thread_count();
  EXPECT_EQ(mdns_start(0), -7);
  EXPECT_STREQ(mdns_last_error(), "mDNS responder is already running");
  EXPECT_EQ(g_ctx.sockets.sock4.load(), sock);
  EXPECT_EQ(g_ctx.sockets.sock6.load(), sock6);
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(mdns_status(), 1);
  EXPECT_TRUE(answers_on(5353));
}

TEST_F(Lifecycle, PortsOutsideTheRangeAreRefusedAndZeroMeans5353) {
  ASSERT_EQ(mdns_start(6000), 0);
  ASSERT_EQ(mdns_stop(), 0);
  for (int bad : {65536, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(bad);
    store_error("");
    EXPECT_EQ(mdns_start(bad), -1);
    EXPECT_STREQ(mdns_last_error(), "Invalid port specified");
    EXPECT_EQ(port_of_g_port(), 6000);
    EXPECT_EQ(mdns_status(), 0);
    EXPECT_EQ(g_ctx.sockets.sock4.load(), -1);
  }
  ASSERT_EQ(mdns_start(65535), 0);
  EXPECT_EQ(port_of_g_port(), 65535);
  EXPECT_TRUE(answers_on(65535));
  ASSERT_EQ(mdns_stop(), 0);
  ASSERT_EQ(mdns_start(0), 0);
  EXPECT_EQ(port_of_g_port(), 5353);
  EXPECT_TRUE(answers_on(5353));
}

TEST_F(Lifecycle, BindFailureNamesThePortAndTheError) {
  // Held without address reuse, the port cannot be shared.
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5400);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  EXPECT_EQ(mdns_start(5400), -2);
  EXPECT_EQ(std::string(mdns_last_error()), "bind() on port 5400 failed with error " + std::to_string(EADDRINUSE));
  EXPECT_EQ(mdns_status(), 0);
  EXPECT_EQ(g_ctx.sockets.sock4.load(), -1);
  EXPECT_EQ(g_ctx.sockets.sock6.load(), -1);
  EXPECT_EQ(port_of_g_port(), 5400);
  EXPECT_TRUE(threads_become(base_threads_));
  close(blocker);

  ASSERT_EQ(mdns_start(5401), 0);
  EXPECT_EQ(mdns_status(), 1);
  EXPECT_TRUE(answers_on(5401));
}

// Names of the interfaces on which some socket of this namespace is in ff02::fb.
std::vector<std::string> ff02_fb_members() {
  std::vector<std::string> out;
  std::istringstream lines(qtest::sh_out("cat /proc/net/igmp6"));
  std::string index, name, group;
  std::string rest;
  while (lines >> index >> name >> group && std::getline(lines, rest))
    if (group == "ff0200000000000000000000000000fb") out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// With IPv6 off everywhere the responder runs on IPv4; the IPv6 socket stays
// open, and an IPv6 address that comes later (a link configured after the
// start, as at boot) is joined.
TEST_F(Lifecycle, WithoutAnyIPv6InterfaceStartRunsOnIPv4AndJoinsIPv6Later) {
  ASSERT_EQ(qtest::sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1"), 0);
  store_error("");
  const int rc = mdns_start(0);
  const std::string message = mdns_last_error();
  const int sock6 = g_ctx.sockets.sock6.load();
  const bool answered = answers_on(5353);
  const bool one_thread = threads_become(base_threads_ + 1);
  const std::vector<std::string> members_before = ff02_fb_members();
  // "all" turns every interface back on, q1 too, which this namespace keeps without an address.
  qtest::sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.q1.disable_ipv6=1");
  ASSERT_FALSE(qtest::link_local6().empty());
  const bool joined_later =
      qtest::eventually([] { return ff02_fb_members() == std::vector<std::string>{"q0"}; }, 3s);
  mdns_stop();

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(message, "");
  EXPECT_GE(sock6, 0);
  EXPECT_TRUE(members_before.empty());
  EXPECT_TRUE(answered);
  EXPECT_TRUE(one_thread);
  EXPECT_TRUE(joined_later) << "ff02::fb on q0 once it has an address";
}

// ff02::fb is joined on every link that has an IPv6 address, whichever
// address is published (or none): each link is answered on with its own.
TEST_F(Lifecycle, IPv6GroupIsJoinedOnEveryLinkWithAnIPv6Address) {
  const std::string q0 = qtest::link_local6("q0");
  struct row {
    std::string addr6;
    bool q1_has_ipv6;
    std::vector<std::string> joined;
  };
  for (const row& r : {row{q0, false, {"q0"}}, row{"fd00:dead::1", false, {"q0"}}, row{"", false, {"q0"}},
                       row{q0, true, {"q0", "q1"}}, row{"", true, {"q0", "q1"}}}) {
    SCOPED_TRACE(r.addr6 + (r.q1_has_ipv6 ? " with q1" : ""));
    qtest::sh(std::string("sysctl -qw net.ipv6.conf.q1.disable_ipv6=") + (r.q1_has_ipv6 ? "0" : "1"));
    if (r.q1_has_ipv6) {
      ASSERT_FALSE(qtest::link_local6("q1").empty());
    }
    {
      lock_hold hold;
      copy_text(g_ctx.responder.host.addr6, r.addr6.c_str());
    }
    ASSERT_EQ(mdns_start(0), 0);
    EXPECT_EQ(ff02_fb_members(), r.joined);
    ASSERT_EQ(mdns_stop(), 0);
  }
  qtest::sh("sysctl -qw net.ipv6.conf.q1.disable_ipv6=1");
}

// One loop thread reads both families' sockets (and the link watch).
TEST_F(Lifecycle, StopThenStartLeavesOneReceiveThread) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(mdns_start(0), 0);
    ASSERT_GE(g_ctx.sockets.sock6.load(), 0);
    EXPECT_TRUE(threads_become(base_threads_ + 1)) << thread_count();
    ASSERT_EQ(mdns_stop(), 0);
    EXPECT_EQ(g_ctx.sockets.sock4.load(), -1);
    EXPECT_EQ(g_ctx.sockets.sock6.load(), -1);
    EXPECT_EQ(mdns_status(), 0);
    EXPECT_TRUE(threads_become(base_threads_)) << thread_count();
  }
}

TEST_F(Lifecycle, StartWaitsForAStopUnderWay) {
  ASSERT_EQ(mdns_start(0), 0);
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    stopping = true;
    mdns_stop();
  });
  ASSERT_TRUE(qtest::eventually([&] { return stopping.load(); }, 2s));
  std::this_thread::sleep_for(100ms);  // the stop is now in its goodbyes, 250 ms long
  EXPECT_EQ(mdns_start(0), 0) << mdns_last_error();
  stopper.join();
  EXPECT_EQ(mdns_status(), 1);
  EXPECT_TRUE(threads_become(base_threads_ + 1)) << thread_count();
  EXPECT_TRUE(answers_on(5353));
}

TEST_F(Lifecycle, StopWakesTheWaitingReceiveThreads) {
  const std::string ll = qtest::link_local6();
  {
    lock_hold hold;
    copy_text(g_ctx.responder.host.addr6, ll.c_str());
  }
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_GE(g_ctx.sockets.sock6.load(), 0);
  // Keep the goodbyes from coming back to the responder, so that nothing but
  // the stop itself can end the receive threads' wait.
  unsigned char off = 0;
  int off6 = 0;
  setsockopt(g_ctx.sockets.sock4.load(), IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
  setsockopt(g_ctx.sockets.sock6.load(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off6, sizeof off6);
  // One query on each socket restarts both threads' one-second receive wait.
  std::uint64_t before;
  {
    lock_hold hold;
    before = g_ctx.responder.queries_received;
  }
  qtest::client asker4, asker6(AF_INET6);
  ASSERT_TRUE(asker4.send_to(qtest::make_query(1, {{"nobody.local", 1}}), qtest::kAddr4, 5353));
  ASSERT_TRUE(asker6.send_to(qtest::make_query(2, {{"nobody.local", 1}}), ll.c_str(), 5353));
  ASSERT_TRUE(qtest::eventually([&] {
    lock_hold hold;
    return g_ctx.responder.queries_received == before + 2;
  }, 2s));

  // Waiting out that second instead would make the stop take about a second,
  // against the goodbyes' 250 ms.
  const auto t0 = qtest::clock::now();
  ASSERT_EQ(mdns_stop(), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(qtest::clock::now() - t0);
  std::printf("mdns_stop took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 700ms);
  EXPECT_TRUE(threads_become(base_threads_));
}

}  // namespace
