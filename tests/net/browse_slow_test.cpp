// SPDX-License-Identifier: MIT
// The browse repeats its service-enumeration query a second after the
// first, then each gap twice the one before (RFC 6762, 5.2), so that a
// browser left running goes quiet. Slow by nature, so it stands apart from
// the other browse tests.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "mdns.h"
#include "netns.h"
#include "wire.h"

using namespace std::chrono_literals;
using qtest::datagram;

namespace {

std::vector<datagram> seeds(const std::vector<datagram>& all) {
  std::vector<datagram> out;
  for (const auto& d : all) {
    qtest::message m = qtest::decode(d.bytes);
    if (m.ok && (m.flags & 0x8000) == 0 && m.questions.size() == 1 &&
        m.questions[0].name == "_services._dns-sd._udp.local" && m.questions[0].type == 12)
      out.push_back(d);
  }
  return out;
}

double seconds_between(const datagram& a, const datagram& b) {
  return std::chrono::duration<double>(b.at - a.at).count();
}

}  // namespace

TEST(BrowseSlow, TheSeedIsRepeatedWithGapsThatDouble) {
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_browse_start(), 0);
  // At once, then after 1, 2, 4, 8 and 16 s: six within 35 s, and no seventh.
  group.wait_for([](const std::vector<datagram>& v) { return seeds(v).size() >= 7; }, 35s);
  const std::vector<datagram> got = seeds(group.snapshot());
  EXPECT_EQ(mdns_browse_stop(), 0);
  ASSERT_EQ(got.size(), 6u);
  std::printf("seed gaps:");
  for (std::size_t i = 1; i < got.size(); ++i) {
    const double gap = seconds_between(got[i - 1], got[i]);
    const double want = static_cast<double>(1u << (i - 1));
    std::printf(" %.2f", gap);
    EXPECT_GE(gap, want - 0.2) << "gap " << i;
    EXPECT_LE(gap, want + 1.0) << "gap " << i;
  }
  std::printf(" s\n");
}
