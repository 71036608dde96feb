// SPDX-License-Identifier: MIT
// What replies put on the wire when many ask or much is asked for: a record
// goes to the groups at most once a second however often it is asked for,
// while every asker on the link keeps its own answer; and a type with 64
// large instances is answered, announced and withdrawn whole. Read with the
// test decoder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "loop/loop.h"
#include "mdns.h"
#include "claim.h"
#include "netns.h"
#include "records/records.h"
#include "wire.h"

using namespace qmdns;
using namespace std::chrono_literals;
using qtest::datagram;

namespace {

constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, AAAA = 28, ANY = 255;
constexpr std::uint16_t kFlagTruncated = 0x0200;
constexpr const char* kOwn6 = "fd00:77::1";

// The announcements multicast every record just now; a reply multicasts a
// record again only a second after its last multicast (RFC 6762, section 6).
void advance_ms(std::int64_t ms) { g_mono_offset_ms.fetch_add(ms); }

// The responses among the datagrams, decoded, by family.
std::vector<qtest::message> responses(const std::vector<datagram>& all, int family = AF_INET) {
  std::vector<qtest::message> out;
  for (const datagram& d : all) {
    if (d.family != family) continue;
    qtest::message m = qtest::decode(d.bytes);
    if (m.ok && (m.flags & 0x8000) != 0) out.push_back(std::move(m));
  }
  return out;
}

std::vector<qtest::message> with_id(const std::vector<datagram>& all, std::uint16_t id) {
  std::vector<qtest::message> out;
  for (qtest::message& m : responses(all))
    if (m.id == id) out.push_back(std::move(m));
  return out;
}

std::vector<std::uint16_t> types(const std::vector<qtest::record>& rs) {
  std::vector<std::uint16_t> out;
  for (const auto& r : rs) out.push_back(r.type);
  return out;
}

class AnswerWire : public ::testing::Test {
 protected:
  void SetUp() override {
    qtest::add_global6(kOwn6);
    qtest::reset_context(kOwn6);
  }
  void TearDown() override {
    mdns_stop();
    mdns_clear_services();
  }
};

// Which records of a reply go to the group: those whose last multicast is
// at least a second old (250 ms for the answer to a probe). The asker gets
// every record whatever the groups were sent. Each query that should draw
// nothing on the group is followed by one that does, so once that one's copy
// is in, a copy of the first would be in too.
TEST_F(AnswerWire, OnlyRecordsDueGoToTheGroup) {
  ASSERT_GE(mdns_add_service("_http._tcp", "Web", 80, nullptr), 0);
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());  // names are answered once probed
  advance_ms(1000);
  qtest::client asker;
  std::uint16_t id = 0x100;
  // Asks, checks the asker's copy, and returns the ID.
  auto ask = [&](const std::vector<qtest::question>& qs, std::size_t answers, bool probe = false) {
    std::vector<std::uint8_t> q = qtest::make_query(++id, qs);
    if (probe) {  // one proposed record in the authority section (RFC 6762, 8.2)
      q[9] = 1;
      qtest::put_name(q, "quenlith.local");
      for (std::uint8_t b : qtest::hex("00 01 00 01 00 00 00 78 00 04 0a 4d 00 09")) q.push_back(b);
    }
    EXPECT_TRUE(asker.send_to(q, qtest::kAddr4, 5353));
    datagram reply;
    EXPECT_TRUE(asker.recv(&reply, 3s)) << "query " << id;
    const qtest::message m = qtest::decode(reply.bytes);
    EXPECT_EQ(m.id, id);
    EXPECT_EQ(m.answers.size(), answers) << "query " << id;
    return id;
  };
  auto on_group = [&](std::uint16_t which) {
    EXPECT_TRUE(group.wait_for([&](const std::vector<datagram>& v) { return !with_id(v, which).empty(); }, 3s))
        << "query " << which;
    const std::vector<qtest::message> got = with_id(group.snapshot(), which);
    return got.empty() ? std::vector<std::uint16_t>{} : types(got[0].answers);
  };
  auto not_on_group = [&](std::uint16_t which) { return with_id(group.snapshot(), which).empty(); };

  const std::uint16_t both = ask({{"quenlith.local", ANY}}, 2);
  EXPECT_EQ(on_group(both), (std::vector<std::uint16_t>{A, AAAA}));

  // Within the second: nothing on the group; another record still goes.
  const std::uint16_t again = ask({{"quenlith.local", A}}, 1);
  const std::uint16_t other = ask({{"_http._tcp.local", PTR}}, 1);
  EXPECT_EQ(on_group(other), std::vector<std::uint16_t>{PTR});
  EXPECT_TRUE(not_on_group(again));

  // 300 ms on: a probe's answer may go again, a plain answer not.
  advance_ms(300);
  const std::uint16_t probe = ask({{"quenlith.local", ANY}}, 2, true);
  EXPECT_EQ(on_group(probe), (std::vector<std::uint16_t>{A, AAAA}));
  const std::uint16_t early = ask({{"quenlith.local", A}}, 1);
  const std::uint16_t enumeration = ask({{"_services._dns-sd._udp.local", PTR}}, 1);
  EXPECT_EQ(on_group(enumeration), std::vector<std::uint16_t>{PTR});
  EXPECT_TRUE(not_on_group(early));

  // A second after the probe's answer: a reply of which one record went out
  // just now carries only the other on the group.
  advance_ms(1000);
  EXPECT_EQ(on_group(ask({{"quenlith.local", AAAA}}, 1)), std::vector<std::uint16_t>{AAAA});
  EXPECT_EQ(on_group(ask({{"quenlith.local", ANY}}, 2)), std::vector<std::uint16_t>{A});
}

// A flood of 1,000 queries a second to the group, for three record sets in
// turn, from an asker on the link: every query gets its own answer, and the
// group gets about one reply a second per record set instead of one per
// query. Prints the bytes multicast per second.
TEST_F(AnswerWire, AFloodDrawsAboutOneMulticastReplyASecondPerRecordSet) {
  for (int i = 0; i < 8; ++i)
    ASSERT_GE(mdns_add_service("_http._tcp", ("Web " + std::to_string(i)).c_str(), 8000 + i,
                               "{\"path\":\"/index.html\"}"),
              0);
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());  // names are answered once probed
  advance_ms(1000);
  const std::vector<qtest::question> kinds[] = {
      {{"quenlith.local", A}}, {{"_services._dns-sd._udp.local", PTR}}, {{"_http._tcp.local", PTR}}};
  constexpr int kQueries = 2000;  // two seconds
  qtest::client asker;
  std::atomic<int> answered{0};
  std::atomic<bool> sending{true};
  std::thread reader([&] {
    datagram d;
    while (answered.load() < kQueries) {
      if (asker.recv(&d, 2s))
        ++answered;
      else if (!sending.load())
        break;
    }
  });
  group.clear();
  const auto start = qtest::clock::now();
  for (int i = 0; i < kQueries; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
    const auto& q = kinds[i % 3];
    ASSERT_TRUE(asker.send_to(qtest::make_query(static_cast<std::uint16_t>(i + 1), q), "224.0.0.251", 5353));
  }
  const double seconds = std::chrono::duration<double>(qtest::clock::now() - start).count();
  sending = false;
  reader.join();
  EXPECT_EQ(answered.load(), kQueries) << "every query from the link keeps its answer";

  // Replies to the flood on the group, by the record set they answer.
  std::map<int, int> per_kind;
  std::size_t bytes = 0;
  for (const datagram& d : group.snapshot()) {
    const qtest::message m = qtest::decode(d.bytes);
    if (!m.ok || (m.flags & 0x8000) == 0 || m.id == 0 || m.id > kQueries) continue;
    ++per_kind[(m.id - 1) % 3];
    bytes += d.bytes.size();
  }
  std::printf("flood: %d queries in %.2f s; %zu bytes multicast (%.0f bytes/s); replies on the group per set:",
              kQueries, seconds, bytes, static_cast<double>(bytes) / seconds);
  for (const auto& [kind, n] : per_kind) std::printf(" %d", n);
  std::printf("\n");
  // One a second at most, over a little more than two seconds.
  for (int kind = 0; kind < 3; ++kind) {
    EXPECT_GE(per_kind[kind], 1) << "set " << kind;
    EXPECT_LE(per_kind[kind], static_cast<int>(seconds) + 2) << "set " << kind;
  }
}

// A peer on port 5353 asks the same plain (QM) question n times, gap_ms
// apart, and counts the unicast replies it got: its socket is in no group,
// so only unicast reaches it. -1 when the script could not run.
int unicast_replies_to_peer(const qtest::peer_ns& peer, const std::vector<std::uint8_t>& query, int n, int gap_ms) {
  const std::string hex = qtest::hex_text(query);
  const std::string cmd =
      "/usr/bin/python3 -c \"import socket,sys,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
      "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_TTL,255); "
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind((str(),5353)); q=bytes.fromhex(sys.argv[1]); "
      "[(s.sendto(q,(sys.argv[4],5353)), time.sleep(float(sys.argv[3]))) for i in range(int(sys.argv[2]))]; "
      "s.settimeout(0.5); n=0\n"
      "try:\n  while True: s.recv(9000); n+=1\n"
      "except OSError: pass\n"
      "sys.exit(n)\" " +
      hex + " " + std::to_string(n) + " " + std::to_string(gap_ms / 1000.0) + " 224.0.0.251";
  const int rc = peer.run(cmd);
  return rc < 0 ? -1 : rc;
}

// RFC 6762, 5.4 and 6: plain questions are answered on the group alone, a
// record at most once a second, and shared answers wait 20-120 ms (so that
// queries within the wait are answered together). 20 identical queries in
// one second: one multicast reply, no unicast one.
TEST_F(AnswerWire, TwentyPlainQueriesInASecondDrawOneMulticastAndNoUnicastReply) {
  qtest::peer_ns peer;
  ASSERT_GE(mdns_add_service("_http._tcp", "Web", 8080, "{\"path\":\"/\"}"), 0);
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());
  advance_ms(1000);
  for (const char* name : {"_http._tcp.local", "quenlith.local"}) {
    SCOPED_TRACE(name);
    advance_ms(1000);
    group.clear();
    const std::uint16_t id = name[0] == '_' ? 0x2020 : 0x2121;
    const auto query = qtest::make_query(id, {{name, name[0] == '_' ? PTR : A}});
    EXPECT_EQ(unicast_replies_to_peer(peer, query, 20, 50), 0) << "no unicast copy";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(with_id(group.snapshot(), id).size(), 1u) << "one multicast reply";
  }
}

// 64 instances of one type with 200-byte TXT records: the type query's
// answers, the announcements and the goodbyes each account for all of them;
// every announcement and goodbye fits one Ethernet frame. Asked for every
// instance's TXT record at once, the answers go to the group in several
// messages, all 64 of them, while the conventional asker's one message says
// that it was cut.
TEST_F(AnswerWire, SixtyFourLargeInstancesAreAnsweredAnnouncedAndWithdrawnWhole) {
  const std::string txt = "{\"t\":\"" + std::string(197, 'x') + "\"}";
  std::set<std::string> all;
  std::vector<qtest::question> every_txt;
  for (int i = 0; i < kMaxServices; ++i) {
    const std::string name = "Big " + std::to_string(i);
    ASSERT_GE(mdns_add_service("_big._tcp", name.c_str(), 9000 + i, txt.c_str()), 0);
    all.insert(name + "._big._tcp.local");
    every_txt.push_back({name + "._big._tcp.local", TXT});
  }
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());  // names are answered once probed

  // Instances named by PTR records with the given TTL, in the messages to the group.
  auto instances = [](const std::vector<qtest::message>& msgs, std::uint32_t ttl, std::uint16_t id) {
    std::map<std::string, int> seen;
    for (const qtest::message& m : msgs) {
      if (m.id != id) continue;
      for (const auto& r : m.answers)
        if (r.type == PTR && r.name == "_big._tcp.local" && r.ttl == ttl) ++seen[r.target];
    }
    return seen;
  };
  auto sizes_within_frame = [](const std::vector<datagram>& v) {
    for (const datagram& d : v)
      if (qtest::decode(d.bytes).id == 0 && d.bytes.size() > kRecordMessageTarget) return false;
    return true;
  };
  ASSERT_TRUE(group.wait_for([&](const std::vector<datagram>& v) {
    const auto seen = instances(responses(v), 4500, 0);
    if (seen.size() < all.size()) return false;
    for (const auto& [name, n] : seen)
      if (n < 3) return false;
    return true;
  }, 5s)) << "three announcements of every instance";
  EXPECT_EQ(instances(responses(group.snapshot()), 4500, 0).size(), all.size());
  EXPECT_TRUE(sizes_within_frame(group.snapshot()));

  advance_ms(1000);
  qtest::client asker;
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x7001, {{"_big._tcp.local", PTR}}), qtest::kAddr4, 5353));
  datagram reply;
  ASSERT_TRUE(asker.recv(&reply, 3s));
  const qtest::message legacy = qtest::decode(reply.bytes);
  ASSERT_TRUE(legacy.ok);
  EXPECT_EQ(legacy.flags & kFlagTruncated, 0);
  EXPECT_EQ(instances({legacy}, 10, 0x7001).size(), all.size()) << "the asker's answers";
  ASSERT_TRUE(group.wait_for([&](const std::vector<datagram>& v) {
    return instances(responses(v), 4500, 0x7001).size() == all.size();
  }, 3s)) << "the group's answers";

  advance_ms(1000);
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x7002, every_txt), qtest::kAddr4, 5353));
  ASSERT_TRUE(asker.recv(&reply, 3s));
  const qtest::message cut = qtest::decode(reply.bytes);
  ASSERT_TRUE(cut.ok);
  EXPECT_NE(cut.flags & kFlagTruncated, 0) << "the conventional reply is marked as cut";
  EXPECT_LT(cut.answers.size(), all.size());
  std::set<std::string> txt_owners;
  ASSERT_TRUE(group.wait_for([&](const std::vector<datagram>& v) {
    txt_owners.clear();
    for (const qtest::message& m : with_id(v, 0x7002))
      for (const auto& r : m.answers)
        if (r.type == TXT) txt_owners.insert(r.name);
    return txt_owners.size() == all.size();
  }, 3s)) << txt_owners.size() << " TXT records on the group";
  EXPECT_GT(with_id(group.snapshot(), 0x7002).size(), 1u);

  group.clear();
  ASSERT_EQ(mdns_stop(), 0);
  ASSERT_TRUE(group.wait_for([&](const std::vector<datagram>& v) {
    const auto seen = instances(responses(v), 0, 0);
    if (seen.size() < all.size()) return false;
    for (const auto& [name, n] : seen)
      if (n < 2) return false;
    return true;
  }, 5s)) << "two goodbyes for every instance";
  EXPECT_TRUE(sizes_within_frame(group.snapshot()));
}

}  // namespace
