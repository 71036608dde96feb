// SPDX-License-Identifier: MIT
// What the running responder puts on the wire: announcements, goodbyes and
// replies to queries, seen by a group listener and a client in the test's
// private namespace and read with the test decoder.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/dispatch.h"
#include "api/context.h"
#include "mdns.h"
#include "claim.h"
#include "context.h"
#include "netns.h"
#include "loop/loop.h"
#include "wire.h"

using namespace qmdns;
using namespace std::chrono_literals;
using qtest::datagram;

namespace {

constexpr std::uint16_t A = 1, AAAA = 28;

// Datagrams of one family whose ID is id and whose records all carry ttl.
std::vector<datagram> matching(const std::vector<datagram>& all, int family, std::uint16_t id, std::uint32_t ttl) {
  std::vector<datagram> out;
  for (const auto& d : all) {
    if (d.family != family) continue;
    qtest::message m = qtest::decode(d.bytes);
    if (!m.ok || m.id != id || m.answers.empty() || m.answers[0].ttl != ttl) continue;
    out.push_back(d);
  }
  return out;
}

std::vector<datagram> with_id(const std::vector<datagram>& all, int family, std::uint16_t id) {
  std::vector<datagram> out;
  for (const auto& d : all) {
    qtest::message m = qtest::decode(d.bytes);
    if (d.family == family && m.ok && m.id == id) out.push_back(d);
  }
  return out;
}

// Checks the spacing of a burst and prints it, since the spacing seen on a
// loaded machine is worth knowing when a bound is hit.
void expect_spacing(const std::vector<datagram>& burst, double nominal_ms, const char* what) {
  for (std::size_t i = 1; i < burst.size(); ++i) {
    const double gap = ms_between(burst[i - 1], burst[i]);
    std::printf("%s: gap %zu = %.1f ms (nominal %.0f)\n", what, i, gap, nominal_ms);
    EXPECT_GE(gap, nominal_ms * 0.8) << what;
    EXPECT_LT(gap, nominal_ms + 1000.0) << what;
  }
}

void expect_host_records(const datagram& d, const std::string& addr6, std::uint32_t ttl) {
  qtest::message m = qtest::decode(d.bytes);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.flags, 0x8400);
  ASSERT_EQ(m.answers.size(), addr6.empty() ? 1u : 2u);
  EXPECT_EQ(m.answers[0].type, A);
  EXPECT_EQ(m.answers[0].name, "quenlith.local");
  EXPECT_EQ(m.answers[0].addr, qtest::kAddr4);
  EXPECT_EQ(m.answers[0].ttl, ttl);
  if (!addr6.empty()) {
    EXPECT_EQ(m.answers[1].type, AAAA);
    EXPECT_EQ(m.answers[1].addr, addr6);
    EXPECT_EQ(m.answers[1].ttl, ttl);
  }
}

// The announcements have just multicast every record, and a reply multicasts
// a record only a second after its last multicast (RFC 6762, section 6): the
// library's clock is moved on by that second.
void let_a_second_pass() { g_mono_offset_ms.fetch_add(1000); }

class Wire : public ::testing::Test {
 protected:
  void TearDown() override { mdns_stop(); }
};

TEST_F(Wire, StartAnnouncesThriceAndStopSaysGoodbyeTwice) {
  const std::string ll = qtest::link_local6();
  ASSERT_FALSE(ll.empty());
  qtest::reset_context(ll.c_str());
  qtest::listener group;

  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) {
    return matching(v, AF_INET, 0, 120).size() >= 3 && matching(v, AF_INET6, 0, 120).size() >= 3;
  }, 5s));
  std::this_thread::sleep_for(300ms);  // long enough for a fourth send to show
  std::vector<datagram> got = group.snapshot();
  std::vector<datagram> v4 = matching(got, AF_INET, 0, 120);
  std::vector<datagram> v6 = matching(got, AF_INET6, 0, 120);
  ASSERT_EQ(v4.size(), 3u);
  ASSERT_EQ(v6.size(), 3u);
  for (const auto& d : v4) expect_host_records(d, ll, 120);
  for (const auto& d : v6) {
    expect_host_records(d, ll, 120);
    EXPECT_EQ(d.source_addr(), ll);  // sent out of q0, the interface that holds g_ctx.responder.host.addr6
    EXPECT_EQ(d.source_port(), 5353);
  }
  expect_spacing(v4, 100, "announcement IPv4");
  expect_spacing(v6, 100, "announcement IPv6");

  group.clear();
  const auto before_stop = qtest::clock::now();
  ASSERT_EQ(mdns_stop(), 0);
  EXPECT_GE(qtest::clock::now() - before_stop, 200ms);
  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) {
    return matching(v, AF_INET, 0, 0).size() >= 2 && matching(v, AF_INET6, 0, 0).size() >= 2;
  }, 5s));
  got = group.snapshot();
  v4 = matching(got, AF_INET, 0, 0);
  v6 = matching(got, AF_INET6, 0, 0);
  ASSERT_EQ(v4.size(), 2u);
  ASSERT_EQ(v6.size(), 2u);
  for (const auto& d : v4) expect_host_records(d, ll, 0);
  expect_spacing(v4, 250, "goodbye IPv4");
  expect_spacing(v6, 250, "goodbye IPv6");

  group.clear();
  EXPECT_EQ(mdns_stop(), 0);
  EXPECT_FALSE(group.wait_count(1, 600ms)) << "a stopped responder sent something";
}

// Without an IPv6 address the responder still answers on IPv6 (the link has
// the family), so what it announces and withdraws goes there too: no AAAA
// record, and no IPv6 peer left with records it never gets a goodbye for.
TEST_F(Wire, WithoutAnAddress6BothFamiliesHearTheSetWithoutAaaa) {
  qtest::reset_context("");
  qtest::listener group;
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_GE(g_ctx.sockets.sock6.load(), 0);
  ASSERT_TRUE(group.wait_for(
      [](const std::vector<datagram>& v) {
        return matching(v, AF_INET, 0, 120).size() >= 3 && matching(v, AF_INET6, 0, 120).size() >= 3;
      },
      5s));
  mdns_stop();
  std::vector<datagram> got = group.snapshot();
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(matching(got, family, 0, 120).size(), 3u);
    EXPECT_EQ(matching(got, family, 0, 0).size(), 2u);
  }
  for (const auto& d : got)
    for (const auto& r : qtest::decode(d.bytes).answers) EXPECT_NE(r.type, 28) << "an AAAA record";
}

TEST_F(Wire, QueryGetsUnicastAndMulticastCopiesUnlessItAsksForUnicast) {
  const std::string ll = qtest::link_local6();
  qtest::reset_context(ll.c_str());
  qtest::listener group;
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());  // names are answered once probed
  let_a_second_pass();
  qtest::client asker;

  // A plain query: the asker gets its own copy, and so do both groups. The
  // asker sits on an ephemeral port, so its copy is a conventional DNS answer
  // (question repeated, no cache-flush bit, TTL at most 10 s) while the
  // groups get the multicast form.
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x4242, {{"Quenlith.local", A}}), qtest::kAddr4, 5353));
  datagram reply;
  ASSERT_TRUE(asker.recv(&reply, 2s));
  qtest::message m = qtest::decode(reply.bytes);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.id, 0x4242);
  EXPECT_EQ(reply.source_port(), 5353);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, "Quenlith.local");
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].addr, qtest::kAddr4);
  EXPECT_EQ(m.answers[0].rclass, 1);
  EXPECT_LE(m.answers[0].ttl, 10u);
  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) {
    return !with_id(v, AF_INET, 0x4242).empty() && !with_id(v, AF_INET6, 0x4242).empty();
  }, 2s));
  qtest::message multicast = qtest::decode(with_id(group.snapshot(), AF_INET, 0x4242)[0].bytes);
  ASSERT_TRUE(multicast.ok);
  EXPECT_EQ(multicast.qdcount, 0);
  ASSERT_EQ(multicast.answers.size(), 1u);
  EXPECT_EQ(multicast.answers[0].addr, qtest::kAddr4);
  EXPECT_EQ(multicast.answers[0].rclass, 0x8001);
  EXPECT_EQ(multicast.answers[0].ttl, 120u);
  EXPECT_EQ(with_id(group.snapshot(), AF_INET6, 0x4242)[0].bytes, with_id(group.snapshot(), AF_INET, 0x4242)[0].bytes);

  // The unicast-response bit keeps the reply off the groups, and so does the
  // second that has not passed since the record was multicast; the asker
  // still gets its copy. The plain query sent after both, once the second
  // has passed, is answered after them, so once its copies are in, any
  // multicast copy of the first two would be in too.
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x4343, {{"quenlith.local", A, 0x8001}}), qtest::kAddr4, 5353));
  ASSERT_TRUE(asker.recv(&reply, 2s));
  EXPECT_EQ(qtest::decode(reply.bytes).id, 0x4343);
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x4444, {{"quenlith.local", A}}), qtest::kAddr4, 5353));
  ASSERT_TRUE(asker.recv(&reply, 2s));
  EXPECT_EQ(qtest::decode(reply.bytes).id, 0x4444);
  let_a_second_pass();
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x4545, {{"quenlith.local", A}}), qtest::kAddr4, 5353));
  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) {
    return !with_id(v, AF_INET, 0x4545).empty() && !with_id(v, AF_INET6, 0x4545).empty();
  }, 2s));
  for (std::uint16_t id : {0x4343, 0x4444}) {
    EXPECT_TRUE(with_id(group.snapshot(), AF_INET, id).empty()) << id;
    EXPECT_TRUE(with_id(group.snapshot(), AF_INET6, id).empty()) << id;
  }
}

// A conventional resolver that asks so many questions that no answer fits
// beside them gets no copy of its own: the multicast form, which it would
// reject, is never sent to it. The groups still hear the answer.
TEST_F(Wire, ConventionalAskerWhoseAnswerCannotFitGetsNoCopy) {
  qtest::reset_context("");
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());  // names are answered once probed
  let_a_second_pass();
  std::vector<qtest::question> qs{{"quenlith.local", A}};
  // 54 questions of 74 bytes and one of 64: 4092 bytes in all, so the
  // repeated questions leave no room for the 30-byte answer.
  for (int i = 0; i < 54; ++i) qs.push_back({std::string(60, static_cast<char>('a' + i % 26)) + ".nowhere", A});
  qs.push_back({std::string(50, 'z') + ".nowhere", A});
  std::vector<std::uint8_t> query = qtest::make_query(0x7171, qs);
  ASSERT_EQ(query.size(), 4092u);
  qtest::client asker;
  ASSERT_TRUE(asker.send_to(query, qtest::kAddr4, 5353));
  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) { return !with_id(v, AF_INET, 0x7171).empty(); }, 2s));
  datagram reply;
  EXPECT_FALSE(asker.recv(&reply, 300ms)) << "the asker got a copy it cannot use";
  mdns_stop();
}

TEST_F(Wire, QueryOverIPv6IsAnsweredOnIPv6) {
  const std::string ll = qtest::link_local6();
  qtest::reset_context(ll.c_str());
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());  // names are answered once probed
  ASSERT_GE(g_ctx.sockets.sock6.load(), 0);
  qtest::client asker(AF_INET6);
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x6666, {{"quenlith.local", AAAA, 0x8001}}), ll.c_str(), 5353));
  datagram reply;
  ASSERT_TRUE(asker.recv(&reply, 2s));
  qtest::message m = qtest::decode(reply.bytes);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.id, 0x6666);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].addr, ll);
  EXPECT_EQ(reply.source_addr(), ll);
}

TEST_F(Wire, QueryFromPortZeroStillGoesToTheGroups) {
  qtest::reset_context("");
  qtest::listener group;
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());  // names are answered once probed
  let_a_second_pass();
  std::uint64_t answered_before;
  {
    lock_hold hold;
    answered_before = g_ctx.responder.answers_sent;
  }
  // No ordinary socket sends from port 0, so the datagram is handed in
  // directly, as the loop hands it: with the interface it came in on.
  sender_info from{};
  from.family = AF_INET;
  from.ifindex = static_cast<std::uint32_t>(qtest::iface_index());
  auto* a = reinterpret_cast<sockaddr_in*>(&from.address);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, qtest::kAddr4, &a->sin_addr);
  a->sin_port = 0;
  std::vector<std::uint8_t> q = qtest::make_query(0x5050, {{"quenlith.local", A}});
  process_incoming(qmdns::g_ctx, q.data(), q.size(), &from);
  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) { return !with_id(v, AF_INET, 0x5050).empty(); }, 2s));
  lock_hold hold;
  EXPECT_EQ(g_ctx.responder.answers_sent, answered_before + 1);
}

// A query whose last question ends at byte `end`, padded with questions for
// names nobody holds, then filled with junk up to `total` bytes.
std::vector<std::uint8_t> query_ending_at(std::uint16_t id, std::size_t end, std::size_t total) {
  const qtest::question wanted{"quenlith.local", A};
  std::vector<qtest::question> qs;
  std::size_t room = end - 12 - (16 + 4);  // the wanted question takes 20 bytes
  while (room > 0) {
    // A padding question of one label of k bytes takes k + 6 bytes.
    std::size_t take = room >= 76 ? 69 : room > 69 ? 35 : room;
    qs.push_back({std::string(take - 6, 'p'), A});
    room -= take;
  }
  qs.push_back(wanted);
  std::vector<std::uint8_t> bytes = qtest::make_query(id, qs);
  bytes.resize(total, 0xee);
  return bytes;
}

// RFC 6762, 17: a datagram is read whole up to 9000 bytes; a longer one
// arrives cut and is dropped, not read short (a known-answer list or record
// set silently shortened).
TEST_F(Wire, DatagramsAreReadWholeUpTo9000BytesAndLongerOnesDropped) {
  qtest::reset_context("");
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());  // names are answered once probed
  let_a_second_pass();
  qtest::client asker;
  std::uint64_t queries_before;
  {
    lock_hold hold;
    queries_before = g_ctx.responder.queries_received;
  }
  // Longer than 9000 bytes: cut by the kernel, dropped.
  ASSERT_TRUE(asker.send_to(query_ending_at(0x7003, 100, 9100), qtest::kAddr4, 5353));
  // Its question's class is byte 4097, then byte 9000: both read.
  ASSERT_TRUE(asker.send_to(query_ending_at(0x7001, 4097, 5000), qtest::kAddr4, 5353));
  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) { return !with_id(v, AF_INET, 0x7001).empty(); }, 2s));
  let_a_second_pass();
  ASSERT_TRUE(asker.send_to(query_ending_at(0x7002, 9000, 9000), qtest::kAddr4, 5353));
  // The asker's own copy could not carry its kilobytes of questions, so the
  // answers are looked for on the group.
  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) { return !with_id(v, AF_INET, 0x7002).empty(); }, 2s));
  EXPECT_TRUE(with_id(group.snapshot(), AF_INET, 0x7003).empty()) << "the cut datagram was answered";
  lock_hold hold;
  EXPECT_EQ(g_ctx.responder.queries_received, queries_before + 2);
}

}  // namespace
