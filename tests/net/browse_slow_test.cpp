// The own-socket browse repeats its service-enumeration query every 30
// seconds. Slow by nature, so it stands apart from the other browse tests.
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

TEST(BrowseSlow, OwnSocketRepeatsTheSeedEveryThirtySeconds) {
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_browse_start(), 0);
  // At once, from the thread within about two seconds, then 30 s later.
  const bool three = group.wait_for([](const std::vector<datagram>& v) { return seeds(v).size() >= 3; }, 45s);
  const std::vector<datagram> got = seeds(group.snapshot());
  EXPECT_EQ(mdns_browse_stop(), 0);
  ASSERT_TRUE(three) << got.size() << " seeds";
  ASSERT_EQ(got.size(), 3u);
  const double first_repeat = seconds_between(got[0], got[1]);
  const double period = seconds_between(got[1], got[2]);
  std::printf("seed gaps: %.2f s, then %.2f s\n", first_repeat, period);
  EXPECT_LT(first_repeat, 3.5);
  // The clock counts whole seconds and the thread looks at it at least once
  // a second, so the period may stretch or shrink by about a second.
  EXPECT_GE(period, 28.5);
  EXPECT_LE(period, 32.5);
}
