// SPDX-License-Identifier: MIT
// Names on the wire of the running responder: a dotted instance name goes out
// as one label and is answered when asked for as one; a subtype is announced,
// answered and withdrawn; the reverse names of the host's addresses are
// answered with its name. Read with the test decoder and hand-written bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "context.h"
#include "base/core.h"
#include "loop/loop.h"
#include "mdns.h"
#include "netns.h"
#include "wire.h"

using namespace qmdns;
using namespace std::chrono_literals;
using qtest::datagram;
using bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint16_t PTR = 12, SRV = 33;

// "Living Room.2" "_http" "_tcp" "local" as labels.
const bytes kDotted = qtest::hex(
    "0d 4c 69 76 69 6e 67 20 52 6f 6f 6d 2e 32 05 5f 68 74 74 70 04 5f 74 63 70 05 6c 6f 63 61 6c 00");

bool contains(const bytes& haystack, const bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The reverse name of an IPv6 address, written here apart from the library.
std::string ip6_reverse(const std::string& addr) {
  unsigned char b[16];
  if (inet_pton(AF_INET6, addr.c_str(), b) != 1) return "";
  std::string out;
  char nibble[8];
  for (int i = 15; i >= 0; --i) {
    std::snprintf(nibble, sizeof nibble, "%x.%x.", b[i] & 0x0F, b[i] >> 4);
    out += nibble;
  }
  return out + "ip6.arpa";
}

// The records of the first IPv4 group datagram with this ID, once it is there.
qtest::message group_reply(qtest::listener& group, std::uint16_t id) {
  qtest::message found;
  group.wait_for([&](const std::vector<datagram>& v) {
    for (const datagram& d : v) {
      qtest::message m = qtest::decode(d.bytes);
      if (d.family == AF_INET && m.ok && m.id == id) {
        found = m;
        return true;
      }
    }
    return false;
  }, 3s);
  return found;
}

// A PTR record of owner to a target whose wire form is target, with this TTL,
// in one of the IPv4 datagrams heard so far.
bool heard_ptr(const std::vector<datagram>& v, const std::string& owner, const bytes& target, std::uint32_t ttl) {
  for (const datagram& d : v) {
    if (d.family != AF_INET) continue;
    for (const qtest::record& r : qtest::decode(d.bytes).answers)
      if (r.type == PTR && r.name == owner && r.rdata == target && r.ttl == ttl) return true;
  }
  return false;
}

// How many IPv4 datagrams heard so far hold that PTR record.
int count_ptr(const std::vector<datagram>& v, const std::string& owner, const bytes& target) {
  int n = 0;
  for (const datagram& d : v) {
    if (d.family != AF_INET) continue;
    for (const qtest::record& r : qtest::decode(d.bytes).answers)
      if (r.type == PTR && r.name == owner && r.rdata == target) {
        ++n;
        break;
      }
  }
  return n;
}

// A record announced within the last second is not multicast again for a
// query (RFC 6762, 6): the library's clock is moved past that second.
void let_a_second_pass() { g_mono_offset_ms.fetch_add(1000); }

class NamesWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ll_ = qtest::link_local6();
    ASSERT_FALSE(ll_.empty());
    qtest::reset_context(ll_.c_str());
    mdns_clear_services();
  }
  void TearDown() override {
    mdns_stop();
    mdns_clear_services();
  }
  std::string ll_;
};

TEST_F(NamesWire, DottedInstanceSubtypeAndReverseNames) {
  qtest::listener group;
  ASSERT_EQ(mdns_add_service("_http._tcp,_printer", "Living Room.2", 8080, "{\"a\":\"1\"}"), 0);
  ASSERT_EQ(mdns_add_service("_http._tcp", "Plain", 8081, nullptr), 1);
  ASSERT_EQ(mdns_start(0), 0);
  EXPECT_TRUE(group.wait_for([](const std::vector<datagram>& v) {
    return heard_ptr(v, "_printer._sub._http._tcp.local", kDotted, 4500) &&
           heard_ptr(v, "_http._tcp.local", kDotted, 4500);
  }, 5s)) << "the announcement carries the type and subtype PTRs to the one-label instance";
  // The whole burst first, so that no later copy of it counts as a fresh multicast.
  EXPECT_TRUE(group.wait_for([](const std::vector<datagram>& v) {
    return count_ptr(v, "_http._tcp.local", kDotted) >= 3;
  }, 5s));
  let_a_second_pass();

  qtest::client asker;
  // The instance asked for as the one label it is.
  bytes q = qtest::hex("51 01 00 00 00 01 00 00 00 00 00 00");
  q.insert(q.end(), kDotted.begin(), kDotted.end());
  qtest::put_u16(q, SRV);
  qtest::put_u16(q, 1);
  ASSERT_TRUE(asker.send_to(q, qtest::kAddr4, 5353));
  qtest::message m = group_reply(group, 0x5101);
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].type, SRV);
  EXPECT_EQ(m.answers[0].port, 8080);

  // Browsing the subtype finds only the instance that registered it.
  let_a_second_pass();
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x5102, {{"_printer._sub._http._tcp.local", PTR}}), qtest::kAddr4, 5353));
  m = group_reply(group, 0x5102);
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].target_wire, kDotted);

  // The reverse names of both published addresses.
  const std::string names[] = {"1.0.77.10.in-addr.arpa", ip6_reverse(ll_)};
  std::uint16_t id = 0x5103;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(asker.send_to(qtest::make_query(id, {{name, PTR}}), qtest::kAddr4, 5353));
    m = group_reply(group, id++);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0].name, name);
    EXPECT_EQ(m.answers[0].target, "quenlith.local");
    EXPECT_EQ(m.answers[0].rclass, 0x8001);
    EXPECT_EQ(m.answers[0].ttl, 120u);
  }

  // Removing the service withdraws its subtype PTR with it.
  group.clear();
  ASSERT_EQ(mdns_remove_service("_http._tcp,_printer", "Living Room.2"), 0);
  EXPECT_TRUE(group.wait_for([](const std::vector<datagram>& v) {
    return heard_ptr(v, "_printer._sub._http._tcp.local", kDotted, 0) && heard_ptr(v, "_http._tcp.local", kDotted, 0);
  }, 3s));
  for (const datagram& d : group.snapshot())
    EXPECT_FALSE(contains(d.bytes, qtest::hex("05 50 6c 61 69 6e"))) << "the other service is left alone";
}

}  // namespace
