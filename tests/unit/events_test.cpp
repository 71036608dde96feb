// SPDX-License-Identifier: MIT
// The event queue without sockets: which cache updates make which events,
// the descriptor's readiness, the overflow of the bounded queue, and taking
// events into a caller's buffer a whole event at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "api/dispatch.h"
#include "api/context.h"
#include "browser/browser.h"
#include "context.h"
#include "events/events.h"
#include "loop/loop.h"
#include "mdns.h"
#include "sender.h"
#include "wire.h"

using namespace qmdns;
using nlohmann::json;

namespace {

constexpr std::uint16_t A = 1, PTR = 12;

// The queue, the browser cache and the host live in the process-wide g_ctx, so SetUp resets all
// three. Tests feed records in with upsert() and read the outcome with take(), which drains the
// queue, so a take() shows only what was queued since the previous one.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_frame();
    // Fatal on purpose: with an IPv4 socket open, SetUp returns here before it touches the shared
    // state.
    ASSERT_EQ(g_ctx.sockets.sock4.load(), -1);
    lock_hold hold;
    qtest::reset_host_locked("10.77.0.1");
    qtest::clear_browse_locked();
    events_reset_locked(qmdns::g_ctx.events);
  }
  void TearDown() override {
    // The clock offsets are globals that outlast a test; CacheUpdatesAddChangeAndRemove leaves the
    // monotonic one at 5,000,000 ms.
    g_clock_offset_s.store(0);
    g_mono_offset_ms.store(0);
    lock_hold hold;
    g_ctx.browser.browsing.store(0);
    events_reset_locked(qmdns::g_ctx.events);
  }

  // Puts one record straight into the cache, as if heard from 10.77.0.2. That source is fixed, so
  // a test that needs several hosts has to call browser_take_locked() itself.
  static void upsert(const char* name, std::uint16_t type, const char* ip, const char* target, std::uint32_t ttl,
                     bool cache_flush = false) {
    lock_hold hold;
    browser_take_locked(qmdns::g_ctx.browser, name, type, ip, 0, target, nullptr, "10.77.0.2", ttl, cache_flush);
  }

  // Takes every pending event; fails the test when the text is no JSON array.
  static json take() {
    const std::string text = mdns_events();
    // The false turns exceptions off: bad text gives a discarded value, for which is_array() is
    // false. The test then fails with the text shown and goes on with an empty array.
    json doc = json::parse(text, nullptr, false);
    EXPECT_TRUE(doc.is_array()) << text;
    return doc.is_array() ? doc : json::array();
  }

  static std::vector<std::string> kinds(const json& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["kind"]);
    return out;
  }

  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The timeout of 0 makes poll() report the present state without waiting. Masking with POLLIN
    // keeps an error or hang-up from counting as readable.
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }
};

}  // namespace

TEST_F(Events, CacheUpdatesAddChangeAndRemove) {
  // The steps form one sequence, not separate cases: each acts on the cache the earlier ones left,
  // so their order matters. Empty kinds mean the step must queue nothing.
  struct step {
    const char* what;
    const char* name;
    std::uint16_t type;
    const char* ip;
    const char* target;
    std::uint32_t ttl;
    std::vector<std::string> kinds;
    bool flush;
    std::int64_t at_ms;  // on the monotonic clock
  } steps[] = {
      {"a new record", "peer.local", A, "10.0.0.1", nullptr, 120, {"browse_added"}, true, 0},
      {"a refresh of its lifetime alone", "peer.local", A, "10.0.0.1", nullptr, 4500, {}, true, 0},
      // RFC 6762, section 10.2: the record replaces the member of its set heard over a second before.
      {"new data with the cache-flush bit", "PEER.local", A, "10.0.0.2", nullptr, 120, {"browse_changed"}, true, 2000},
      {"other data without the cache-flush bit joins the set", "PEER.local", A, "10.0.0.3", nullptr, 120,
       {"browse_added"}, false, 2000},
      {"one PTR instance", "_http._tcp.local", PTR, nullptr, "x._http._tcp.local", 4500, {"browse_added"}, false,
       2000},
      {"another instance of the shared PTR", "_http._tcp.local", PTR, nullptr, "y._http._tcp.local", 4500,
       {"browse_added"}, false, 2000},
      {"a goodbye, which takes effect one second later", "_http._tcp.local", PTR, nullptr, "x._http._tcp.local", 0,
       {}, false, 2000},
      {"a goodbye for what was never cached", "other.local", A, "10.0.0.9", nullptr, 0, {}, false, 2000},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    g_mono_offset_ms.store(s.at_ms);
    upsert(s.name, s.type, s.ip, s.target, s.ttl, s.flush);
    const json got = take();
    EXPECT_EQ(kinds(got), s.kinds);
    // With no event there is no got[0] to look into.
    if (got.empty()) continue;
    if (s.ip != nullptr) {
      EXPECT_EQ(got[0]["row"]["ip"], s.ip);
    }
    if (s.target != nullptr) {
      EXPECT_EQ(got[0]["row"]["target"], s.target);
    }
    if (s.ttl == 0) {
      EXPECT_EQ(got[0]["row"]["expires_in"], 0);
    }
  }
  // The goodbye was heard at 2000 ms and takes effect at 3000, so 3001 is just past it. The browse
  // results are asked for only to make the expiry happen; their text is not needed.
  g_mono_offset_ms.store(3001);
  (void)mdns_browse_results();
  const json farewell = take();
  ASSERT_EQ(kinds(farewell), std::vector<std::string>{"browse_removed"}) << "the goodbye a second later";
  EXPECT_EQ(farewell[0]["row"]["target"], "x._http._tcp.local");
  // Expiry removes what is left, one event per record.
  // Expiry runs on the monotonic clock.
  g_mono_offset_ms.store(5000 * 1000);
  // The longest lifetime left is that of the y instance: heard at 2000 ms with 4500 s, it ends at
  // 4,502,000 ms, before the 5,000,000 set here.
  EXPECT_EQ(std::string(mdns_browse_results()), "[]");
  const json expired = take();
  EXPECT_EQ(kinds(expired), (std::vector<std::string>{"browse_removed", "browse_removed", "browse_removed"}));
}

TEST_F(Events, AFullCacheReportsTheRecordItGivesUp) {
  // From four hosts: one alone holds no more than half the cache.
  for (int i = 0; i < kMaxBrowse; ++i) {
    lock_hold hold;
    browser_take_locked(qmdns::g_ctx.browser, ("h" + std::to_string(i) + ".local").c_str(), A, "10.0.0.1", 0, nullptr, nullptr,
                  ("10.77.0." + std::to_string(2 + i % 4)).c_str(), 120);
  }
  // This take() also clears the queue, so that the next one shows the effect of the extra record
  // alone.
  EXPECT_EQ(take().size(), static_cast<std::size_t>(kMaxEvents + 1)) << "the queue holds 64 and marks the overflow";
  upsert("one-more.local", A, "10.0.0.2", nullptr, 120);
  const json got = take();
  // The order counts: the removal that makes room is reported before the addition.
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"browse_removed", "browse_added"}));
  EXPECT_EQ(got[0]["row"]["name"], "h0.local");
  EXPECT_EQ(got[1]["row"]["name"], "one-more.local");
}

TEST_F(Events, RenameAfterAConflictAndAddressChanges) {
  const auto claim = qtest::make_response(0, {{"quenlith.local", A, 0x8001, 120, qtest::rdata_a("10.77.0.99")}});
  const sender_info from = qtest::sender("10.77.0.2");
  process_incoming(qmdns::g_ctx, claim.data(), claim.size(), &from);
  {
    // The block ends the hold before take() calls the public function.
    lock_hold hold;
    event_address_changed_locked(qmdns::g_ctx.events, 4, "10.77.0.1", "10.77.0.7");
    event_address_changed_locked(qmdns::g_ctx.events, 6, "fd00::1", "");
  }
  const json got = take();
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"host_renamed", "address_changed", "address_changed"}));
  EXPECT_EQ(got[0]["value"], "quenlith-2");
  // Comparing whole objects also catches a member too many, which checks of single members would
  // miss.
  EXPECT_EQ(got[1], json::parse(R"({"kind":"address_changed","family":4,"before":"10.77.0.1","value":"10.77.0.7"})"));
  EXPECT_EQ(got[2], json::parse(R"({"kind":"address_changed","family":6,"before":"fd00::1","value":""})"));
}

TEST_F(Events, DescriptorIsReadableExactlyWhileEventsArePending) {
  const int fd = mdns_event_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mdns_event_fd(), fd) << "one descriptor for the process";
  // O_NONBLOCK is a file status flag and FD_CLOEXEC a descriptor flag, hence F_GETFL here and
  // F_GETFD below.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(readable(fd));
  upsert("a.local", A, "10.0.0.1", nullptr, 120);
  upsert("b.local", A, "10.0.0.2", nullptr, 120);
  EXPECT_TRUE(readable(fd));

  // A buffer that holds one event takes one; the other keeps the descriptor readable.
  const int full = mdns_events_copy(nullptr, 0);
  // Both events need full + 1 bytes with the terminator. Ten less than full is too short for the
  // two but ample for one.
  std::vector<char> buf(static_cast<std::size_t>(full) - 10);
  // The return value is the length of all that was pending, not of what was copied, so a caller
  // can tell that something stayed behind.
  EXPECT_EQ(mdns_events_copy(buf.data(), static_cast<std::int32_t>(buf.size())), full);
  // This parse throws on malformed text, so an event cut in the middle would fail the test.
  json first = json::parse(buf.data());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["row"]["name"], "a.local");
  EXPECT_TRUE(readable(fd));
  const json rest = take();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["row"]["name"], "b.local");
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(std::string(mdns_events()), "[]");
}

TEST_F(Events, OverflowIsReportedOnceAfterTheEventsKept) {
  const int fd = mdns_event_fd();
  // With a queue of 64 this makes 74 events: h0 to h63 are kept, h64 to h73 are dropped, and a
  // single marker stands for all ten.
  for (int i = 0; i < kMaxEvents + 10; ++i) upsert(("h" + std::to_string(i) + ".local").c_str(), A, "10.0.0.1", nullptr, 120);
  const json got = take();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMaxEvents + 1));
  EXPECT_EQ(got[0]["row"]["name"], "h0.local") << "the oldest are kept";
  EXPECT_EQ(got[kMaxEvents - 1]["row"]["name"], "h" + std::to_string(kMaxEvents - 1) + ".local");
  EXPECT_EQ(got[kMaxEvents], json::parse(R"({"kind":"overflow"})"));
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(std::string(mdns_events()), "[]");
  // Once drained, the queue takes events again and the old overflow leaves no trace.
  upsert("later.local", A, "10.0.0.1", nullptr, 120);
  EXPECT_EQ(kinds(take()), (std::vector<std::string>{"browse_added"}));
}

TEST_F(Events, CopyMeasuresLikeSnprintfAndNeverLosesAnEvent) {
  upsert("a.local", A, "10.0.0.1", nullptr, 120);
  upsert("b.local", A, "10.0.0.2", nullptr, 120);
  upsert("c.local", A, "10.0.0.3", nullptr, 120);
  const int full = mdns_events_copy(nullptr, 0);
  ASSERT_GT(full, 2);
  EXPECT_EQ(mdns_events_copy(nullptr, 0), full) << "measuring takes nothing";
  // Even "[]" needs three bytes with its terminator, so two can hold only an empty string. The x
  // filling proves that the terminator was written.
  char tiny[2] = {'x', 'x'};
  EXPECT_EQ(mdns_events_copy(tiny, sizeof tiny), full);
  EXPECT_EQ(tiny[0], '\0');
  // NULL means measuring only together with size 0; with any other size it is an error.
  EXPECT_EQ(mdns_events_copy(nullptr, 5), -1);
  EXPECT_STREQ(mdns_last_error(), "Buffer cannot be NULL when its size is not 0");
  EXPECT_EQ(mdns_events_copy(tiny, -1), -1);
  EXPECT_STREQ(mdns_last_error(), "Buffer size cannot be negative");
  std::vector<char> exact(static_cast<std::size_t>(full) + 1);
  EXPECT_EQ(mdns_events_copy(exact.data(), full + 1), full);
  const json got = json::parse(exact.data());
  // All three are still there after the measuring, the tiny buffer and the two failed calls.
  EXPECT_EQ(got.size(), 3u);
  // An empty queue still yields the two characters of "[]", so the result is 2 and not 0.
  EXPECT_EQ(mdns_events_copy(exact.data(), full + 1), 2);
  EXPECT_STREQ(exact.data(), "[]");
}
