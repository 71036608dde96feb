// SPDX-License-Identifier: MIT
// The responder follows the network: automatic addresses track the link's
// addresses (goodbye, announcement, answers), explicit ones stay, and a link
// that is deleted and made again is joined and announced on again. Seen by a
// group listener and a client in the test's namespace and, for the re-made
// link, a second host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/context.h"
#include "responder/follow.h"
#include "mdns.h"
#include "claim.h"
#include "netns.h"
#include "wire.h"

using namespace qmdns;
using namespace std::chrono_literals;
using qtest::datagram;

namespace {

constexpr std::uint16_t A = 1, AAAA = 28;
constexpr const char* kMoved4 = "10.89.0.5";

// An unsolicited response holding a record of this type, address and TTL.
bool carries(const datagram& d, std::uint16_t type, const std::string& addr, std::uint32_t ttl) {
  const qtest::message m = qtest::decode(d.bytes);
  if (!m.ok || m.id != 0 || (m.flags & 0x8000) == 0) return false;
  for (const auto& r : m.answers)
    if (r.type == type && r.name == "quenlith.local" && r.addr == addr && r.ttl == ttl) return true;
  return false;
}

// The first datagram that carries it, or nullptr.
const datagram* first_carrying(const std::vector<datagram>& all, std::uint16_t type, const std::string& addr,
                               std::uint32_t ttl) {
  for (const auto& d : all)
    if (carries(d, type, addr, ttl)) return &d;
  return nullptr;
}

std::size_t count_carrying(const std::vector<datagram>& all, std::uint16_t type, const std::string& addr,
                           std::uint32_t ttl) {
  std::size_t n = 0;
  for (const auto& d : all) n += carries(d, type, addr, ttl) ? 1 : 0;
  return n;
}

// The address the responder answers a one-shot A query with, sent to the group.
std::string answered_addr(int port) {
  if (!qtest::wait_claimed()) return "";  // the name is answered once probed
  qtest::client asker;
  if (!asker.send_to(qtest::make_query(0x5151, {{"quenlith.local", A}}), "224.0.0.251", port)) return "";
  datagram reply;
  while (asker.recv(&reply, 2s)) {
    const qtest::message m = qtest::decode(reply.bytes);
    if (m.ok && m.id == 0x5151 && !m.answers.empty()) return m.answers[0].addr;
  }
  return "";
}

// The start's three announcements have all been read: a later clear starts afresh.
bool all_start_copies_heard(qtest::listener& group, std::uint16_t type, const std::string& addr) {
  return group.wait_for([&](const auto& v) { return count_carrying(v, type, addr, 120) >= 3; }, 2s);
}

std::string stats_addr() {
  const std::string text = mdns_stats();
  const std::string key = "\"addr\":\"";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const std::size_t end = text.find('"', at + key.size());
  return text.substr(at + key.size(), end - at - key.size());
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Moves q0 from 10.77.0.1 to another subnet (added first, so that the link
// keeps an address and its multicast route) and back.
void move_address() { ASSERT_EQ(qtest::sh("ip addr add 10.89.0.5/24 dev q0 && ip addr del 10.77.0.1/24 dev q0"), 0); }
void move_back() { qtest::sh("ip addr add 10.77.0.1/24 dev q0 2>/dev/null; ip addr del 10.89.0.5/24 dev q0 2>/dev/null"); }

// Makes q0 again after it was deleted, with its peer q1 in the second host,
// which comes up last: the carrier appears only then. Returns that moment.
qtest::clock::time_point remake_link(const qtest::peer_ns& peer) {
  const std::string prefix = peer.prefix();
  const std::string from_pid = prefix.substr(prefix.find("/proc/") + 6);
  const std::string pid = from_pid.substr(0, from_pid.find('/'));
  EXPECT_EQ(qtest::sh("ip link add q0 type veth peer name q1 netns " + pid +
                      " && sysctl -qw net.ipv6.conf.q0.accept_dad=0 && ip addr add 10.77.0.1/24 dev q0 && "
                      "ip link set q0 up && ip route add 224.0.0.0/4 dev q0"),
            0);
  EXPECT_EQ(peer.run("sysctl -qw net.ipv6.conf.q1.accept_dad=0 && ip link set q1 up && "
                     "ip addr add 10.77.0.2/24 dev q1 && ip route add 224.0.0.0/4 dev q1"),
            0);
  return qtest::clock::now();
}

class Follow : public ::testing::Test {
 protected:
  void TearDown() override {
    mdns_browse_stop();
    mdns_stop();
    mdns_browse_clear();
    move_back();
    mdns_set_addr(nullptr);
    mdns_set_addr6("");
    mdns_set_interface("");
  }
};

}  // namespace

// First, so that the process has made no address call yet.
TEST_F(Follow, StartWithoutAnAddressCallAnnouncesTheLinkAddressNotLoopback) {
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(5353), 0);
  ASSERT_TRUE(group.wait_for([](const auto& v) { return first_carrying(v, A, qtest::kAddr4, 120) != nullptr; }, 2s));
  EXPECT_EQ(first_carrying(group.snapshot(), A, "127.0.0.1", 120), nullptr);
  EXPECT_EQ(stats_addr(), qtest::kAddr4);
  EXPECT_EQ(answered_addr(5353), qtest::kAddr4);
}

TEST_F(Follow, AutomaticAddressMovesWithTheLink) {
  ASSERT_EQ(mdns_set_addr(nullptr), 0);
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(5353), 0);
  ASSERT_TRUE(all_start_copies_heard(group, A, qtest::kAddr4));
  group.clear();

  mdns_events();  // what the start queued
  move_address();
  const auto changed = qtest::clock::now();
  ASSERT_TRUE(group.wait_for([](const auto& v) { return count_carrying(v, A, kMoved4, 120) >= 3; }, 2s))
      << "three announcements of the new address";
  const std::vector<datagram> got = group.snapshot();
  const datagram* goodbye = first_carrying(got, A, qtest::kAddr4, 0);
  const datagram* hello = first_carrying(got, A, kMoved4, 120);
  ASSERT_NE(goodbye, nullptr) << "a goodbye for the old address";
  EXPECT_LE(goodbye->at, hello->at) << "the goodbye comes first";
  EXPECT_LT(qtest::ms_between(changed, hello->at), 2000.0);
  std::printf("follow: kernel change to announcement %.1f ms\n", qtest::ms_between(changed, hello->at));
  EXPECT_EQ(first_carrying(got, A, qtest::kAddr4, 120), nullptr) << "the old address is not announced again";
  EXPECT_EQ(stats_addr(), kMoved4);
  EXPECT_EQ(answered_addr(5353), kMoved4);
  const nlohmann::json events = nlohmann::json::parse(mdns_events(), nullptr, false);
  bool told = false;
  for (const auto& e : events)
    told = told || (e["kind"] == "address_changed" && e["family"] == 4 && e["before"] == qtest::kAddr4 &&
                    e["value"] == kMoved4);
  EXPECT_TRUE(told) << events.dump();

  // And back again, the same way.
  group.clear();
  move_back();
  ASSERT_TRUE(group.wait_for([](const auto& v) { return first_carrying(v, A, qtest::kAddr4, 120) != nullptr; }, 2s));
  EXPECT_NE(first_carrying(group.snapshot(), A, kMoved4, 0), nullptr);
  EXPECT_EQ(answered_addr(5353), qtest::kAddr4);
}

TEST_F(Follow, ExplicitAddressNeverChangesByItself) {
  ASSERT_EQ(mdns_set_addr(qtest::kAddr4), 0);
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(5353), 0);
  ASSERT_TRUE(all_start_copies_heard(group, A, qtest::kAddr4));
  group.clear();

  move_address();
  // Waiting for what must not come: the whole window in which it would.
  EXPECT_FALSE(group.wait_for([](const auto& v) { return !v.empty(); }, 1500ms)) << "nothing is sent";
  EXPECT_EQ(stats_addr(), qtest::kAddr4);
  EXPECT_EQ(answered_addr(5353), qtest::kAddr4);
}

TEST_F(Follow, AutomaticIPv6AddressFollowsAnAddedAddress) {
  qtest::peer_ns peer;  // q1 goes: q0 holds the only IPv6 addresses here
  const std::string ll = qtest::link_local6();
  ASSERT_EQ(mdns_set_addr6(nullptr), 0);
  qtest::listener group(5353, true);
  ASSERT_EQ(mdns_start(5353), 0);
  ASSERT_TRUE(all_start_copies_heard(group, AAAA, ll)) << ll << " " << mdns_stats();
  group.clear();

  const auto changed = qtest::clock::now();
  const std::string global = qtest::add_global6("fd00:77::1");
  ASSERT_TRUE(group.wait_for([&](const auto& v) { return first_carrying(v, AAAA, global, 120) != nullptr; }, 2s));
  const std::vector<datagram> got = group.snapshot();
  // RFC 6762, 6.2: every address valid on the link is published there; the
  // link-local one stays beside the new one, in the same announcement.
  EXPECT_EQ(first_carrying(got, AAAA, ll, 0), nullptr) << "no goodbye for the link-local address";
  EXPECT_TRUE(carries(*first_carrying(got, AAAA, global, 120), AAAA, ll, 120)) << "both addresses announced";
  std::printf("follow: IPv6 address added to announcement %.1f ms\n",
              qtest::ms_between(changed, first_carrying(got, AAAA, global, 120)->at));
  EXPECT_EQ(first_carrying(got, A, qtest::kAddr4, 0), nullptr) << "the IPv4 address stays";

  group.clear();
  qtest::sh("ip -6 addr del fd00:77::1/64 dev q0");
  EXPECT_TRUE(group.wait_for([&](const auto& v) { return first_carrying(v, AAAA, global, 0) != nullptr; }, 2s))
      << "a goodbye for the address that went";
  EXPECT_TRUE(group.wait_for([&](const auto& v) { return first_carrying(v, AAAA, ll, 120) != nullptr; }, 2s));
}

TEST_F(Follow, SelectingAnotherAdapterPublishesItsAddress) {
  ASSERT_EQ(qtest::sh("ip link add q2 type veth peer name q3 && ip link set q2 up && ip link set q3 up && "
                      "ip addr add 10.78.0.1/24 dev q2"),
            0);
  ASSERT_EQ(mdns_start(5353), 0);
  EXPECT_EQ(stats_addr(), qtest::kAddr4);
  ASSERT_EQ(mdns_set_interface("10.78.0.1"), 0);
  EXPECT_EQ(mdns_status(), 1);
  EXPECT_EQ(stats_addr(), "10.78.0.1");
  ASSERT_EQ(mdns_set_interface(""), 0);
  // The selection is gone: the next check finds the first adapter again.
  EXPECT_TRUE(qtest::eventually([] { return stats_addr() == qtest::kAddr4; }, 2s));
  qtest::sh("ip link del q2");
}

TEST_F(Follow, ReMadeLinkIsJoinedAndAnnouncedAgain) {
  qtest::peer_ns peer;
  ASSERT_EQ(mdns_start(5353), 0);
  ASSERT_EQ(answered_addr(5353), qtest::kAddr4);

  ASSERT_EQ(qtest::sh("ip link del q0"), 0);
  const double cpu_before = cpu_seconds();
  const auto gone = qtest::clock::now();
  EXPECT_FALSE(qtest::eventually([] { return mdns_status() != 1; }, 1s)) << "it keeps running";
  const double idle = cpu_seconds() - cpu_before;
  std::printf("follow: %.3f s of CPU in %.0f ms without the link\n", idle, qtest::ms_since(gone));
  EXPECT_LT(idle, 0.3) << "no spinning while the link is gone";

  qtest::listener group(5353, false);
  const auto back = remake_link(peer);
  ASSERT_TRUE(group.wait_for([](const auto& v) { return first_carrying(v, A, qtest::kAddr4, 120) != nullptr; }, 2s))
      << "announced on the link that came back";
  std::printf("follow: carrier to announcement %.1f ms\n",
              qtest::ms_between(back, first_carrying(group.snapshot(), A, qtest::kAddr4, 120)->at));
  EXPECT_EQ(answered_addr(5353), qtest::kAddr4) << "a query to the group is heard again";
  EXPECT_TRUE(qtest::eventually([] { return std::string(mdns_interfaces()).find("\"q0\"") != std::string::npos; }, 2s))
      << mdns_interfaces();
}

TEST_F(Follow, BrowserOnItsOwnSocketJoinsTheReMadeLink) {
  qtest::peer_ns peer;
  ASSERT_EQ(mdns_browse_start(), 0);
  ASSERT_GE(g_ctx.sockets.browse.load(), 0) << "a socket of its own";
  ASSERT_EQ(qtest::sh("ip link del q0"), 0);
  remake_link(peer);
  ASSERT_TRUE(qtest::eventually(
      [&] {
        // Resent until heard: the check that rejoins runs a moment after the carrier.
        peer.multicast(qtest::make_response(0, {{"peer.local", A, 0x8001, 120, qtest::rdata_a(qtest::kPeerAddr4)}}));
        return std::string(mdns_browse_results()).find("peer.local") != std::string::npos;
      },
      3s));
}
