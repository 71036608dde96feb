// SPDX-License-Identifier: MIT
// The calls that change what a running responder publishes return at once:
// their goodbyes and announcements leave as bursts whose later copies are
// jobs of the loop. What goes on the wire, and its spacing, the wire tests
// show (host_wire_test.cpp); here the calls are timed, and one of each kind
// of burst is seen to go out whole after the call has returned.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "claim.h"
#include "context.h"
#include "mdns.h"
#include "netns.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using qtest::datagram;

struct timed_call {
  const char* what;
  // The call, given the trial's number: each trial changes something.
  std::function<int(int)> call;
  int expect;
  // What a trial needs first, not timed.
  std::function<void()> prepare = [] {};
};

void add_services(int count) {
  for (int i = 0; i < count; ++i)
    ASSERT_GE(mdns_add_service("_http._tcp", ("Web " + std::to_string(i)).c_str(), 8000 + i, "{\"path\":\"/\"}"), 0);
}

// The shortest and the longest of the trials. The shortest is what the call
// costs; the longest only shows it never waits out a burst's pause (the
// machine may stall any one call).
struct spread {
  std::chrono::microseconds shortest, longest;
};

spread time_trials(const timed_call& c, int trials) {
  spread s{std::chrono::hours(1), std::chrono::microseconds(0)};
  for (int i = 0; i < trials; ++i) {
    // Each trial starts from a settled responder, so that it pays for the
    // first copy of its burst (a probe round under way would hold an
    // announcement back).
    c.prepare();
    EXPECT_TRUE(qtest::eventually([] { return qtest::bursts_done(); }, 5s));
    const auto t0 = qtest::clock::now();
    const int rc = c.call(i);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(qtest::clock::now() - t0);
    EXPECT_EQ(rc, c.expect) << c.what << " trial " << i << ": " << mdns_last_error();
    s.shortest = std::min(s.shortest, took);
    s.longest = std::max(s.longest, took);
  }
  return s;
}

// The responses among the datagrams heard.
std::vector<qtest::message> responses(const std::vector<datagram>& got) {
  std::vector<qtest::message> out;
  for (const datagram& d : got) {
    qtest::message m = qtest::decode(d.bytes);
    if (m.ok && (m.flags & 0x8000) != 0) out.push_back(std::move(m));
  }
  return out;
}

// The copies of a burst: the datagrams that left together (a copy of a large
// record set is several messages), as the times they left at.
std::vector<qtest::clock::time_point> copies(const std::vector<datagram>& got) {
  std::vector<qtest::clock::time_point> out;
  for (const datagram& d : got) {
    const qtest::message m = qtest::decode(d.bytes);
    if (!m.ok || (m.flags & 0x8000) == 0) continue;
    if (out.empty() || d.at - out.back() > 30ms) out.push_back(d.at);
  }
  return out;
}

class SettersReturn : public ::testing::Test {
 protected:
  void SetUp() override {
    qtest::reset_context("");
    ASSERT_EQ(mdns_set_hostname("setters"), 0);
    add_services(16);
    // One family's copies: the IPv6 ones leave with them, microseconds apart.
    listener_ = std::make_unique<qtest::listener>(5353, false);
    ASSERT_EQ(mdns_start(0), 0) << mdns_last_error();
    ASSERT_TRUE(qtest::wait_claimed());
    ASSERT_TRUE(qtest::eventually([] { return qtest::bursts_done(); }, 3s));
  }
  void TearDown() override {
    mdns_stop();
    mdns_clear_services();
    mdns_set_addr("");
    mdns_set_addr6("");
    listener_.reset();
  }
  std::unique_ptr<qtest::listener> listener_;
};

}  // namespace

TEST_F(SettersReturn, EveryChangeReturnsWithinAMillisecond) {
  const std::string ll = qtest::link_local6();
  const std::vector<timed_call> calls = {
      {"mdns_set_hostname", [](int i) { return mdns_set_hostname(i % 2 == 0 ? "setters-b" : "setters"); }, 0},
      {"mdns_set_addr", [](int i) { return mdns_set_addr(i % 2 == 0 ? "10.77.0.9" : qtest::kAddr4); }, 0},
      {"mdns_set_addr6", [&ll](int i) { return mdns_set_addr6(i % 2 == 0 ? ll.c_str() : ""); }, 0},
      {"mdns_add_service (new TXT)",
       [](int i) { return mdns_add_service("_http._tcp", "Web 0", 8000, ("{\"v\":\"" + std::to_string(i) + "\"}").c_str()); },
       0},
      {"mdns_add_service (new port)", [](int i) { return mdns_add_service("_http._tcp", "Web 1", 9000 + i, nullptr); }, 1},
      {"mdns_remove_service",
       [](int i) {
         const std::string name = "Web " + std::to_string(2 + i);
         return mdns_remove_service("_http._tcp", name.c_str());
       },
       0},
      {"mdns_clear_services", [](int) { return mdns_clear_services(); }, 0, [] { add_services(16); }},
  };
  for (const timed_call& c : calls) {
    const spread s = time_trials(c, 5);
    std::printf("%-28s shortest %5lld us, longest %6lld us\n", c.what, static_cast<long long>(s.shortest.count()),
                static_cast<long long>(s.longest.count()));
    EXPECT_LT(s.shortest, 1ms) << c.what;
    EXPECT_LT(s.longest, 100ms) << c.what << " waited out a pause of its burst";
  }
}

// After the call has returned, its burst goes out whole: the goodbye of a
// removed service twice 250 ms apart, an announcement three times 100 ms
// apart.
TEST_F(SettersReturn, TheBurstsFollowTheReturnedCall) {
  listener_->clear();
  ASSERT_EQ(mdns_remove_service("_http._tcp", "Web 3"), 0);
  ASSERT_TRUE(listener_->wait_for([](const auto& got) { return responses(got).size() >= 2; }, 3s));
  std::vector<datagram> got = listener_->snapshot();
  ASSERT_EQ(responses(got).size(), 2u);
  for (const qtest::message& m : responses(got))
    for (const auto& r : m.answers) EXPECT_EQ(r.ttl, 0u) << r.name;
  EXPECT_GE(got[1].at - got[0].at, 200ms);
  EXPECT_LT(got[1].at - got[0].at, 1s);

  ASSERT_TRUE(qtest::eventually([] { return qtest::bursts_done(); }, 3s));
  listener_->clear();
  ASSERT_EQ(mdns_set_addr("10.77.0.9"), 0);
  ASSERT_TRUE(listener_->wait_for([](const auto& got) { return copies(got).size() >= 3; }, 3s));
  std::this_thread::sleep_for(300ms);  // no fourth copy
  const std::vector<qtest::clock::time_point> sent = copies(listener_->snapshot());
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i] - sent[i - 1], 80ms);
    EXPECT_LT(sent[i] - sent[i - 1], 1s);
  }
}
