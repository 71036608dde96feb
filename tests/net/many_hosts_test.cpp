// SPDX-License-Identifier: MIT
// A late browser on a link of hosts that each run the library's responder
// (one process per namespace, on a bridge): it finds what is there by
// asking, complete with port, TXT, host and address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/context.h"
#include "bridge.h"
#include "base/core.h"
#include "mdns.h"
#include "netns.h"

using namespace std::chrono_literals;

namespace {

struct late_browse {
  int complete;
  double seconds;
  int queries;  // sent by the browser until then, counted on the bridge
};

// Publishers on hosts 1..count, all answering before the browser starts;
// then the browser runs (on the running responder's socket when shared)
// until all are complete or the deadline passes.
late_browse browse_late(int count, std::chrono::milliseconds deadline, bool shared = false) {
  qtest::bridge_link link(count);
  EXPECT_TRUE(link.ok()) << "cannot build the bridge";
  if (!link.ok()) return {0, 0, 0};
  std::vector<qtest::publisher> pubs;
  std::vector<std::string> hosts;
  for (int i = 1; i <= count; ++i) {
    pubs.push_back(qtest::publisher_on(i));
    hosts.push_back(pubs.back().host_name);
    EXPECT_GT(qtest::start_publisher(link, pubs.back(), QMDNS_PUBLISHER), 0);
  }
  EXPECT_TRUE(qtest::wait_answering(hosts, 30000)) << "the publishers answer";
  qtest::query_counter counter;
  EXPECT_TRUE(counter.ok() && counter.wait_quiet(700, 20000)) << "the announcements end";
  mdns_browse_clear();
  EXPECT_EQ(mdns_set_interface(qtest::kBridgeAddr4), 0);
  if (shared) {
    EXPECT_EQ(mdns_start(0), 0);
  }
  const auto start = qtest::clock::now();
  EXPECT_EQ(mdns_browse_start(), 0);
  qtest::eventually([&] { return qtest::complete_in_cache(pubs) == count; }, deadline);
  const double seconds = std::chrono::duration<double>(qtest::clock::now() - start).count();
  const int complete = qtest::complete_in_cache(pubs);
  const int queries = counter.queries_from(qtest::kBridgeAddr4);
  if (shared) {
    EXPECT_LT(qmdns::g_ctx.sockets.browse.load(), 0) << "browsing shared the responder's socket";
  }
  mdns_browse_stop();
  mdns_browse_clear();
  if (shared) mdns_stop();
  return {complete, seconds, queries};
}

}  // namespace

TEST(ManyHosts, OnePublisherIsCompleteWithin150ms) {
  const late_browse got = browse_late(1, 3s);
  std::printf("1 publisher: complete after %.3f s, %d queries\n", got.seconds, got.queries);
  EXPECT_EQ(got.complete, 1);
  EXPECT_LT(got.seconds, 0.150);
}

TEST(ManyHosts, LateBrowserListsTwentyPublishersWithinThreeSeconds) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "own socket");
    const late_browse got = browse_late(20, 3s, shared);
    std::printf("20 publishers, %s: %d complete after %.3f s, %d queries\n", shared ? "shared" : "own socket",
                got.complete, got.seconds, got.queries);
    EXPECT_EQ(got.complete, 20);
  }
}
