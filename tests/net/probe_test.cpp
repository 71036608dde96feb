// SPDX-License-Identifier: MIT
// Claiming names on the wire: the probes before the first announcement,
// what a peer's probe or answer during them does, and a claim on a name we
// hold. The peer is a second namespace that sends from port 5353.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "responder/conflict.h"
#include "claim.h"
#include "context.h"
#include "mdns.h"
#include "netns.h"
#include "responder/probe.h"
#include "wire.h"

using namespace qmdns;
using namespace std::chrono_literals;
using qtest::datagram;
using qtest::ms_between;
using qtest::raw_record;

namespace {

constexpr std::uint16_t A = 1, TXT = 16, SRV = 33, ANY = 255;

void reset_context() {
  mdns_clear_services();
  qtest::reset_context("");
  lock_hold hold;
  g_ctx.responder.probe.conflict_count = 0;
}

std::string hostname() {
  lock_hold hold;
  return g_ctx.responder.host.hostname;
}

std::string instance(int i) {
  lock_hold hold;
  return g_ctx.responder.services.count > i ? g_ctx.responder.services.services[i].name : "";
}

// A probe as another host sends it: the question for name (type ANY, unicast
// response) and its proposed records in the authority section.
std::vector<std::uint8_t> probe_for(const std::string& name, const std::vector<raw_record>& proposed) {
  std::vector<std::uint8_t> m = qtest::make_query(0, {{name, ANY, 0x8001}});
  for (const raw_record& r : proposed) {
    qtest::put_name(m, r.name);
    qtest::put_u16(m, r.type);
    qtest::put_u16(m, r.rclass);
    qtest::put_u32(m, r.ttl);
    qtest::put_u16(m, static_cast<std::uint16_t>(r.rdata.size()));
    m.insert(m.end(), r.rdata.begin(), r.rdata.end());
  }
  m[9] = static_cast<std::uint8_t>(proposed.size());  // NSCOUNT
  return m;
}

struct heard {
  qtest::message msg;
  datagram d;
};

// What we sent ourselves: probes (queries) and responses carrying A records.
std::vector<heard> ours(const std::vector<datagram>& all, bool probes) {
  std::vector<heard> out;
  for (const datagram& d : all) {
    if (d.source_addr() != qtest::kAddr4) continue;
    qtest::message m = qtest::decode(d.bytes);
    if (!m.ok || ((m.flags & 0x8000) == 0) != probes) continue;
    if (probes ? m.nscount == 0 : m.answers.empty()) continue;
    out.push_back({m, d});
  }
  return out;
}

// Responses of ours announcing name's A record.
std::vector<heard> announcing(const std::vector<datagram>& all, const std::string& name) {
  std::vector<heard> out;
  for (heard& h : ours(all, false))
    if (std::any_of(h.msg.answers.begin(), h.msg.answers.end(),
                    [&](const auto& r) { return r.type == A && r.name == name && r.ttl > 0; }))
      out.push_back(h);
  return out;
}

// Our responses that announce the SRV record of name with this port.
std::vector<heard> announcing_port(const std::vector<datagram>& all, const std::string& name, int port) {
  std::vector<heard> out;
  for (heard& h : ours(all, false))
    if (std::any_of(h.msg.answers.begin(), h.msg.answers.end(),
                    [&](const auto& r) { return r.type == SRV && r.name == name && r.port == port && r.ttl > 0; }))
      out.push_back(h);
  return out;
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override { reset_context(); }
  void TearDown() override {
    mdns_stop();
    reset_context();
  }
};

TEST_F(Probe, ThreeProbesThenTheAnnouncements) {
  ASSERT_EQ(mdns_add_service("_http._tcp", "Web", 80, "{\"a\":\"1\"}"), 0);
  qtest::listener group(5353, false);
  const auto t0 = qtest::clock::now();
  ASSERT_EQ(mdns_start(0), 0);
  EXPECT_LT(qtest::clock::now() - t0, 200ms) << "the start waited for the probes";

  // A name still being probed is not answered.
  qtest::client asker;
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x1111, {{"quenlith.local", A}}), qtest::kAddr4, 5353));
  datagram early;
  EXPECT_FALSE(asker.recv(&early, 300ms)) << "answered before the probes were done";

  ASSERT_TRUE(group.wait_for([](const auto& v) { return announcing(v, "quenlith.local").size() >= 3; }, 5s));
  const std::vector<datagram> all = group.snapshot();
  const std::vector<heard> probes = ours(all, true);
  const std::vector<heard> announced = announcing(all, "quenlith.local");
  ASSERT_EQ(probes.size(), 3u);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const qtest::message& m = probes[i].msg;
    SCOPED_TRACE("probe " + std::to_string(i + 1));
    EXPECT_EQ(m.flags, 0);
    ASSERT_EQ(m.questions.size(), 2u);
    EXPECT_EQ(m.questions[0].name, "quenlith.local");
    EXPECT_EQ(m.questions[1].name, "Web._http._tcp.local");
    for (const auto& q : m.questions) {
      EXPECT_EQ(q.type, ANY);
      EXPECT_EQ(q.qclass, 0x8001) << "unicast response wanted";
    }
    ASSERT_EQ(m.authority.size(), 3u);
    EXPECT_EQ(m.authority[0].type, A);
    EXPECT_EQ(m.authority[0].addr, qtest::kAddr4);
    EXPECT_EQ(m.authority[1].type, SRV);
    EXPECT_EQ(m.authority[1].port, 80);
    EXPECT_EQ(m.authority[1].target, "quenlith.local");
    EXPECT_EQ(m.authority[2].type, TXT);
    for (const auto& r : m.authority) EXPECT_EQ(r.rclass, 1) << "no cache-flush bit on proposed records";
    if (i > 0) {
      EXPECT_GE(ms_between(probes[i - 1].d, probes[i].d), 200);
      EXPECT_LT(ms_between(probes[i - 1].d, probes[i].d), 1000);
    }
  }
  EXPECT_LT(ms_between(t0, probes[0].d.at), 1000);
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_GE(ms_between(probes.back().d, announced.front().d), 200) << "the announcement waits 250 ms after the last probe";
  const double first = ms_between(t0, announced.front().d.at);
  EXPECT_GE(first, 700);
  EXPECT_LT(first, 3000);
  for (std::size_t i = 1; i < announced.size(); ++i) {
    EXPECT_GE(ms_between(announced[i - 1].d, announced[i].d), 80);
    EXPECT_LT(ms_between(announced[i - 1].d, announced[i].d), 1000);
  }
  const auto& recs = announced.front().msg.answers;  // announced outlives it
  EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [](const auto& r) {
    return r.type == SRV && r.name == "Web._http._tcp.local" && r.port == 80;
  }));

  // Held now: answered.
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x2222, {{"quenlith.local", A}}), qtest::kAddr4, 5353));
  datagram reply;
  ASSERT_TRUE(asker.recv(&reply, 2s));
  EXPECT_EQ(qtest::decode(reply.bytes).id, 0x2222);

  // A change of data under a held name is announced at once, unprobed (the
  // service's own records: the host's stand as they were).
  group.clear();
  ASSERT_EQ(mdns_add_service("_http._tcp", "Web", 81, nullptr), 0);
  ASSERT_TRUE(group.wait_for([](const auto& v) { return announcing_port(v, "Web._http._tcp.local", 81).size() >= 3; },
                             3s));
  EXPECT_TRUE(ours(group.snapshot(), true).empty()) << "a new port was probed";
}

// Probes from a peer for our name while we probe it: the tie-break of
// RFC 6762, 8.2 decides. The loser renames nothing: it waits a second and
// probes again, and gives the name up only if those probes are answered
// (the peer that won would hold it by then). A peer that probed once and
// fell silent leaves us the name either way.
TEST_F(Probe, SimultaneousProbeDecidedByTheTieBreak) {
  struct row {
    const char* what;
    const char* peer_addr;
    bool lost;
  } rows[] = {
      {"the peer's address sorts later: we probe again a second later", "10.77.0.200", true},
      {"the peer's address sorts earlier: we go on", "10.0.0.1", false},
  };
  qtest::peer_ns peer;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reset_context();
    qtest::listener group(5353, false);
    ASSERT_EQ(mdns_start(0), 0);
    ASSERT_TRUE(group.wait_for([](const auto& v) { return !ours(v, true).empty(); }, 3s)) << "our first probe";
    ASSERT_TRUE(peer.multicast(probe_for("quenlith.local", {{"quenlith.local", A, 1, 120, qtest::rdata_a(r.peer_addr)}})));
    ASSERT_TRUE(qtest::wait_claimed(8s));
    EXPECT_EQ(hostname(), std::string("quenlith"));
    ASSERT_TRUE(group.wait_for([&](const auto& v) { return announcing(v, "quenlith.local").size() >= 3; }, 3s));
    const std::vector<heard> probes = ours(group.snapshot(), true);
    ASSERT_FALSE(probes.empty());
    const auto& announced = announcing(group.snapshot(), "quenlith.local");
    const double probing_ms = ms_between(probes.front().d, announced.front().d);
    if (r.lost) {
      EXPECT_GE(probes.size(), 4u) << "the probes start over";
      EXPECT_GE(probing_ms, 1000) << "a second's wait before the new probes";
    } else {
      EXPECT_EQ(probes.size(), 3u);
    }
    mdns_stop();
  }
}

TEST_F(Probe, AnswerDuringProbingTakesTheNameFirst) {
  ASSERT_EQ(mdns_add_service("_http._tcp", "Web", 80, nullptr), 0);
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(0), 0);
  // 10.77.0.0 sorts before our address: during probing any other data wins.
  ASSERT_TRUE(peer.multicast(qtest::make_response(0, {{"quenlith.local", A, 0x8001, 120, qtest::rdata_a("10.77.0.0")}})));
  ASSERT_TRUE(peer.multicast(qtest::make_response(
      0, {{"Web._http._tcp.local", SRV, 0x8001, 120, qtest::rdata_srv(8080, "peer.local")}})));
  ASSERT_TRUE(group.wait_for([](const auto& v) { return announcing(v, "quenlith-2.local").size() >= 3; }, 5s));
  EXPECT_EQ(hostname(), "quenlith-2");
  EXPECT_EQ(instance(0), "Web (2)");
  const std::vector<datagram> all = group.snapshot();
  EXPECT_TRUE(announcing(all, "quenlith.local").empty());
  const std::vector<heard> renamed = announcing(all, "quenlith-2.local");
  const auto& recs = renamed.front().msg.answers;
  EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [](const auto& r) {
    return r.type == SRV && r.name == "Web (2)._http._tcp.local" && r.target == "quenlith-2.local";
  }));
  EXPECT_FALSE(std::any_of(recs.begin(), recs.end(), [](const auto& r) { return r.name == "Web._http._tcp.local"; }));
}

// A name we hold: goodbyes and other ports claim nothing; a claimant whose
// data sorts before ours is answered with our record, and wins only when it
// claims again after that.
TEST_F(Probe, HeldNameIsDefendedThenGivenUpToAClaimantThatInsists) {
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());
  ASSERT_TRUE(group.wait_for([](const auto& v) { return announcing(v, "quenlith.local").size() >= 3; }, 3s));
  const auto claim = [](std::uint32_t ttl) {
    return qtest::make_response(0, {{"quenlith.local", A, 0x8001, ttl, qtest::rdata_a("10.77.0.0")}});
  };
  ASSERT_TRUE(peer.multicast(claim(0)));
  ASSERT_TRUE(peer.multicast(claim(120), 0));
  group.clear();
  ASSERT_TRUE(peer.multicast(claim(120)));
  // Our A record goes out again at once, and the name stays ours.
  ASSERT_TRUE(group.wait_for([](const auto& v) { return !announcing(v, "quenlith.local").empty(); }, 2s));
  EXPECT_EQ(hostname(), "quenlith") << "a goodbye, a claim from another port or one we outrank renamed us";
  {
    lock_hold hold;
    EXPECT_EQ(g_ctx.responder.probe.conflict_count, 0);
  }
  // The same claim, heard again past the grace that covers its own burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(kDefendGraceMs + 200));
  ASSERT_TRUE(peer.multicast(claim(120)));
  ASSERT_TRUE(qtest::eventually([] { return hostname() == "quenlith-2"; }, 3s));
  ASSERT_TRUE(group.wait_for([](const auto& v) { return announcing(v, "quenlith-2.local").size() >= 3; }, 5s));
  EXPECT_FALSE(ours(group.snapshot(), true).empty()) << "the new name was not probed";
}

}  // namespace

namespace {

// RFC 6762, 8.1: after 15 conflicts within 10 s, a host waits 5 s before
// each further attempt. A peer that claims every name we take gets 14 quick
// renames, then one per 5 s.
TEST_F(Probe, RenamesBackOffAfterFifteenConflicts) {
  qtest::peer_ns peer;
  ASSERT_EQ(mdns_start(0), 0);
  const auto claim_current = [&] {
    return peer.multicast(qtest::make_response(0, {{hostname() + ".local", A, 0x8001, 120, qtest::rdata_a("10.77.0.200")}}));
  };
  qtest::clock::time_point last_rename = qtest::clock::now();
  for (int i = 0; i < kBackoffConflicts - 1; ++i) {
    const std::string before = hostname();
    ASSERT_TRUE(claim_current());
    ASSERT_TRUE(qtest::eventually([&] { return hostname() != before; }, 2s)) << "conflict " << i + 1;
    last_rename = qtest::clock::now();
  }
  EXPECT_EQ(hostname(), "quenlith-15");
  ASSERT_TRUE(claim_current());
  EXPECT_FALSE(qtest::eventually([] { return hostname() != "quenlith-15"; }, 3s)) << "renamed during the back-off";
  ASSERT_TRUE(qtest::eventually([] { return hostname() == "quenlith-16"; }, 5s));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(qtest::clock::now() - last_rename);
  EXPECT_GE(waited.count(), static_cast<long long>(kBackoffPauseMs) - 300);
  // The name lost during the pause was never claimed: the new one is probed, then held.
  ASSERT_TRUE(qtest::wait_claimed(3s));
  EXPECT_EQ(hostname(), "quenlith-16");
  // The claimant goes on: still one rename per pause, not a new run of quick ones.
  last_rename = qtest::clock::now();
  ASSERT_TRUE(claim_current());
  ASSERT_TRUE(qtest::eventually([] { return hostname() == "quenlith-17"; }, 7s));
  waited = std::chrono::duration_cast<std::chrono::milliseconds>(qtest::clock::now() - last_rename);
  EXPECT_GE(waited.count(), static_cast<long long>(kBackoffPauseMs) - 2000);
}

}  // namespace
