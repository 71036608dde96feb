// SPDX-License-Identifier: MIT
// The record set: order, counts and TTLs for the argument sets that
// announcements, goodbyes, a host rename and clearing the services use, and
// its messages of whole services. Checked with hand-written bytes and the
// test decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "api/context.h"
#include "records/records.h"
#include "wire.h"

using namespace qmdns;
using bytes = std::vector<std::uint8_t>;

namespace {

constexpr record_ttls kAnnounce{120, 120, 4500, 120, 4500};
constexpr record_ttls kGoodbye{0, 0, 0, 0, 0};

struct rr {
  std::uint16_t type;
  std::string name;
  std::uint32_t ttl;
  bool operator==(const rr&) const = default;
};

std::ostream& operator<<(std::ostream& os, const rr& r) { return os << r.type << ' ' << r.name << " ttl " << r.ttl; }

// Feeds the builder a snapshot of its own: an identity made from texts and a
// service table that is not the library's.
class RecordPacket : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(&pb_, 0xEE, sizeof pb_); }

  void add_service(const char* type, const char* name, int port, const bytes& txt = {0}) {
    fill_service_entry(services_[count_++], type, name, port, "{}", txt);
  }

  // Writes every message of the set into messages_, and the first one into
  // pb_ as well; returns the first one's length (0 for an empty set).
  std::uint64_t build(const char* label, bool host, bool per_type, record_ttls ttls) {
    host_identity id;
    make_host_identity(label, "10.77.0.1", addr6_.c_str(), &id);
    record_set_writer set(id, std::span(services_, count_), host, per_type, ttls);
    messages_.clear();
    packet_buffer pb;
    std::memset(&pb, 0xEE, sizeof pb);
    for (std::uint64_t n; (n = set.next(&pb)) > 0;) messages_.emplace_back(pb.data, pb.data + n);
    if (messages_.empty()) {
      std::memcpy(pb_.data, pb.data, kHeaderSize);  // the header is still written
      return 0;
    }
    std::memcpy(pb_.data, messages_[0].data(), messages_[0].size());
    pb_.cursor = messages_[0].size();
    return messages_[0].size();
  }

  qtest::message decoded(std::uint64_t len) const {
    qtest::message m = qtest::decode(pb_.data, len);
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.flags, 0x8400);
    EXPECT_EQ(m.qdcount + m.nscount + m.arcount, 0);
    EXPECT_EQ(m.answers.size(), m.ancount);
    return m;
  }

  std::vector<rr> records(std::uint64_t len) const {
    std::vector<rr> out;
    for (const qtest::record& r : decoded(len).answers) out.push_back({r.type, r.name, r.ttl});
    return out;
  }

  packet_buffer pb_;
  std::vector<bytes> messages_;
  std::string addr6_;
  service_entry services_[kMaxServices] = {};
  int count_ = 0;
};

}  // namespace

TEST_F(RecordPacket, NothingToWriteGivesZero) {
  EXPECT_EQ(build("h", false, true, kGoodbye), 0u);
  EXPECT_EQ(pb_.data[7], 0);  // ANCOUNT still written as 0
}

TEST_F(RecordPacket, HostRecordsOnly) {
  const std::uint64_t len = build("h", true, false, kAnnounce);
  ASSERT_EQ(len, 12u + 9 + 14);
  EXPECT_EQ(bytes(pb_.data, pb_.data + len),
            qtest::hex("00 00 84 00 00 00 00 01 00 00 00 00"
                       "01 68 05 6c 6f 63 61 6c 00 00 01 80 01 00 00 00 78 00 04 0a 4d 00 01"));

  addr6_ = "fd00::2";
  const std::uint64_t len6 = build("h", true, false, kAnnounce);
  EXPECT_EQ(len6, len + 9 + 26);
  const qtest::message m = decoded(len6);
  ASSERT_EQ(m.ancount, 2);
  EXPECT_EQ(m.answers[1].type, kTypeAaaa);
  EXPECT_EQ(m.answers[1].addr, "fd00::2");
  EXPECT_EQ(m.answers[1].rclass, kClassInFlush);
}

TEST_F(RecordPacket, InvalidIpv6IsLeftOut) {
  addr6_ = "not-an-address";
  const std::uint64_t len = build("h", true, false, kAnnounce);
  EXPECT_EQ(len, 12u + 9 + 14);
  EXPECT_EQ(pb_.data[7], 1);
}

TEST_F(RecordPacket, AnnouncementOrderAndTtls) {
  addr6_ = "fd00::2";
  add_service("_ipp._tcp", "Office", 631, qtest::hex("03 61 3d 31"));
  const std::uint64_t len = build("office", true, false, kAnnounce);
  const std::vector<rr> expected = {
      {kTypeA, "office.local", 120},
      {kTypeAaaa, "office.local", 120},
      {kTypePtr, "_services._dns-sd._udp.local", 4500},
      {kTypePtr, "_ipp._tcp.local", 4500},
      {kTypeSrv, "Office._ipp._tcp.local", 120},
      {kTypeTxt, "Office._ipp._tcp.local", 4500},
  };
  EXPECT_EQ(records(len), expected);

  const qtest::message m = decoded(len);
  ASSERT_EQ(m.answers.size(), 6u);
  EXPECT_EQ(m.answers[0].addr, "10.77.0.1");
  EXPECT_EQ(m.answers[2].target, "_ipp._tcp.local");
  EXPECT_EQ(m.answers[2].rclass, kClassIn);
  EXPECT_EQ(m.answers[3].target, "Office._ipp._tcp.local");
  EXPECT_EQ(m.answers[3].rclass, kClassIn);
  EXPECT_EQ(m.answers[4].target, "office.local");
  EXPECT_EQ(m.answers[4].port, 631);
  EXPECT_EQ(m.answers[4].rclass, kClassInFlush);
  EXPECT_EQ(m.answers[5].txt, std::vector<std::string>{"a=1"});
  EXPECT_EQ(m.answers[5].rclass, kClassInFlush);
}

TEST_F(RecordPacket, GoodbyeRenameAndClearArgumentSets) {
  add_service("_ipp._tcp", "A", 1);
  add_service("_http._tcp", "B", 2);
  add_service("_ipp._tcp", "C", 3);

  // Goodbye (and a rename's goodbye for the old label): all TTLs 0, one
  // enumeration record per distinct type.
  const std::vector<rr> goodbye = {
      {kTypeA, "old.local", 0},
      {kTypePtr, "_services._dns-sd._udp.local", 0}, {kTypePtr, "_ipp._tcp.local", 0},
      {kTypeSrv, "A._ipp._tcp.local", 0},            {kTypeTxt, "A._ipp._tcp.local", 0},
      {kTypePtr, "_services._dns-sd._udp.local", 0}, {kTypePtr, "_http._tcp.local", 0},
      {kTypeSrv, "B._http._tcp.local", 0},           {kTypeTxt, "B._http._tcp.local", 0},
      {kTypePtr, "_ipp._tcp.local", 0},
      {kTypeSrv, "C._ipp._tcp.local", 0},            {kTypeTxt, "C._ipp._tcp.local", 0},
  };
  const std::uint64_t len = build("old", true, true, kGoodbye);
  EXPECT_EQ(records(len), goodbye);
  EXPECT_EQ(decoded(len).answers[3].target, "old.local");

  // Clearing the services: the same without host records.
  const std::vector<rr> cleared(goodbye.begin() + 1, goodbye.end());
  EXPECT_EQ(records(build("h", false, true, kGoodbye)), cleared);
}

TEST_F(RecordPacket, TypesDifferingOnlyInCase) {
  add_service("_ipp._tcp", "A", 1);
  add_service("_IPP._TCP", "B", 2);
  auto enums = [&](bool per_type) {
    std::vector<std::string> targets;
    for (const qtest::record& r : decoded(build("h", false, per_type, kGoodbye)).answers)
      if (r.name == kEnumName) targets.push_back(r.target);
    return targets;
  };
  EXPECT_EQ(enums(true), std::vector<std::string>{"_ipp._tcp.local"});
  EXPECT_EQ(enums(false), (std::vector<std::string>{"_ipp._tcp.local", "_IPP._TCP.local"}));
}

// An entry carries its own wire names: rewriting one slot leaves the others'
// names alone, and an entry moved to another slot (as compacting the table
// after a removal would) keeps its names there.
TEST_F(RecordPacket, NamesTravelWithTheirEntry) {
  add_service("_ipp._tcp", "Office", 631);
  add_service("_http._tcp", "Web", 80);
  add_service("_ssh._tcp", "Shell", 22);
  auto owners = [&] {
    std::vector<std::string> out;
    for (const qtest::record& r : decoded(build("h", false, true, kGoodbye)).answers)
      if (r.type != kTypePtr) out.push_back(r.name + (r.type == kTypeSrv ? ":" + std::to_string(r.port) : ""));
    return out;
  };

  fill_service_entry(services_[1], "_ftp._tcp", "Files", 21, "{}", bytes{0});
  EXPECT_EQ(owners(), (std::vector<std::string>{"Office._ipp._tcp.local:631", "Office._ipp._tcp.local",
                                                "Files._ftp._tcp.local:21", "Files._ftp._tcp.local",
                                                "Shell._ssh._tcp.local:22", "Shell._ssh._tcp.local"}));

  // The first entry goes; the others move down one slot each.
  services_[0] = services_[1];
  services_[1] = services_[2];
  count_ = 2;
  const std::vector<rr> moved = {
      {kTypePtr, kEnumName, 0}, {kTypePtr, "_ftp._tcp.local", 0},
      {kTypeSrv, "Files._ftp._tcp.local", 0}, {kTypeTxt, "Files._ftp._tcp.local", 0},
      {kTypePtr, kEnumName, 0}, {kTypePtr, "_ssh._tcp.local", 0},
      {kTypeSrv, "Shell._ssh._tcp.local", 0}, {kTypeTxt, "Shell._ssh._tcp.local", 0},
  };
  const std::uint64_t len = build("h", false, true, kGoodbye);
  EXPECT_EQ(records(len), moved);
  const qtest::message m = decoded(len);
  EXPECT_EQ(m.answers[0].target, "_ftp._tcp.local");
  EXPECT_EQ(m.answers[1].target, "Files._ftp._tcp.local");
  EXPECT_EQ(m.answers[2].port, 21);
  EXPECT_EQ(m.answers[5].target, "Shell._ssh._tcp.local");

  // A type seen in a moved entry is still enumerated once.
  fill_service_entry(services_[1], "_FTP._tcp", "More", 2121, "{}", bytes{0});
  std::vector<std::string> enumerated;
  for (const qtest::record& r : decoded(build("h", false, true, kGoodbye)).answers)
    if (r.name == kEnumName) enumerated.push_back(r.target);
  EXPECT_EQ(enumerated, std::vector<std::string>{"_ftp._tcp.local"});
}

TEST_F(RecordPacket, DottedInstanceNameStaysOneLabel) {
  // RFC 6763, 4.3: the instance is one label, its dot a byte like any other.
  add_service("_ipp._tcp", "Office.Two", 1);
  const std::uint64_t len = build("h", false, false, kAnnounce);
  const bytes msg(pb_.data, pb_.data + len);
  const bytes owner = qtest::hex("0a 4f 66 66 69 63 65 2e 54 77 6f 04 5f 69 70 70 04 5f 74 63 70 05 6c 6f 63 61 6c 00");
  int found = 0;
  for (auto it = msg.begin(); (it = std::search(it, msg.end(), owner.begin(), owner.end())) != msg.end(); ++it) ++found;
  EXPECT_EQ(found, 3);  // type PTR target, SRV owner, TXT owner
}

// A set too large for one message goes as several, each of whole services
// and within 1440 bytes (one Ethernet frame's payload) where a service fits;
// every record is in one of them, in the order of the set.
TEST_F(RecordPacket, LargeSetGoesAsMessagesOfWholeServices) {
  // Type "_t._tcp.local" is 15 bytes encoded, instance "sN._t._tcp.local" 18,
  // "h.local" 9. Per service: enumeration PTR 30+10+15 = 55, type PTR
  // 15+10+18 = 43, SRV 18+16+9 = 43, TXT 18+10+L.
  bytes big;  // 1000 bytes: five strings of 199 characters
  for (int i = 0; i < 5; ++i) {
    big.push_back(199);
    big.insert(big.end(), 199, 'x');
  }
  for (const char* name : {"s1", "s2", "s3", "s4"}) add_service("_t._tcp", name, 9, big);  // 1169 bytes each
  for (const char* name : {"s5", "s6", "s7", "s8"}) add_service("_t._tcp", name, 9);        // 170 bytes each

  build("h", true, false, kAnnounce);
  // The host's A record (23 bytes) heads the first message; a service that
  // would take a message past 1440 bytes begins the next one.
  std::vector<std::size_t> sizes;
  for (const bytes& m : messages_) sizes.push_back(m.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{12 + 23 + 1169, 12 + 1169, 12 + 1169, 12 + 1169 + 170, 12 + 3 * 170}));
  std::vector<rr> got;
  std::vector<std::string> instances;
  for (const bytes& m : messages_) {
    const qtest::message d = qtest::decode(m);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.answers.size(), d.ancount);
    for (const qtest::record& r : d.answers) {
      got.push_back({r.type, r.name, r.ttl});
      if (r.type == kTypePtr && r.name == "_t._tcp.local") instances.push_back(r.target);
    }
  }
  ASSERT_EQ(got.size(), 1u + 8 * 4);
  EXPECT_EQ(got[0].type, kTypeA);
  EXPECT_EQ(instances, (std::vector<std::string>{"s1._t._tcp.local", "s2._t._tcp.local", "s3._t._tcp.local",
                                                 "s4._t._tcp.local", "s5._t._tcp.local", "s6._t._tcp.local",
                                                 "s7._t._tcp.local", "s8._t._tcp.local"}));
}

// The largest service there can be (63-character type and name, 1023 bytes
// of TXT) does not fit in 1440 bytes: it goes whole in a message of its own,
// and its neighbours in theirs. 64 services of 200-byte TXT records, as many
// as the table holds, are all withdrawn, each type enumerated once.
TEST_F(RecordPacket, OversizedServiceStandsAloneAndFullTableIsWhole) {
  const std::string label63(63, 'n');
  const std::string type63 = "_" + std::string(57, 't') + "._tcp";
  ASSERT_EQ(type63.size(), 63u);
  bytes txt1023;
  for (int i = 0; i < 4; ++i) {
    txt1023.push_back(254);
    txt1023.insert(txt1023.end(), 254, 'v');
  }
  txt1023.push_back(2);
  txt1023.insert(txt1023.end(), 2, 'w');
  ASSERT_EQ(txt1023.size(), kMaxTxtLen);
  add_service("_a._tcp", "small", 1);
  add_service(type63.c_str(), label63.c_str(), 2, txt1023);
  add_service("_a._tcp", "after", 3);
  build(std::string(63, 'h').c_str(), true, true, kGoodbye);
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_LE(messages_[0].size(), kRecordMessageTarget);
  EXPECT_GT(messages_[1].size(), kRecordMessageTarget);
  EXPECT_LE(messages_[1].size(), kMaxMessage);
  EXPECT_EQ(qtest::decode(messages_[1]).ancount, 4);
  EXPECT_EQ(qtest::decode(messages_[1]).answers[3].rdata, txt1023);
  EXPECT_EQ(qtest::decode(messages_[2]).ancount, 3);  // its type was enumerated with "small"

  count_ = 0;
  const bytes txt200 = qtest::rdata_txt({std::string(199, 't')});
  for (int i = 0; i < kMaxServices; ++i) add_service("_big._tcp", ("svc" + std::to_string(i)).c_str(), 9000 + i, txt200);
  build("h", true, true, kGoodbye);
  std::set<std::string> withdrawn;
  int enumerations = 0;
  for (const bytes& m : messages_) {
    EXPECT_LE(m.size(), kRecordMessageTarget);
    const qtest::message d = qtest::decode(m);
    ASSERT_TRUE(d.ok);
    for (const qtest::record& r : d.answers) {
      EXPECT_EQ(r.ttl, 0u);
      if (r.type == kTypeSrv) withdrawn.insert(r.name);
      if (r.name == kEnumName) ++enumerations;
    }
  }
  EXPECT_EQ(withdrawn.size(), static_cast<std::size_t>(kMaxServices));
  EXPECT_EQ(enumerations, 1);
}

TEST(HostIdentity, AddressesFromTexts) {
  struct row {
    const char* addr4;
    const char* addr6;
    bool has4, has6;
    ipv4_address want4;
  };
  const row rows[] = {
      {"10.77.0.1", "fd00::2", true, true, {10, 77, 0, 1}},
      {"255.255.255.255", "", true, false, {255, 255, 255, 255}},
      {"", nullptr, false, false, {}},
      {nullptr, "fe80::1%q0", false, false, {}},
      {"10.1", "10.0.0.1", false, false, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.addr4 ? r.addr4 : "(null)") + " / " + (r.addr6 ? r.addr6 : "(null)"));
    host_identity id;
    std::memset(&id, 0xEE, sizeof id);
    make_host_identity("h", r.addr4, r.addr6, &id);
    EXPECT_EQ(id.has_addr4(), r.has4);
    EXPECT_EQ(id.addr4[0], r.want4);
    EXPECT_EQ(id.has_addr6(), r.has6);
    const ipv6_address fd00_2 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(id.addr6[0], r.has6 ? fd00_2 : ipv6_address{});
  }
}

TEST(HostIdentity, NameAndWireForm) {
  host_identity id;
  make_host_identity("Office", "10.0.0.1", "", &id);
  EXPECT_STREQ(id.label, "Office");
  EXPECT_STREQ(id.full, "Office.local");
  EXPECT_EQ(bytes(id.wire.bytes, id.wire.bytes + id.wire.len), qtest::hex("06 4f 66 66 69 63 65 05 6c 6f 63 61 6c 00"));
  make_host_identity(nullptr, nullptr, nullptr, &id);
  EXPECT_STREQ(id.full, ".local");
  EXPECT_EQ(id.wire.len, 7);  // the empty label is skipped, as dns_write_name does
}

// The kept identity follows every one of the three texts it is made from.
TEST(HostIdentity, KeptIdentityFollowsTheGlobals) {
  lock_frame();
  lock_hold hold;
  copy_text(g_ctx.responder.host.hostname, "one");
  set_addr_locked(qmdns::g_ctx.responder.host, "10.77.0.1");
  g_ctx.responder.host.addr6[0] = '\0';
  EXPECT_STREQ(host_identity_locked(qmdns::g_ctx.responder.host).full, "one.local");
  EXPECT_FALSE(host_identity_locked(qmdns::g_ctx.responder.host).has_addr6());

  copy_text(g_ctx.responder.host.hostname, "two");
  EXPECT_STREQ(host_identity_locked(qmdns::g_ctx.responder.host).full, "two.local");
  set_addr_locked(qmdns::g_ctx.responder.host, "10.77.0.2");
  EXPECT_EQ(host_identity_locked(qmdns::g_ctx.responder.host).addr4[0], (ipv4_address{10, 77, 0, 2}));
  copy_text(g_ctx.responder.host.addr6, "fd00::2");
  EXPECT_TRUE(host_identity_locked(qmdns::g_ctx.responder.host).has_addr6());
  EXPECT_STREQ(host_identity_locked(qmdns::g_ctx.responder.host).full, "two.local");

  copy_text(g_ctx.responder.host.hostname, kDefaultHostname);
  set_addr_locked(qmdns::g_ctx.responder.host, "127.0.0.1");
  g_ctx.responder.host.addr6[0] = '\0';
  EXPECT_EQ(host_identity_locked(qmdns::g_ctx.responder.host).addr4[0], (ipv4_address{127, 0, 0, 1}));
}
