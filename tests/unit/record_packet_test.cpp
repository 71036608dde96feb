// The record-set message: order, counts and TTLs for the argument sets that
// announcements, goodbyes, a host rename and clearing the services use, and the
// 4096-byte limit. Checked with hand-written bytes and the test decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "wire.h"

using namespace qmdns;
using bytes = std::vector<std::uint8_t>;

namespace {

// Read back by the announcement test as 120 s for the host's addresses and SRV, and 4500 s for PTR
// and TXT.
constexpr record_ttls kAnnounce{120, 120, 4500, 120, 4500};
// A TTL of 0 tells receivers that the record is going away.
constexpr record_ttls kGoodbye{0, 0, 0, 0, 0};

struct rr {
  std::uint16_t type;
  std::string name;
  std::uint32_t ttl;
  bool operator==(const rr&) const = default;
};

// Lets gtest print a readable record when two lists differ; it is found because it sits in the
// same namespace as rr.
std::ostream& operator<<(std::ostream& os, const rr& r) { return os << r.type << ' ' << r.name << " ttl " << r.ttl; }

class RecordPacket : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-zero fill, so a header byte that the builder fails to write shows up instead of
    // passing as 0.
    std::memset(&pb_, 0xEE, sizeof pb_);
    copy_text(g_addr, "10.77.0.1");
    g_addr6[0] = '\0';
    g_service_count = 0;
  }
  void TearDown() override {
    copy_text(g_addr, "127.0.0.1");
    g_addr6[0] = '\0';
    // Clears the whole array and not just the entries in use, since it is global and TXT bytes of
    // 1000 would stay behind for other tests.
    std::memset(g_services, 0, sizeof g_services);
    g_service_count = 0;
  }

  // Appends to the global table. The caller keeps the count below kMaxServices and the TXT within
  // txt_wire. The default TXT is one zero byte, a single empty string.
  static void add_service(const char* type, const char* name, int port, const bytes& txt = {0}) {
    service_entry& s = g_services[g_service_count++];
    copy_text(s.type, type);
    copy_text(s.name, name);
    s.port = port;
    std::memcpy(s.txt_wire, txt.data(), txt.size());
    s.txt_len = txt.size();
  }

  // Always passes the full service count and writes into the same pb_, so a result has to be read
  // before the next build replaces it.
  std::uint64_t build(const char* label, bool host, bool per_type, record_ttls ttls) {
    return build_record_packet(&pb_, label, g_service_count, host, per_type, ttls);
  }

  // Checks what holds for every message read through it: 0x8400 is a response with the
  // authoritative bit, answers are the sole section in use, and the count in the header matches
  // the records found.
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
};

}  // namespace

TEST_F(RecordPacket, NothingToWriteGivesZero) {
  EXPECT_EQ(build("h", false, true, kGoodbye), 0u);
  // Low byte of ANCOUNT, which held 0xEE before the call.
  EXPECT_EQ(pb_.data[7], 0);  // ANCOUNT still written as 0
}

TEST_F(RecordPacket, HostRecordsOnly) {
  const std::uint64_t len = build("h", true, false, kAnnounce);
  // Header 12; the name "h.local" 2 + 6 + 1 = 9; type, class, TTL and length 10 plus the address
  // 4.
  ASSERT_EQ(len, 12u + 9 + 14);
  EXPECT_EQ(bytes(pb_.data, pb_.data + len),
            qtest::hex("00 00 84 00 00 00 00 01 00 00 00 00"
                       "01 68 05 6c 6f 63 61 6c 00 00 01 80 01 00 00 00 78 00 04 0a 4d 00 01"));

  copy_text(g_addr6, "fd00::2");
  const std::uint64_t len6 = build("h", true, false, kAnnounce);
  // The second record writes its name out again (9), then 10 + 16 for the IPv6 address.
  EXPECT_EQ(len6, len + 9 + 26);
  const qtest::message m = decoded(len6);
  ASSERT_EQ(m.ancount, 2);
  EXPECT_EQ(m.answers[1].type, kTypeAaaa);
  EXPECT_EQ(m.answers[1].addr, "fd00::2");
  EXPECT_EQ(m.answers[1].rclass, kClassInFlush);
}

TEST_F(RecordPacket, InvalidIpv6IsLeftOut) {
  copy_text(g_addr6, "not-an-address");
  const std::uint64_t len = build("h", true, false, kAnnounce);
  EXPECT_EQ(len, 12u + 9 + 14);
  // The count must not include the dropped record, or a receiver would read past the end of the
  // message.
  EXPECT_EQ(pb_.data[7], 1);
}

TEST_F(RecordPacket, AnnouncementOrderAndTtls) {
  copy_text(g_addr6, "fd00::2");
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
  // PTR sets are shared with other hosts, so they go without the cache-flush bit; with it,
  // receivers would drop the others' services. SRV and TXT belong to this instance alone and carry
  // it.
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
  // The SRV target follows the label passed in, so a goodbye after a rename still matches the
  // records sent under the old name.
  EXPECT_EQ(decoded(len).answers[3].target, "old.local");

  // Clearing the services: the same without host records.
  const std::vector<rr> cleared(goodbye.begin() + 1, goodbye.end());
  EXPECT_EQ(records(build("h", false, true, kGoodbye)), cleared);
}

TEST_F(RecordPacket, TypesDifferingOnlyInCase) {
  add_service("_ipp._tcp", "A", 1);
  add_service("_IPP._TCP", "B", 2);
  // Builds and decodes on each call, and keeps just the enumeration targets in message order.
  auto enums = [&](bool per_type) {
    std::vector<std::string> targets;
    for (const qtest::record& r : decoded(build("h", false, per_type, kGoodbye)).answers)
      if (r.name == kEnumName) targets.push_back(r.target);
    return targets;
  };
  // DNS names compare without regard to case, so the two spellings are one type and the first is
  // kept. Without per_type each service writes its own record.
  EXPECT_EQ(enums(true), std::vector<std::string>{"_ipp._tcp.local"});
  EXPECT_EQ(enums(false), (std::vector<std::string>{"_ipp._tcp.local", "_IPP._TCP.local"}));
}

TEST_F(RecordPacket, DottedInstanceNameBecomesTwoLabels) {
  add_service("_ipp._tcp", "Office.Two", 1);
  const std::uint64_t len = build("h", false, false, kAnnounce);
  const bytes msg(pb_.data, pb_.data + len);
  // Lengths 6 and 3 come before "Office" and "Two": the dot splits the instance name instead of
  // staying inside one label.
  const bytes owner = qtest::hex("06 4f 66 66 69 63 65 03 54 77 6f 04 5f 69 70 70 04 5f 74 63 70 05 6c 6f 63 61 6c 00");
  int found = 0;
  // After a match the search goes on one byte further; without the ++it it would find the same
  // place forever. It can count whole names because the message writes them out uncompressed.
  for (auto it = msg.begin(); (it = std::search(it, msg.end(), owner.begin(), owner.end())) != msg.end(); ++it) ++found;
  EXPECT_EQ(found, 3);  // type PTR target, SRV owner, TXT owner
}

TEST_F(RecordPacket, OverflowKeepsWholeRecordsOnly) {
  // Type "_t._tcp.local" is 15 bytes encoded, instance "sN._t._tcp.local" 18,
  // "h.local" 9. Per service: enumeration PTR 30+10+15 = 55, type PTR
  // 15+10+18 = 43, SRV 18+16+9 = 43, TXT 18+10+L.
  bytes big;  // 1000 bytes: five strings of 199 characters
  // Each string is a length byte and 199 characters, 5 * 200 = 1000.
  for (int i = 0; i < 5; ++i) {
    big.push_back(199);
    big.insert(big.end(), 199, 'x');
  }
  // 55 + 43 + 43 + 1028 = 1169. With one empty string as TXT the last part is 18 + 10 + 1 = 29,
  // and the sum 170.
  for (const char* name : {"s1", "s2", "s3", "s4"}) add_service("_t._tcp", name, 9, big);  // 1169 bytes each
  for (const char* name : {"s5", "s6", "s7", "s8"}) add_service("_t._tcp", name, 9);        // 170 bytes each

  const std::uint64_t len = build("h", true, false, kAnnounce);
  // 12 + 23 (A) + 3 * 1169 = 3542; s4 adds 141 (its TXT of 1028 fails) = 3683;
  // s5 and s6 add 170 each = 4023; s7 only its enumeration PTR = 4078; s8 nothing.
  EXPECT_EQ(len, 4078u);
  // The write position must be back within the buffer too, not just the returned length.
  EXPECT_LE(pb_.cursor, kMaxMessage);
  const std::vector<rr> got = records(len);
  // The A record, four for each of s1 to s3, three of s4, four each of s5 and s6, and one of s7:
  // 25.
  ASSERT_EQ(got.size(), 1u + 12 + 3 + 4 + 4 + 1);
  // Index 0 is the A record and 1 to 12 are s1 to s3, so s4 has 13 to 15 and ends with its SRV.
  EXPECT_EQ(got[15].type, kTypeSrv);
  EXPECT_EQ(got[15].name, "s4._t._tcp.local");
  EXPECT_EQ(got[16].type, kTypePtr);  // s5's enumeration record, after s4's TXT was left out
  EXPECT_EQ(got[19].type, kTypeTxt);
  EXPECT_EQ(got[19].name, "s5._t._tcp.local");
  EXPECT_EQ(got.back().name, kEnumName);

  // With 64 services the message still ends within the buffer and counts what it holds.
  for (int i = g_service_count; i < kMaxServices; ++i) add_service("_many._tcp", "m", 1);
  const std::uint64_t full = build("h", true, true, kGoodbye);
  EXPECT_LE(full, kMaxMessage);
  // ANCOUNT is in network order, so byte 6 is the high half; the count has to equal the records
  // that really fitted.
  EXPECT_EQ(decoded(full).answers.size(), pb_.data[7] | (pb_.data[6] << 8));
}
