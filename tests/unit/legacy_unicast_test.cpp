// The reply to a conventional resolver (RFC 6762, section 6.7): checked
// against hand-written bytes and the test decoder, never the library's reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "responder/legacy.h"
#include "wire.h"

using namespace qmdns;
using qtest::hex;

namespace {

query_reply reply_of(const std::vector<std::uint8_t>& bytes, std::uint16_t answers, std::uint16_t additionals) {
  query_reply r{};
  std::memcpy(r.pb.data, bytes.data(), bytes.size());
  r.pb.cursor = bytes.size();
  r.answers = answers;
  r.additionals = additionals;
  return r;
}

std::vector<std::uint8_t> legacy(const std::vector<std::uint8_t>& query, const query_reply& reply) {
  static packet_buffer out;  // 4 KiB: keep it off the test's stack
  static message_view view;
  parse_message(query.data(), query.size(), &view);
  const std::uint64_t n = build_legacy_reply(view, reply, &out);
  EXPECT_EQ(n, n == 0 ? 0 : out.cursor);
  return {out.data, out.data + n};
}

qtest::raw_record a_record(const std::string& name, std::uint16_t rclass, std::uint32_t ttl) {
  return {name, kTypeA, rclass, ttl, qtest::rdata_a("10.0.0.1")};
}

}  // namespace

TEST(LegacyUnicast, DigQueryGetsItsIdQuestionAndPlainRecords) {
  // What dig sends: ID 0xbeef, RD and AD set, one question, an EDNS OPT record.
  const auto query = hex(
      "be ef 01 20 00 01 00 00 00 00 00 01"
      "01 71 05 6c 6f 63 61 6c 00 00 01 00 01"
      "00 00 29 04 d0 00 00 00 00 00 00");
  const auto reply = reply_of(qtest::make_response(0x0000, {a_record("q.local", 0x8001, 120)}), 1, 0);
  EXPECT_EQ(legacy(query, reply), hex("be ef 84 00 00 01 00 01 00 00 00 00"
                                      "01 71 05 6c 6f 63 61 6c 00 00 01 00 01"
                                      "01 71 05 6c 6f 63 61 6c 00 00 01 00 01 00 00 00 0a 00 04 0a 00 00 01"));
}

TEST(LegacyUnicast, CompressedQuestionsAreRepeatedInFull) {
  // The second question points into the first ("q.local" at offset 14).
  const auto query = hex(
      "12 34 00 00 00 02 00 00 00 00 00 00"
      "01 61 01 71 05 6c 6f 63 61 6c 00 00 01 00 01"
      "c0 0e 00 1c 80 01");
  const auto reply = reply_of(qtest::make_response(0x1234, {a_record("a.q.local", 0x8001, 120)}), 1, 0);
  const auto out = legacy(query, reply);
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
    qtest::raw_record in;
    std::uint32_t ttl;  // expected
  };
  const std::vector<row> answers = {
      {{"h.local", kTypeA, 0x8001, 120, qtest::rdata_a("10.0.0.1")}, 10},
      {{"_t._tcp.local", kTypePtr, 0x0001, 4500, qtest::rdata_name("i._t._tcp.local")}, 10},
      {{"i._t._tcp.local", kTypeTxt, 0x8001, 10, qtest::rdata_txt({"a=1", "b"})}, 10},
  };
  const std::vector<row> additional = {
      {{"i._t._tcp.local", kTypeSrv, 0x8001, 9, qtest::rdata_srv(8080, "h.local")}, 9},
      {{"h.local", kTypeAaaa, 0x8001, 0xffffffff, std::vector<std::uint8_t>(16, 0xfd)}, 10},
      {{"h.local", kTypeA, 0x0001, 0, qtest::rdata_a("10.0.0.2")}, 0},
  };
  std::vector<qtest::raw_record> an, ar;
  for (const auto& r : answers) an.push_back(r.in);
  for (const auto& r : additional) ar.push_back(r.in);
  const auto reply = reply_of(qtest::make_response(0, an, ar), 3, 3);
  const auto m = qtest::decode(legacy(qtest::make_query(7, {{"_t._tcp.local", kTypePtr, 1}}), reply));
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
  const auto reply = reply_of(qtest::make_response(0, {a_record("q.local", 0x8001, 120)}), 1, 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto m = qtest::decode(legacy(hex(r.query), reply));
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
  const std::string txt(200, 't');

  struct row {
    const char* what;
    int answers, additionals;  // records in the reply
    bool cut;                  // TC: an answer was left out
  };
  // 17 records of 229 or 230 bytes fill 3922 bytes; with the question, one must go.
  for (const row& r : {row{"the last additional record goes", 1, 16, false}, row{"the last answer goes", 17, 0, true}}) {
    SCOPED_TRACE(r.what);
    std::vector<qtest::raw_record> an, ar;
    for (int i = 0; i < r.answers; ++i)
      an.push_back({"s" + std::to_string(i) + "._t._tcp.local", kTypeTxt, 0x8001, 4500, qtest::rdata_txt({txt})});
    for (int i = 0; i < r.additionals; ++i)
      ar.push_back({"s" + std::to_string(i) + "._t._tcp.local", kTypeTxt, 0x8001, 4500, qtest::rdata_txt({txt})});
    const auto bytes = qtest::make_response(0, an, ar);
    ASSERT_LE(bytes.size(), kMaxMessage);
    ASSERT_GT(bytes.size() + qname.size() + 6, kMaxMessage);

    const auto out = legacy(query, reply_of(bytes, static_cast<std::uint16_t>(r.answers),
                                            static_cast<std::uint16_t>(r.additionals)));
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
  auto reply = reply_of(qtest::make_response(0, {a_record("q.local", 0x8001, 120)}), 1, 0);
  const auto query = qtest::make_query(3, {{"q.local", kTypeA, 1}});
  EXPECT_EQ(qtest::decode(legacy(query, reply)).flags, 0x8400);
  reply.answer_count = 2;  // the second answer is in the next message
  reply.first.next = 1;
  const auto m = qtest::decode(legacy(query, reply));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.flags, 0x8400 | 0x0200);
  EXPECT_EQ(m.ancount, 1);
}

TEST(LegacyUnicast, NothingWhenNoAnswerCanBeCarried) {
  const auto one_answer = reply_of(qtest::make_response(0, {a_record("q.local", 0x8001, 120)}), 1, 0);
  const auto only_additional = reply_of(qtest::make_response(0, {}, {a_record("q.local", 0x8001, 120)}), 0, 1);
  const auto query = qtest::make_query(1, {{"q.local", kTypeA, 1}});
  EXPECT_TRUE(legacy(query, only_additional).empty());
  EXPECT_TRUE(legacy(hex("00 01 00 00 00 01 00 00 00 00 00"), one_answer).empty());  // 11 bytes

  // Twenty pointers to one 250-byte name spell out to more than 4096 bytes.
  std::string label(62, 'y');
  auto expanding = qtest::make_query(2, {{label + "." + label + "." + label + "." + label, kTypeA, 1}});
  for (int i = 1; i < 20; ++i) {
    for (std::uint8_t b : hex("c0 0c 00 01 00 01")) expanding.push_back(b);
  }
  expanding[5] = 20;
  EXPECT_TRUE(legacy(expanding, one_answer).empty());
}
