// SPDX-License-Identifier: MIT
// Which addresses are automatic after which setter call, and the goodbye
// that withdraws replaced address records, read with the test decoder.
// Nothing here opens a socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/context.h"
#include "responder/follow.h"
#include "mdns.h"
#include "wire.h"

using namespace qmdns;

namespace {

// Both flags are compared as a pair, so a setter that disturbs the other family's flag is caught
// too.
struct automatic {
  bool v4, v6;
  bool operator==(const automatic&) const = default;
};

// Reads both flags under one hold, so they belong to the same moment.
automatic automatic_now() {
  lock_hold hold;
  return {g_ctx.responder.host.addr_auto, g_ctx.responder.host.addr6_auto};
}

// GoogleTest finds this operator through the type's namespace and prints readable flags when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const automatic& a) { return os << "{v4 " << a.v4 << ", v6 " << a.v6 << "}"; }

}  // namespace

TEST(FollowState, EachSetterCallLeavesTheAddressAutomaticOrNot) {
  lock_frame();
  // Needs the flags as the process starts with them, so no setter may have changed them before.
  EXPECT_EQ(automatic_now(), (automatic{true, false})) << "before any call: IPv4 automatic, no IPv6";
  struct step {
    const char* what;
    // Must return 0 when the step went as planned. The row with the invalid address therefore
    // turns its expected -1 into 0, and rows with two calls add the results, so that one failure
    // shows.
    int (*call)();
    automatic after;
  };
  const step steps[] = {
      {"explicit IPv4", [] { return mdns_set_addr("192.0.2.7"); }, {false, false}},
      {"IPv6 auto-detected", [] { return mdns_set_addr6(nullptr); }, {false, true}},
      {"IPv4 text through the IPv6 setter", [] { return mdns_set_addr6("192.0.2.8"); }, {false, true}},
      {"invalid IPv4 changes nothing", [] { return mdns_set_addr("300.1.1.1") == -1 ? 0 : 1; }, {false, true}},
      {"IPv4 auto-detected (NULL)", [] { return mdns_set_addr(nullptr); }, {true, true}},
      {"explicit IPv6", [] { return mdns_set_addr6("fd00::7"); }, {true, false}},
      {"IPv4 explicit, then empty", [] { return mdns_set_addr("192.0.2.9") + mdns_set_addr(""); }, {true, false}},
      {"IPv6 auto, then cleared", [] { return mdns_set_addr6(nullptr) + mdns_set_addr6(""); }, {true, false}},
  };
  for (const step& s : steps) {
    EXPECT_EQ(s.call(), 0) << s.what;
    // The state carries over: IPv6 turned automatic in the second step must stay so through the
    // next three.
    EXPECT_EQ(automatic_now(), s.after) << s.what;
  }
}

TEST(FollowGoodbye, WithdrawsTheReplacedRecordsWithTimeToLiveZero) {
  lock_frame();
  // An address that is null, empty or unreadable adds no record; with none at all the builder
  // returns 0.
  struct gcase {
    const char* old4;
    const char* old6;
    std::vector<std::string> records;  // type, address
  };
  const gcase cases[] = {
      {"10.77.0.1", nullptr, {"A 10.77.0.1"}},
      {nullptr, "fd00::1", {"AAAA fd00::1"}},
      {"10.77.0.1", "fe80::1", {"A 10.77.0.1", "AAAA fe80::1"}},
      {nullptr, "", {}},
      {"not an address", nullptr, {}},
  };
  lock_hold hold;
  // Only the name comes from the host. The withdrawn addresses are the arguments, as the host may
  // already hold new ones.
  copy_text(g_ctx.responder.host.hostname, "quenlith");
  for (const gcase& c : cases) {
    packet_buffer pb;
    const std::uint64_t len = build_address_goodbye(&pb, host_identity_locked(g_ctx.responder.host), c.old4, c.old6);
    if (c.records.empty()) {
      EXPECT_EQ(len, 0u);
      // Nothing was built, so there is no message to decode.
      continue;
    }
    const qtest::message m = qtest::decode(pb.data, len);
    ASSERT_TRUE(m.ok);
    // The response and authoritative-answer bits.
    EXPECT_EQ(m.flags, 0x8400);
    EXPECT_EQ(m.qdcount, 0);
    std::vector<std::string> got;
    for (const auto& r : m.answers) {
      EXPECT_EQ(r.name, "quenlith.local");
      EXPECT_EQ(r.ttl, 0u);
      EXPECT_EQ(r.rclass, 0x8001);
      got.push_back(std::string(r.type == 1 ? "A " : "AAAA ") + r.addr);
    }
    // Compares the order as well: A comes before AAAA.
    EXPECT_EQ(got, c.records);
  }
}
