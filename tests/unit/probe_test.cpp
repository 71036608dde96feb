// SPDX-License-Identifier: MIT
// Claiming names without sockets: the tie-break of RFC 6762, 8.2 over
// record sets, the next instance and host names after a conflict, how claims
// on names we hold are weighed, and a renamed service staying the
// application's. No socket is open, so a defence sends nothing
// and a rename starts no probing.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/dispatch.h"
#include "api/context.h"
#include "context.h"
#include "loop/loop.h"
#include "responder/probe.h"
#include "responder/tiebreak.h"
#include "responder/conflict.h"
#include "records/records.h"
#include "sender.h"
#include "mdns.h"
#include "wire.h"

using namespace qmdns;
using qtest::a_rec;
using qtest::raw_record;

namespace {

// compare_record_sets orders records by these type numbers right after the class, so an AAAA (28)
// sorts after an A (1) whatever bytes the two hold.
constexpr std::uint16_t A = 1, TXT = 16, AAAA = 28, SRV = 33;
using bytes = std::vector<std::uint8_t>;

// Owns its bytes, so a row can be written as a literal; compare_sets lends pointers into data to
// the code under test.
struct rr {
  std::uint16_t rclass, type;
  bytes data;
};

// The rr_bytes point into the caller's vectors, which outlive the call. a and b are built afresh
// from const input, so the swapped comparison starts from the same record order as the first.
int compare_sets(const std::vector<rr>& ours, const std::vector<rr>& theirs) {
  std::vector<rr_bytes> a, b;
  for (const rr& r : ours) a.push_back({r.rclass, r.type, r.data.data(), static_cast<std::uint16_t>(r.data.size())});
  for (const rr& r : theirs) b.push_back({r.rclass, r.type, r.data.data(), static_cast<std::uint16_t>(r.data.size())});
  return compare_record_sets(a, b);
}

// Reduces a comparison result to -1, 0 or 1, because a row states the direction and not a
// magnitude: 7 gives 1 - 0 = 1, and -7 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(TieBreak, RecordSetsCompareAsRfc6762Section8_2) {
  const bytes a1{10, 0, 0, 1}, a2{10, 0, 0, 2}, six(16, 0x20);
  struct row {
    const char* what;
    std::vector<rr> ours, theirs;
    int want;  // 1: ours later (we win), -1: theirs later, 0: identical
  };
  const row rows[] = {
      {"identical", {{1, A, a1}}, {{1, A, a1}}, 0},
      {"the cache-flush bit is not compared", {{0x8001, A, a1}}, {{1, A, a1}}, 0},
      {"later address wins", {{1, A, a2}}, {{1, A, a1}}, 1},
      {"earlier address loses", {{1, A, a1}}, {{1, A, a2}}, -1},
      {"class first", {{1, A, a2}}, {{2, A, a1}}, -1},
      {"type before data", {{1, AAAA, six}}, {{1, A, a2}}, 1},
      {"a prefix sorts first", {{1, TXT, {3, 'a', 'b', 'c'}}}, {{1, TXT, {3, 'a', 'b', 'c', 0}}}, -1},
      {"order in the message does not matter", {{1, AAAA, six}, {1, A, a1}}, {{1, A, a1}, {1, AAAA, six}}, 0},
      {"sorted, then pairwise", {{1, AAAA, six}, {1, A, a2}}, {{1, A, a1}, {1, AAAA, bytes(16, 0xff)}}, 1},
      {"the set that runs out first is earlier", {{1, A, a1}}, {{1, A, a1}, {1, AAAA, six}}, -1},
      {"and the longer one later", {{1, A, a1}, {1, AAAA, six}}, {{1, A, a1}}, 1},
      {"empty rdata", {{1, TXT, {}}}, {{1, TXT, {0}}}, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sign(compare_sets(r.ours, r.theirs)), r.want);
    // Both hosts run the same comparison with the sides exchanged. If the results were not exact
    // opposites, both could keep the name or both give it up. For identical sets -0 is still 0.
    EXPECT_EQ(sign(compare_sets(r.theirs, r.ours)), -r.want) << "the other host reaches the opposite verdict";
  }
}

// Each name, renamed once by next, against what it should become.
struct rename_row {
  std::string name, want;
};
template <std::size_t N>
void expect_renames(void (*next)(const char*, char (&)[kLabelText]), const rename_row (&rows)[N]) {
  for (const rename_row& r : rows) {
    SCOPED_TRACE(r.name);
    char out[kLabelText];
    next(r.name.c_str(), out);
    EXPECT_EQ(std::string(out), r.want);
    EXPECT_LE(std::strlen(out), kMaxLabel);
  }
}

TEST(NextInstanceName, CountsOnFromAnyNumberAndStaysOneLabel) {
  const std::string s63(63, 'x');
  const std::string utf8 = std::string(58, 'x') + "\xc3\xa9\xc3\xa9";  // 62 bytes ending in two 2-byte letters
  const rename_row rows[] = {
      {"Web", "Web (2)"},
      {"Web (2)", "Web (3)"},
      {"Web (9)", "Web (10)"},
      {"Web (41)", "Web (42)"},
      {"Web(2)", "Web(2) (2)"},
      {"Web ()", "Web () (2)"},
      {"(2)", "(2) (2)"},
      {s63, std::string(59, 'x') + " (2)"},
      {std::string(59, 'x') + " (9)", std::string(58, 'x') + " (10)"},
      {utf8, std::string(58, 'x') + " (2)"},
  };
  expect_renames(next_instance_name, rows);
}

TEST(NextHostLabel, KeepsTheLabelAndCountsOnFromAnyNumber) {
  const std::string utf8 = std::string(60, 'x') + "\xe2\x82\xac";  // 63 bytes ending in a 3-byte letter
  const rename_row rows[] = {
      {"quenlith", "quenlith-2"},
      {"quenlith-2", "quenlith-3"},
      {"office", "office-2"},
      {"office-2", "office-3"},
      {"office-9", "office-10"},
      {"office-41", "office-42"},
      {"office-", "office--2"},
      {"-2", "-2-2"},                         // no label before the number
      {"office2", "office2-2"},               // no hyphen before the number
      {"office-123456789", "office-123456789-2"},  // more digits than a count holds
      {std::string(63, 'x'), std::string(61, 'x') + "-2"},
      {std::string(60, 'x') + "-9", std::string(60, 'x') + "-10"},
      {std::string(59, 'x') + "-99", std::string(59, 'x') + "-100"},
      {utf8, std::string(60, 'x') + "-2"},    // the letter would be split: it goes whole
      {"b\xc3\xbcro", "b\xc3\xbcro-2"},
  };
  expect_renames(next_host_label, rows);
}

// ---- claims on names we hold ----------------------------------------------------------

constexpr const char* kOwnAddr = "10.77.0.5";

class Claims : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_frame();
    ASSERT_EQ(g_ctx.sockets.sock4.load(), -1);
    lock_hold hold;
    qtest::reset_host_locked(kOwnAddr);
    g_ctx.responder.services.count = 1;
    g_ctx.responder.services.slot_of = identity_slots();
    events_reset_locked(g_ctx.events);
    fill_service_entry(g_ctx.responder.services.services[0], "_http._tcp", "Web", 80, "{}", std::span<const std::uint8_t>(txt_.data(), txt_.size()));
    g_ctx.responder.services.services[0].probing = false;
    g_ctx.responder.services.services[0].rename_due = false;
    g_ctx.responder.services.services[0].defended_ms = 0;
  }
  void TearDown() override {
    g_mono_offset_ms.store(0);
    lock_hold hold;
    copy_text(g_ctx.responder.host.hostname, kDefaultHostname);
    g_ctx.responder.probe.conflict_count = 0;
    g_ctx.responder.services.count = 0;
  }

  static void feed(const bytes& msg, const char* from = "10.77.0.2", int port = 5353) {
    const sender_info s = qtest::sender(from, port);
    process_incoming(qmdns::g_ctx, msg.data(), msg.size(), &s);
  }
  static std::string hostname() {
    lock_hold hold;
    return g_ctx.responder.host.hostname;
  }
  static std::string instance() {
    lock_hold hold;
    return g_ctx.responder.services.services[0].name;
  }
  static nlohmann::json take_events() { return nlohmann::json::parse(mdns_events()); }
  static nlohmann::json stats_services() { return nlohmann::json::parse(mdns_stats())["services"]; }
  // Moves the clock on by ms (the defences are timed on it).
  void later(std::int64_t ms) { g_mono_offset_ms.store(offset_ += ms); }

  std::vector<std::uint8_t> txt_{3, 'a', '=', '1'};
  // Total advance so far. later() adds to it and stores the sum, so successive calls accumulate:
  // 100 and then 600 put the clock 700 ms ahead.
  std::int64_t offset_ = 0;
};

TEST_F(Claims, WhatIsNoClaimOnTheHostName) {
  struct row {
    const char* what;
    bytes msg;
    int port;
  };
  const row rows[] = {
      {"a goodbye", qtest::make_response(0, {a_rec("quenlith.local", "192.0.2.7", 0)}), 5353},
      {"from a conventional resolver's port", qtest::make_response(0, {a_rec("quenlith.local", "192.0.2.7")}), 40000},
      {"our own address", qtest::make_response(0, {a_rec("QUENLITH.local", kOwnAddr)}), 5353},
      {"an AAAA record", qtest::make_response(0, {{"quenlith.local", AAAA, 0x8001, 120, bytes(16, 0x20)}}), 5353},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    feed(r.msg, "10.77.0.2", r.port);
    EXPECT_EQ(hostname(), "quenlith");
    lock_hold hold;
    EXPECT_EQ(g_ctx.responder.probe.conflict_count, 0);
  }
}

TEST_F(Claims, HostNameGoesToTheLaterAddressAndToAClaimantThatInsists) {
  // 192.0.2.7 sorts after 10.77.0.5: the claimant wins at once.
  feed(qtest::make_response(0, {a_rec("quenlith.local", "192.0.2.7")}));
  // Type and class are equal, so the address bytes decide, and 192 > 10 at the first of them.
  EXPECT_EQ(hostname(), "quenlith-2");

  // 10.0.0.9 sorts before: we keep the name and defend it; copies of the
  // same burst right after change nothing.
  feed(qtest::make_response(0, {a_rec("quenlith-2.local", "10.0.0.9")}));
  // The second byte decides here: 0 < 77, so the claimant loses the tie-break.
  EXPECT_EQ(hostname(), "quenlith-2");
  later(100);
  feed(qtest::make_response(0, {a_rec("quenlith-2.local", "10.0.0.9")}));
  EXPECT_EQ(hostname(), "quenlith-2") << "a later copy of the burst we answered";
  // Heard again well after the defence: it does not yield, so we do.
  later(static_cast<std::int64_t>(kDefendGraceMs) + 600);
  feed(qtest::make_response(0, {a_rec("quenlith-2.local", "10.0.0.9")}));
  // The address still sorts before ours, so the tie-break alone would keep the name; it is the
  // repeat after the grace time that makes us yield. The number counts on from -2 to -3.
  EXPECT_EQ(hostname(), "quenlith-3");
}

TEST_F(Claims, AnotherLabelKeepsItselfThroughRenames) {
  {
    lock_hold hold;
    copy_text(g_ctx.responder.host.hostname, "office");
  }
  feed(qtest::make_response(0, {a_rec("office.local", "192.0.2.7")}));
  EXPECT_EQ(hostname(), "office-2");
  later(static_cast<std::int64_t>(kDefendGraceMs) + 600);
  feed(qtest::make_response(0, {a_rec("office-2.local", "192.0.2.7")}));
  EXPECT_EQ(hostname(), "office-3");
  const nlohmann::json got = take_events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], nlohmann::json::parse(R"({"kind":"host_renamed","value":"office-2"})"));
  EXPECT_EQ(got[1]["value"], "office-3");
  EXPECT_EQ(nlohmann::json::parse(mdns_stats())["hostname"], "office-3");
}

// The application keeps its service by the name it gave, whatever the link
// made the service take: it rewrites and withdraws it by that name.
TEST_F(Claims, ARenamedServiceStaysTheApplicationsByItsOwnName) {
  const std::string owner = "Web._http._tcp.local";
  feed(qtest::make_response(0, {{owner, SRV, 0x8001, 120, qtest::rdata_srv(81, "peer.local")}}));
  ASSERT_EQ(instance(), "Web (2)");
  EXPECT_EQ(take_events(), nlohmann::json::parse(
                               R"j([{"kind":"service_renamed","type":"_http._tcp","name":"Web","published":"Web (2)"}])j"));
  const nlohmann::json listed = stats_services();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Web");
  EXPECT_EQ(listed[0]["published"], "Web (2)");

  // A rewrite by the name asked for changes the data under the name held: no new instance, no new name.
  EXPECT_EQ(mdns_add_service("_http._tcp", "WEB", 8080, R"({"v":"2"})"), 0);
  {
    lock_hold hold;
    ASSERT_EQ(g_ctx.responder.services.count, 1);
    const service_entry& s = g_ctx.responder.services.services[0];
    EXPECT_STREQ(s.name, "Web (2)");
    EXPECT_EQ(s.port, 8080);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.txt_wire), s.txt_len), "\x03v=2");
    char full[kNameText];
    service_full_instance(s, full);
    EXPECT_STREQ(full, "Web (2)._http._tcp.local") << "the wire names follow the published name";
  }
  EXPECT_TRUE(take_events().empty());

  // A new service asking for the name ours took gets the next one.
  EXPECT_EQ(mdns_add_service("_http._tcp", "Web (2)", 90, nullptr), 1);
  {
    lock_hold hold;
    EXPECT_STREQ(g_ctx.responder.services.services[1].name, "Web (3)");
  }
  EXPECT_EQ(take_events()[0]["published"], "Web (3)");

  EXPECT_EQ(mdns_remove_service("_http._tcp", "Web (2)"), 0) << "the second one, by its own name";
  EXPECT_EQ(mdns_remove_service("_http._tcp", "Web"), 0);
  EXPECT_EQ(mdns_remove_service("_http._tcp", "Web"), -1);
  EXPECT_TRUE(stats_services().empty());
}

TEST_F(Claims, ServiceInstanceNameIsDefendedOrGivenUp) {
  const std::string owner = "web._HTTP._tcp.local";  // any letter case
  struct row {
    const char* what;
    raw_record rec;
    const char* from;
    int port;
    const char* want;
  };
  // Ours is port 80 and the TXT bytes 3 'a' '=' '1'. Port 81 sorts later and wins the name. "b=2"
  // has the same length byte, then 'b' > 'a', so it wins too, while "a" starts with length 1 < 3
  // and loses, leaving us the name.
  const row rows[] = {
      {"our own data", {owner, SRV, 0x8001, 120, qtest::rdata_srv(80, "quenlith.local")}, "10.77.0.2", 5353, "Web"},
      {"our TXT", {owner, TXT, 0x8001, 4500, txt_}, "10.77.0.2", 5353, "Web"},
      {"a goodbye", {owner, SRV, 0x8001, 0, qtest::rdata_srv(81, "peer.local")}, "10.77.0.2", 5353, "Web"},
      {"another port", {owner, SRV, 0x8001, 120, qtest::rdata_srv(81, "peer.local")}, "10.77.0.2", 5000, "Web"},
      {"our own datagram heard back", {owner, SRV, 0x8001, 120, qtest::rdata_srv(81, "peer.local")}, kOwnAddr, 5353,
       "Web"},
      {"another SRV that sorts later", {owner, SRV, 0x8001, 120, qtest::rdata_srv(81, "peer.local")}, "10.77.0.2",
       5353, "Web (2)"},
      {"another TXT that sorts later", {owner, TXT, 0x8001, 4500, qtest::rdata_txt({"b=2"})}, "10.77.0.2", 5353,
       "Web (2)"},
      {"another TXT that sorts earlier, defended", {owner, TXT, 0x8001, 4500, qtest::rdata_txt({"a"})}, "10.77.0.2",
       5353, "Web"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Brings the name back to "Web" after a row that renamed it to "Web (2)".
    SetUp();
    feed(qtest::make_response(0, {r.rec}), r.from, r.port);
    EXPECT_EQ(instance(), r.want);
  }
  // A compressed SRV target is compared written out: the same data is no claim.
  SetUp();
  // The A record carries our own address, so it is no claim itself; it is there to put
  // "quenlith.local" at offset 12, right after the header, for the SRV to point at.
  bytes msg = qtest::make_response(0, {a_rec("quenlith.local", kOwnAddr)});
  // Low byte of ANCOUNT: an SRV is appended by hand below, and the count of 1 would hide it from
  // the parser.
  msg[7] = 2;
  qtest::put_name(msg, owner);
  qtest::put_u16(msg, SRV);
  qtest::put_u16(msg, 0x8001);
  qtest::put_u32(msg, 120);
  qtest::put_u16(msg, 8);
  // Priority 0, weight 0, port 80, then a pointer to offset 12: 8 bytes. Written out the target
  // takes 16 and the data 22, so comparing the raw bytes would see a difference and give up the
  // name.
  msg.insert(msg.end(), {0, 0, 0, 0, 0, 80, 0xC0, 12});
  feed(msg);
  EXPECT_EQ(instance(), "Web");
}

}  // namespace
