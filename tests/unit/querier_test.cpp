// SPDX-License-Identifier: MIT
// The browser's questions, without sockets: what the cache learns becomes
// questions, sent at times the test chooses through the querier's own entry
// point, and read back with the tests' independent decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/context.h"
#include "browser/browser.h"
#include "context.h"
#include "loop/loop.h"
#include "browser/querier.h"
#include "mdns.h"
#include "wire.h"

using namespace qmdns;

namespace {

constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33;

// Holds the messages of the latest run only: at() clears it before each run and hands the test a
// copy, so results a test has kept survive later runs.
std::vector<std::vector<std::uint8_t>> g_sent;

// Copies the bytes, so nothing in g_sent points into the querier's buffer once the send returns.
// Returning true reports every send as done, so no test here sees a failed one.
bool collect(void*, int, const std::uint8_t* msg, std::size_t len) {
  g_sent.emplace_back(msg, msg + len);
  return true;
}

// The class is left out on purpose: the first ask and its repeats differ in the unicast bit, and
// tests that care about it read the decoded message instead. The defaulted comparison is what
// std::find and EXPECT_EQ on vectors use.
struct asked {
  std::string name;
  std::uint16_t type;
  bool operator==(const asked&) const = default;
};

// Keeps the order of sending and any duplicates, so a check on the size also catches a question
// asked twice. A message that fails to decode fails the test without ending it.
std::vector<asked> questions_of(const std::vector<std::vector<std::uint8_t>>& msgs) {
  std::vector<asked> out;
  for (const auto& m : msgs) {
    const qtest::message d = qtest::decode(m);
    EXPECT_TRUE(d.ok);
    for (const auto& q : d.questions) out.push_back({q.name, q.type});
  }
  return out;
}

// Two clocks meet here. put() goes through the cache's own entry point, which times records on the
// program's clock, while at() passes the querier an explicit time counted from t0_. Calling at()
// does not move the clock, so a test that needs a record heard later shifts g_mono_offset_ms
// around its put().
class Querier : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_hold hold;
    qtest::clear_browse_locked();
    g_ctx.browser.browsing.store(1);
    querier_stop_locked(qmdns::g_ctx.browser.questions);
    querier_start_locked(qmdns::g_ctx.browser.questions);  // an empty table that follows the cache
    if (!keep_enumeration_) forget_enumeration_locked();
    g_sent.clear();
    // Read last, just before the test's own puts, so their records are timed at t0_ or a moment
    // after it. The tolerances in the tests absorb that difference.
    t0_ = mono_ms();
  }
  void TearDown() override {
    lock_hold hold;
    querier_stop_locked(qmdns::g_ctx.browser.questions);
    g_ctx.browser.browsing.store(0);
    qtest::clear_browse_locked();
  }
  static void put(const char* name, std::uint16_t type, std::uint32_t ttl, const char* ip, int port,
                  const char* target) {
    // Wire form of a single TXT string: the length byte 3, then the three characters of k=v. Other
    // types get an empty txt_bytes, and callers pass null or 0 for the fields their type does not
    // have.
    static const std::uint8_t kv[] = {3, 'k', '=', 'v'};
    lock_hold hold;
    browser_take_locked(qmdns::g_ctx.browser, name, type, ip, port, target,
                        type == TXT ? txt_bytes(kv, sizeof kv) : txt_bytes(), "10.77.0.2", ttl);
  }
  // Runs the querier at t0 + ms; returns what it sent then.
  std::vector<std::vector<std::uint8_t>> at(std::uint64_t ms) {
    g_sent.clear();
    lock_hold hold;
    querier_send_due_locked(qmdns::g_ctx.browser.questions, t0_ + ms, collect, nullptr);
    return g_sent;
  }
  // The enumeration question that every start puts in the table, left out
  // where a test follows what the cache taught (Enumeration tests keep it).
  static void forget_enumeration_locked() REQUIRES(g_lock) {
    querier& q = qmdns::g_ctx.browser.questions;
    // A question is dropped by clearing its wants. The used range is then cut back only over empty
    // slots at its end, so a cleared slot with a live one after it stays inside slots_used.
    for (int i = 0; i < q.slots_used; ++i)
      if (std::strcmp(q.questions[i].name, kEnumName) == 0) q.questions[i].wants = 0;
    while (q.slots_used > 0 && q.questions[q.slots_used - 1].wants == 0) --q.slots_used;
  }
  std::uint64_t t0_ = 0;
  bool keep_enumeration_ = false;
};

}  // namespace

TEST_F(Querier, AsksForWhatIsMissingAndStopsOnceItCame) {
  put(kEnumName, PTR, 4500, nullptr, 0, "_http._tcp.local");
  put("_http._tcp.local", PTR, 4500, nullptr, 0, "web._http._tcp.local");
  put("web._http._tcp.local", SRV, 120, nullptr, 8080, "peer.local");

  const auto first = at(20);
  ASSERT_EQ(first.size(), 1u) << "what one burst taught goes in one message";
  const std::vector<asked> want = {{"_http._tcp.local", PTR},    {"web._http._tcp.local", TXT},
                                   {"peer.local", A},            {"peer.local", AAAA}};
  std::vector<asked> got = questions_of(first);
  // Finding each of the four distinct questions, together with the size check below, proves the
  // exact set without fixing its order. The SRV is absent because it was put in the cache.
  for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w.name << " " << w.type;
  EXPECT_EQ(got.size(), want.size()) << "nothing that is cached already is asked";
  const qtest::message m = qtest::decode(first[0]);
  EXPECT_EQ(m.flags, 0);
  // 0x8001 is class IN (1) with the top bit set, which in a question asks for a unicast reply.
  for (const auto& q : m.questions) EXPECT_EQ(q.qclass, 0x8001) << "the first ask wants its answer by unicast";

  EXPECT_TRUE(at(500).empty()) << "no ask repeats within a second";
  put("web._http._tcp.local", TXT, 4500, nullptr, 0, nullptr);
  // Only an A record comes for peer.local, yet the list expected at 1100 has no AAAA either: one
  // address settles the host. The type is still asked because other instances may exist.
  put("peer.local", A, 120, "10.77.0.2", 0, nullptr);
  const auto again = at(1100);
  got = questions_of(again);
  EXPECT_EQ(got, (std::vector<asked>{{"_http._tcp.local", PTR}})) << "only the type goes on being asked";
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(qtest::decode(again[0]).questions[0].qclass, 1) << "repeats by multicast, so every cache learns";
}

TEST_F(Querier, RepeatsGrowFromOneSecondToAnHour) {
  put(kEnumName, PTR, 4500, nullptr, 0, "_ipp._tcp.local");
  std::vector<std::uint64_t> sends;
  // Run it often, as the loop would; note when it asked.
  for (std::uint64_t ms = 0; ms < 40000; ms += 50)
    if (!at(ms).empty()) sends.push_back(ms);
  ASSERT_GE(sends.size(), 5u);
  EXPECT_LE(sends[0], 150u);
  // The wanted gaps double: 1000, 2000, 4000, 8000 and 16000 ms. With the first ask near 0 they
  // put the later ones near 1, 3, 7, 15 and 31 s, all inside the 40 s loop. The 100 ms allowed
  // either way covers the 50 ms step.
  for (std::size_t i = 1; i < sends.size(); ++i) {
    const std::uint64_t gap = sends[i] - sends[i - 1];
    const std::uint64_t want = 1000ull << (i - 1);
    EXPECT_GE(gap, want - 100) << "ask " << i;
    EXPECT_LE(gap, want + 100) << "ask " << i;
  }
  // Far on, the gap stops growing at an hour.
  std::uint64_t last = sends.back();
  std::uint64_t prev = 0, longest = 0;
  // Doubling from 1 s passes 2048 s and would reach 4096 s, so the hour's limit takes over after
  // about 4095 s of asking. Six hours leave room for several full gaps. A send is noticed up to
  // one 10 s step late, hence the same 10 s of tolerance below.
  for (std::uint64_t ms = last; ms < last + 6 * 3600000ull; ms += 10000) {
    if (at(ms).empty()) continue;
    if (prev != 0) longest = std::max(longest, ms - prev);
    prev = ms;
  }
  EXPECT_GE(longest, 3600000u - 10000u);
  EXPECT_LE(longest, 3600000u + 10000u);
}

TEST_F(Querier, KnownAnswersAreTheRecordsWithMoreThanHalfTheirLifeLeft) {
  put(kEnumName, PTR, 4500, nullptr, 0, "_http._tcp.local");
  put("_http._tcp.local", PTR, 4500, nullptr, 0, "fresh._http._tcp.local");
  put("_http._tcp.local", PTR, 100, nullptr, 0, "old._http._tcp.local");
  // With SRV, TXT and the host's address all cached, the type is the only question left, so the
  // run below can expect a single message. The shortest refresh mark, 80 s for the 100 s record,
  // also lies beyond the window up to 62 s.
  for (const char* i : {"fresh._http._tcp.local", "old._http._tcp.local"}) {
    put(i, SRV, 120, nullptr, 80, "h.local");
    put(i, TXT, 4500, nullptr, 0, nullptr);
  }
  put("h.local", A, 120, "10.77.0.2", 0, nullptr);
  // Spends the type's first ask, so that the one examined below is a repeat.
  at(20);
  // 60 s on: "old" has 40 of its 100 s left, "fresh" nearly all of its 4500.
  std::vector<std::vector<std::uint8_t>> msgs;
  for (std::uint64_t ms = 60000; ms < 62000 && msgs.empty(); ms += 100) msgs = at(ms);
  ASSERT_EQ(msgs.size(), 1u);
  const qtest::message m = qtest::decode(msgs[0]);
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].name, "_http._tcp.local");
  EXPECT_EQ(m.answers[0].type, PTR);
  EXPECT_EQ(m.answers[0].rclass, 1) << "no cache-flush bit in a query";
  EXPECT_EQ(m.answers[0].target, "fresh._http._tcp.local");
  // 4500 s less the 60 s gone by is 4440, the upper bound; a sender that copied the original TTL
  // would fail it.
  EXPECT_GE(m.answers[0].ttl, 4400u);
  EXPECT_LE(m.answers[0].ttl, 4440u) << "the time left, not the time given";
}

TEST_F(Querier, HundredInstancesGoInFewFullMessagesAndLongKnownAnswerListsContinue) {
  put(kEnumName, PTR, 4500, nullptr, 0, "_http._tcp.local");
  char name[64];
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "Instance number %03d._http._tcp.local", i);
    put("_http._tcp.local", PTR, 4500, nullptr, 0, name);
  }
  const auto first = at(20);
  std::size_t questions = 0;
  for (const auto& msg : first) {
    EXPECT_LE(msg.size(), 1440u);
    questions += qtest::decode(msg).questions.size();
  }
  // 1 + 2 * 100. The enumeration PTR is cached, and no host is asked for because no SRV has named
  // one yet.
  EXPECT_EQ(questions, 201u) << "the type, and SRV and TXT of each instance";
  EXPECT_LE(first.size(), 6u) << "names compressed and grouped";

  // The type's next ask carries all hundred PTRs, more than one message holds.
  std::vector<std::vector<std::uint8_t>> next;
  for (std::uint64_t ms = 1000; ms < 1300 && next.empty(); ms += 20) next = at(ms);
  ASSERT_GE(next.size(), 1u);
  std::size_t known = 0;
  std::vector<bool> truncated;  // of the messages that carry known answers
  for (const auto& msg : next) {
    const qtest::message m = qtest::decode(msg);
    ASSERT_TRUE(m.ok);
    EXPECT_LE(msg.size(), 1440u);
    for (const auto& a : m.answers) known += a.type == PTR && a.name == "_http._tcp.local";
    // The unanswered SRV and TXT questions repeat in the same window, so some messages may hold no
    // answers; those are kept out of the TC check.
    if (!m.answers.empty()) truncated.push_back((m.flags & 0x0200) != 0);
  }
  EXPECT_EQ(known, 100u);
  // Even compressed, each PTR takes about 34 bytes: 2 for the owner, 10 fixed, and 22 for a
  // 19-character label with its length byte and pointer. A hundred make some 3400 bytes against a
  // limit of 1440.
  ASSERT_GE(truncated.size(), 2u);
  for (std::size_t i = 0; i < truncated.size(); ++i)
    EXPECT_EQ(truncated[i], i + 1 < truncated.size()) << "TC on all but the last (RFC 6762, 7.2)";
}

TEST_F(Querier, CachedRecordsAreAskedAgainLateInTheirLifetime) {
  put("host.local", A, 100, "10.77.0.9", 0, nullptr);
  std::vector<std::uint64_t> sends;
  for (std::uint64_t ms = 0; ms <= 100000; ms += 100) {
    const auto msgs = at(ms);
    if (msgs.empty()) continue;
    sends.push_back(ms);
    const auto q = questions_of(msgs);
    EXPECT_EQ(q, (std::vector<asked>{{"host.local", A}}));
  }
  ASSERT_EQ(sends.size(), 4u) << "at 80, 85, 90 and 95 %";
  for (std::size_t i = 0; i < sends.size(); ++i) {
    // For a 100 s record the marks fall at 80000, 85000, 90000 and 95000 ms, and 2 % of its life
    // is 2000 ms.
    const std::uint64_t mark = 80000 + 5000 * i;
    EXPECT_GE(sends[i] + 100, mark);  // a run may take it early by a little
    EXPECT_LE(sends[i], mark + 2000 + 100) << "at most 2 % late";
  }
}

TEST_F(Querier, AnAnsweredRefreshStartsItsMarksAgain) {
  put("host.local", A, 100, "10.77.0.9", 0, nullptr);
  std::uint64_t first = 0;
  for (std::uint64_t ms = 0; ms <= 90000 && first == 0; ms += 100)
    if (!at(ms).empty()) first = ms;
  ASSERT_GE(first, 79900u);
  // The owner answers: the record lives 100 s from now on.
  g_mono_offset_ms.fetch_add(static_cast<std::int64_t>(first));
  // Put while the clock is moved on, so the new lifetime starts at t0_ + first. The shift is
  // undone at once, since at() adds its times to t0_ itself.
  put("host.local", A, 100, "10.77.0.9", 0, nullptr);
  g_mono_offset_ms.fetch_sub(static_cast<std::int64_t>(first));
  // The old lifetime's marks at 85, 90 and 95 s fall inside this stretch, so any that outlived the
  // answer would fail here.
  for (std::uint64_t ms = first + 100; ms < first + 79000; ms += 250) ASSERT_TRUE(at(ms).empty()) << ms;
  bool again = false;
  for (std::uint64_t ms = first + 79000; ms < first + 83000 && !again; ms += 100) again = !at(ms).empty();
  EXPECT_TRUE(again);
}

TEST_F(Querier, AFloodOfJunkIsAskedAboutAtABoundedRate) {
  // A cache of 512 records and a table of 1024 questions, which 4000 junk
  // instances fill.
  constexpr int kRecords = 512, kNames = 2 * kRecords;
  {
    lock_hold hold;
    querier_stop_locked(qmdns::g_ctx.browser.questions);
    g_ctx.browser.browsing.store(0);  // capacities are set while nothing runs
  }
  ASSERT_EQ(mdns_set_capacity(kRecords, 0, 0, kNames), 0) << mdns_last_error();
  // A destructor, so the capacities are put back even when a later ASSERT returns early. It
  // repeats the order used above: stop the querier and turn browsing off under the lock, release
  // the lock, set the capacities, then start again for TearDown.
  struct restore {
    ~restore() {
      {
        lock_hold hold;
        querier_stop_locked(qmdns::g_ctx.browser.questions);
        g_ctx.browser.browsing.store(0);
      }
      mdns_set_capacity(0, 0, 0, 0);
      lock_hold hold;
      g_ctx.browser.browsing.store(1);
      querier_start_locked(qmdns::g_ctx.browser.questions);
    }
  } restore_after;
  {
    lock_hold hold;
    g_ctx.browser.browsing.store(1);
    querier_start_locked(qmdns::g_ctx.browser.questions);
  }
  char name[64];
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(name, sizeof name, "junk%04d._x._tcp.local", i);
    put("_x._tcp.local", PTR, 4500, nullptr, 0, name);
  }
  std::size_t msgs = 0;
  // A hundred runs in one second, so a querier that sent on every run would go far over the 20
  // messages allowed.
  for (std::uint64_t ms = 0; ms < 1000; ms += 10) msgs += at(ms).size();
  EXPECT_LE(msgs, 20u);

  // More junk fills the table; then the junk leaves the cache, and a real
  // instance heard later still gets asked about.
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(name, sizeof name, "more%04d._x._tcp.local", i);
    put("_x._tcp.local", PTR, 4500, nullptr, 0, name);
  }
  {
    lock_hold hold;
    ASSERT_EQ(querier_counts_locked(qmdns::g_ctx.browser.questions).in_table, kNames) << "the table is full";
    qtest::clear_browse_locked();
  }
  // Times the real record at 5 s, where the runs below begin. Its questions can only get in if the
  // full table gives up entries for junk no longer cached.
  g_mono_offset_ms.fetch_add(5000);
  put("_http._tcp.local", PTR, 4500, nullptr, 0, "real._http._tcp.local");
  g_mono_offset_ms.fetch_sub(5000);
  std::vector<asked> got;
  for (std::uint64_t ms = 5000; ms < 7000; ms += 10)
    for (const auto& q : questions_of(at(ms))) got.push_back(q);
  // Looks for the two questions alone, as leftover junk may still be asked about in the same runs.
  EXPECT_NE(std::find(got.begin(), got.end(), asked{"real._http._tcp.local", SRV}), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), asked{"real._http._tcp.local", TXT}), got.end());
}

TEST_F(Querier, OneQuestionOnDemand) {
  {
    lock_hold hold;
    EXPECT_TRUE(querier_ask_locked(qmdns::g_ctx.browser.questions, "printer.local", A));
  }
  EXPECT_EQ(questions_of(at(20)), (std::vector<asked>{{"printer.local", A}}));
  // No answer ever comes, so a question on the growing schedule would show up again near 1, 3 and
  // 7 s.
  for (std::uint64_t ms = 1000; ms < 10000; ms += 500) EXPECT_TRUE(at(ms).empty()) << "asked once";
  g_ctx.browser.browsing.store(0);
  lock_hold hold;
  querier_stop_locked(qmdns::g_ctx.browser.questions);
  EXPECT_FALSE(querier_ask_locked(qmdns::g_ctx.browser.questions, "printer.local", A)) << "not while browsing is off";
}
