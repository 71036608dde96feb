// SPDX-License-Identifier: MIT
// A hundred hosts on a bridge, each running the library's responder: a late
// browser lists all of them complete within a second, with the packets it
// sent counted on the bridge beside those of python-zeroconf's browser on
// the same link; an early browser hears them all as they start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "api/context.h"
#include "bridge.h"
#include "base/core.h"
#include "mdns.h"
#include "netns.h"
#include "browser/querier.h"

using namespace std::chrono_literals;

namespace {

// Both tests drive the library's process-wide browser from the test process, while a fleet holds
// the bridge and the publishers started on it. The late test waits until the publishers answer and
// the link goes quiet, times the browse and reads its counts, and only then runs the
// python-zeroconf browser. The early test reverses the order and browses before the first
// publisher starts. Both judge completion by finding the fleet's publishers in the library's
// cache, so each clears it before and after browsing.
constexpr int kPublishers = 100;

struct fleet {
  qtest::bridge_link link;
  std::vector<qtest::publisher> pubs;
  explicit fleet(int hosts) : link(hosts) {}
  // Hosts count from 1, so start(100) on a link of 101 leaves host 101 free for another browser. A
  // publisher that fails to start stays in pubs, and answering() still waits for its name.
  void start(int count) {
    for (int i = 1; i <= count; ++i) {
      pubs.push_back(qtest::publisher_on(i));
      EXPECT_GT(qtest::start_publisher(link, pubs.back(), QMDNS_PUBLISHER), 0);
    }
  }
  bool answering() const {
    std::vector<std::string> hosts;
    for (const auto& p : pubs) hosts.push_back(p.host_name);
    return qtest::wait_answering(hosts, 60000);
  }
};

double since(qtest::clock::time_point t) { return std::chrono::duration<double>(qtest::clock::now() - t).count(); }

// The last line python-zeroconf's browser printed, as {"resolved", "seconds"}.
nlohmann::json last_line(const std::string& path) {
  std::ifstream in(path);
  nlohmann::json last = nlohmann::json::object();
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a half-written line into a non-object, so the last whole
    // result stands. A missing or empty file gives {}, which callers read as 0 resolved.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) last = j;
  }
  return last;
}

}  // namespace

TEST(ManyHostsSlow, LateBrowserListsAHundredWithinOneSecondComparedWithPythonZeroconf) {
  // Hosts 1..100 publish; host 101 runs python-zeroconf's browser.
  fleet f(kPublishers + 1);
  ASSERT_TRUE(f.link.ok());
  f.start(kPublishers);
  ASSERT_TRUE(f.answering());
  qtest::query_counter counter;
  ASSERT_TRUE(counter.ok());
  ASSERT_TRUE(counter.wait_quiet(700, 20000)) << "the announcements end";

  mdns_browse_clear();
  ASSERT_EQ(mdns_set_interface(qtest::kBridgeAddr4), 0);
  const auto start = qtest::clock::now();
  ASSERT_EQ(mdns_browse_start(), 0);
  // The result is dropped because a timeout shows below: the count misses 100 and ours is about 10
  // s, over the 1 s limit.
  qtest::eventually([&] { return qtest::complete_in_cache(f.pubs) == kPublishers; }, 10s);
  const double ours = since(start);
  const int our_packets = counter.queries_from(qtest::kBridgeAddr4);
  qmdns::querier_counts asked;
  {
    // The lock covers only the copy of the counts and is released before the browser is stopped.
    qmdns::lock_hold hold;
    asked = qmdns::querier_counts_locked(qmdns::g_ctx.browser.questions);
  }
  EXPECT_EQ(qtest::complete_in_cache(f.pubs), kPublishers);
  mdns_browse_stop();
  mdns_browse_clear();

  const std::string out = "/tmp/qmdns-zc-browse-" + std::to_string(getpid()) + ".log";
  const std::string zc_addr = qtest::bridge_link::host_addr(kPublishers + 1);
  const int zc = f.link.spawn(kPublishers + 1,
                              {"/usr/bin/python3", "-B", QMDNS_ZC_BROWSE, zc_addr, std::string(qtest::kBridgeType) + ".local."},
                              out);
  ASSERT_GT(zc, 0);
  qtest::eventually([&] { return last_line(out).value("resolved", 0) >= kPublishers; }, 30s);
  const nlohmann::json theirs = last_line(out);
  // One counter serves both browsers, as each sends from its own address.
  const int their_packets = counter.queries_from(zc_addr);
  f.link.end(zc);
  std::remove(out.c_str());

  std::printf("quenlith's questions: %llu in %llu messages besides the enumeration query, %llu known answers\n",
              static_cast<unsigned long long>(asked.questions), static_cast<unsigned long long>(asked.messages),
              static_cast<unsigned long long>(asked.known_answers));
  std::printf("| publishers | browser | seconds until complete | queries sent |\n");
  std::printf("| %d | quenlith | %.3f | %d |\n", kPublishers, ours, our_packets);
  std::printf("| %d | python-zeroconf | %.3f (%d resolved) | %d |\n", kPublishers, theirs.value("seconds", 0.0),
                theirs.value("resolved", 0), their_packets);
  // Only the library's time is asserted; python-zeroconf's figures are just printed.
  EXPECT_LT(ours, 1.0);
}

TEST(ManyHostsSlow, EarlyBrowserHearsAHundredPublishersStart) {
  fleet f(kPublishers);
  ASSERT_TRUE(f.link.ok());
  mdns_browse_clear();
  ASSERT_EQ(mdns_set_interface(qtest::kBridgeAddr4), 0);
  ASSERT_EQ(mdns_browse_start(), 0);
  // Taken before the first launch, so the printed time includes starting all hundred publishers.
  const auto start = qtest::clock::now();
  f.start(kPublishers);
  EXPECT_TRUE(qtest::eventually([&] { return qtest::complete_in_cache(f.pubs) == kPublishers; }, 30s))
      << qtest::complete_in_cache(f.pubs) << " complete";
  std::printf("early browser: %d publishers complete %.3f s after the first started\n",
              qtest::complete_in_cache(f.pubs), since(start));
  mdns_browse_stop();
  mdns_browse_clear();
}
