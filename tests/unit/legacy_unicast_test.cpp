// SPDX-License-Identifier: MIT
// The reply to a conventional resolver (RFC 6762, section 6.7), made from a
// reply's record keys: checked against hand-written bytes and the test
// decoder, never the library's reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records/records.h"
#include "responder/legacy.h"
#include "wire.h"

using namespace qmdns;
using qtest::hex;

namespace {

// What a reply is built from: the host and its services.
struct published {
  host_identity host{};
  std::vector<service_entry> services;

  explicit published(const char* label, const char* addr4 = "10.0.0.1", const char* addr6 = "") {
    make_host_identity(label, addr4, addr6, &host);
  }
  void add(const char* type, const char* name, std::int32_t port, const std::vector<std::uint8_t>& txt) {
    services.emplace_back();
    fill_service_entry(services.back(), type, name, port, "", txt);
  }
};

// A reply whose first message holds these answers and then these additional
// records, written with these TTLs, as the reply builder leaves it.
query_reply reply_of(const std::vector<record_key>& answers, const std::vector<record_key>& additional,
                     const record_ttls& ttls = kLiveTtls) {
  query_reply r{};
  r.ttls = ttls;
  for (const record_key key : answers) {
    r.first.answers_held.set(r.answer_count);
    r.first.written.set(key);
    r.answer_keys[r.answer_count++] = key;
  }
  for (const record_key key : additional) {
    r.first.written.set(key);
    r.extras[r.extra_count++] = reply_extra{key, 0};
  }
  r.first.next = r.answer_count;
  r.answers = r.answer_count;
  r.additionals = r.extra_count;
  return r;
}

// The size of the reply's first message as the groups get it.
std::size_t multicast_size(const published& p, const query_reply& r) {
  static packet_buffer pb;
  wire_writer w(pb.data);
  w.header(0, kFlagsResponse);
  for (std::uint16_t i = 0; i < r.answer_count; ++i) write_record(w, p.host, p.services, r.answer_keys[i], r.ttls);
  for (std::uint16_t i = 0; i < r.extra_count; ++i) write_record(w, p.host, p.services, r.extras[i].key, r.ttls);
  return w.size();
}

std::vector<std::uint8_t> legacy(const std::vector<std::uint8_t>& query, const query_reply& reply,
                                 const published& p) {
  static packet_buffer out;  // 4 KiB: keep it off the test's stack
  static message_view view;
  parse_message(query.data(), query.size(), &view);
  const std::uint64_t n = build_legacy_reply(view, reply, p.host, p.services, &out);
  EXPECT_EQ(n, n == 0 ? 0 : out.cursor);
  return {out.data, out.data + n};
}

}  // namespace

TEST(LegacyUnicast, DigQueryGetsItsIdQuestionAndPlainRecords) {
  // What dig sends: ID 0xbeef, RD and AD set, one question, an EDNS OPT record.
  const auto query = hex(
      "be ef 01 20 00 01 00 00 00 00 00 01"
      "01 71 05 6c 6f 63 61 6c 00 00 01 00 01"
      "00 00 29 04 d0 00 00 00 00 00 00");
  const published q("q");
  const auto reply = reply_of({kKeyHostA}, {});  // q.local A 10.0.0.1, with the cache-flush bit and 120 s
  EXPECT_EQ(legacy(query, reply, q), hex("be ef 84 00 00 01 00 01 00 00 00 00"
                                      "01 71 05 6c 6f 63 61 6c 00 00 01 00 01"
                                      "01 71 05 6c 6f 63 61 6c 00 00 01 00 01 00 00 00 0a 00 04 0a 00 00 01"));
}

TEST(LegacyUnicast, CompressedQuestionsAreRepeatedInFull) {
  // The second question points into the first ("q.local" at offset 14).
  const auto query = hex(
      "12 34 00 00 00 02 00 00 00 00 00 00"
      "01 61 01 71 05 6c 6f 63 61 6c 00 00 01 00 01"
      "c0 0e 00 1c 80 01");
  const published aq("a.q");
  const auto reply = reply_of({kKeyHostA}, {});  // a.q.local A
  const auto out = legacy(query, reply, aq);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 12, out.begin() + 40),
            hex("01 61 01 71 05 6c 6f 63 61 6c 00 00 01 00 01"
                "01 71 05 6c 6f 63 61 6c 00 00 1c 80 01"));  // the class as asked, QU bit included
  const auto m = qtest::decode(out);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.qdcount, 2);
  EXPECT_EQ(m.ancount, 1);
}

TEST(LegacyUnicast, EveryRecordLosesCacheFlushAndKeepsAtMostTenSeconds) {
  struct row {
    record_key key;
    qtest::raw_record in;  // as the groups get it
    std::uint32_t ttl;  // expected
  };
  published p("h", "10.0.0.1", "fdfd:fdfd:fdfd:fdfd:fdfd:fdfd:fdfd:fdfd");
  p.add("_t._tcp", "i", 8080, qtest::rdata_txt({"a=1", "b"}));
  const record_ttls ttls{120, 0xffffffff, 10, 9, 0};  // A, AAAA, PTR, SRV, TXT
  const std::vector<row> answers = {
      {kKeyHostA, {"h.local", kTypeA, 0x8001, 120, qtest::rdata_a("10.0.0.1")}, 10},
      {service_key(0, service_record::ptr),
       {"_t._tcp.local", kTypePtr, 0x0001, 10, qtest::rdata_name("i._t._tcp.local")}, 10},
      {service_key(0, service_record::txt),
       {"i._t._tcp.local", kTypeTxt, 0x8001, 0, qtest::rdata_txt({"a=1", "b"})}, 0},
  };
  const std::vector<row> additional = {
      {service_key(0, service_record::srv),
       {"i._t._tcp.local", kTypeSrv, 0x8001, 9, qtest::rdata_srv(8080, "h.local")}, 9},
      {kKeyHostAaaa, {"h.local", kTypeAaaa, 0x8001, 0xffffffff, std::vector<std::uint8_t>(16, 0xfd)}, 10},
      {kKeyReverse4, {"1.0.0.10.in-addr.arpa", kTypePtr, 0x8001, 120, qtest::rdata_name("h.local")}, 10},
  };
  std::vector<record_key> an, ar;
  for (const auto& r : answers) an.push_back(r.key);
  for (const auto& r : additional) ar.push_back(r.key);
  const auto reply = reply_of(an, ar, ttls);
  const auto m = qtest::decode(legacy(qtest::make_query(7, {{"_t._tcp.local", kTypePtr, 1}}), reply, p));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.id, 7);
  EXPECT_EQ(m.flags, 0x8400);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, "_t._tcp.local");
  ASSERT_EQ(m.answers.size(), 3u);
  ASSERT_EQ(m.additional.size(), 3u);
  auto check = [](const qtest::record& got, const row& want) {
    SCOPED_TRACE(want.in.name + " type " + std::to_string(want.in.type));
    EXPECT_EQ(got.name, want.in.name);
    EXPECT_EQ(got.type, want.in.type);
    EXPECT_EQ(got.rclass, 1);
    EXPECT_EQ(got.ttl, want.ttl);
    EXPECT_EQ(got.rdata, want.in.rdata);
  };
  for (std::size_t i = 0; i < 3; ++i) check(m.answers[i], answers[i]);
  for (std::size_t i = 0; i < 3; ++i) check(m.additional[i], additional[i]);
}

TEST(LegacyUnicast, RepeatsOnlyTheQuestionsThatWereRead) {
  const std::string first = "01 71 05 6c 6f 63 61 6c 00 00 01 00 01";  // q.local A IN
  struct row {
    const char* what;
    std::string query;
    std::uint16_t questions;
  };
  const std::vector<row> rows = {
      {"second question lacks its class", "00 01 00 00 00 02 00 00 00 00 00 00" + first + "01 62 00 00 01", 1},
      {"second name has a bad length byte", "00 01 00 00 00 02 00 00 00 00 00 00" + first + "40 62 00 00 01 00 01", 1},
      {"QDCOUNT beyond the message", "00 01 00 00 00 03 00 00 00 00 00 00" + first, 1},
      {"QDCOUNT below the questions present", "00 01 00 00 00 01 00 00 00 00 00 00" + first + first, 1},
  };
  const published q("q");
  const auto reply = reply_of({kKeyHostA}, {});  // q.local A
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto m = qtest::decode(legacy(hex(r.query), reply, q));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.qdcount, r.questions);
    ASSERT_EQ(m.questions.size(), r.questions);
    EXPECT_EQ(m.questions[0].name, "q.local");
    EXPECT_EQ(m.ancount, 1);
  }
}

TEST(LegacyUnicast, DropsRecordsFromTheEndToStayWithin4096Bytes) {
  // A full reply plus a question of about 250 bytes no longer fits.
  std::string long_label(60, 'x');
  const std::string qname = long_label + "." + long_label + "." + long_label + "." + long_label + ".local";
  const auto query = qtest::make_query(9, {{qname, kTypePtr, 1}});
  published p("h");
  for (int i = 0; i < 17; ++i)
    p.add("_t._tcp", ("s" + std::to_string(i)).c_str(), 80, qtest::rdata_txt({std::string(200, 't')}));

  struct row {
    const char* what;
    int answers, additionals;  // records in the reply
    bool cut;                  // TC: an answer was left out
  };
  // 17 records of 229 or 230 bytes fill 3922 bytes; with the question, one must go.
  for (const row& r : {row{"the last additional record goes", 1, 16, false}, row{"the last answer goes", 17, 0, true}}) {
    SCOPED_TRACE(r.what);
    std::vector<record_key> an, ar;
    for (int i = 0; i < r.answers; ++i) an.push_back(service_key(static_cast<std::size_t>(i), service_record::txt));
    for (int i = r.answers; i < r.answers + r.additionals; ++i)
      ar.push_back(service_key(static_cast<std::size_t>(i), service_record::txt));
    const auto reply = reply_of(an, ar);
    ASSERT_LE(multicast_size(p, reply), kMaxMessage);
    ASSERT_GT(multicast_size(p, reply) + qname.size() + 6, kMaxMessage);

    const auto out = legacy(query, reply, p);
    ASSERT_FALSE(out.empty());
    EXPECT_LE(out.size(), kMaxMessage);
    const auto m = qtest::decode(out);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.qdcount, 1);
    const int kept = r.answers + r.additionals - 1;
    EXPECT_EQ(m.ancount + m.arcount, kept);
    EXPECT_EQ(m.ancount, std::min(kept, r.answers));
    EXPECT_EQ(m.answers.size() + m.additional.size(), static_cast<std::size_t>(kept));
    EXPECT_EQ((m.flags & 0x0200) != 0, r.cut);
  }
}

// A reply whose answers go on in further messages gives the resolver the
// first one's answers, marked as cut: it takes one message only.
TEST(LegacyUnicast, AnswersInFurtherMessagesMarkTheCopyAsCut) {
  const published q("q", "10.0.0.1", "fd00::1");
  auto reply = reply_of({kKeyHostA}, {});
  const auto query = qtest::make_query(3, {{"q.local", kTypeA, 1}});
  EXPECT_EQ(qtest::decode(legacy(query, reply, q)).flags, 0x8400);
  reply.answer_keys[1] = kKeyHostAaaa;
  reply.answer_count = 2;  // the second answer is in the next message
  reply.first.next = 1;
  const auto m = qtest::decode(legacy(query, reply, q));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.flags, 0x8400 | 0x0200);
  EXPECT_EQ(m.ancount, 1);
}

TEST(LegacyUnicast, NothingWhenNoAnswerCanBeCarried) {
  const published q("q");
  const auto one_answer = reply_of({kKeyHostA}, {});
  const auto only_additional = reply_of({}, {kKeyHostA});
  const auto query = qtest::make_query(1, {{"q.local", kTypeA, 1}});
  EXPECT_TRUE(legacy(query, only_additional, q).empty());
  EXPECT_TRUE(legacy(hex("00 01 00 00 00 01 00 00 00 00 00"), one_answer, q).empty());  // 11 bytes

  // Twenty pointers to one 250-byte name spell out to more than 4096 bytes.
  std::string label(62, 'y');
  auto expanding = qtest::make_query(2, {{label + "." + label + "." + label + "." + label, kTypeA, 1}});
  for (int i = 1; i < 20; ++i) {
    for (std::uint8_t b : hex("c0 0c 00 01 00 01")) expanding.push_back(b);
  }
  expanding[5] = 20;
  EXPECT_TRUE(legacy(expanding, one_answer, q).empty());
}
