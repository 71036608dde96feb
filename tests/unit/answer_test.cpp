// SPDX-License-Identifier: MIT
// The reply builder and the dispatch of process_incoming, fed crafted
// datagrams. No socket is open here, so process_incoming sends nothing; its
// effects are the counters.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/dispatch.h"
#include "api/context.h"
#include "context.h"
#include "sender.h"
#include "netns.h"
#include "wire/names.h"
#include "records/records.h"
#include "responder/answer.h"
#include "wire.h"

using namespace qmdns;
using qtest::question;

namespace {

constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255;

struct built {
  bool answered = false;
  bool unicast = false;
  std::uint16_t answers = 0, additionals = 0;  // in the first message
  std::uint16_t listed_extras = 0;             // additional records chosen, in any message or none
  std::vector<std::uint8_t> bytes;
  qtest::message msg;
};

built build(const std::vector<std::uint8_t>& query) {
  auto reply = std::make_unique<query_reply>();
  auto view = std::make_unique<message_view>();
  parse_message(query.data(), query.size(), view.get());
  built b;
  {
    lock_hold hold;
    b.answered = build_query_reply_locked(qmdns::g_ctx.responder, *view, reply.get());
  }
  b.unicast = reply->unicast_response;
  b.answers = reply->answers;
  b.additionals = reply->additionals;
  b.listed_extras = reply->extra_count;
  b.bytes.assign(reply->pb.data, reply->pb.data + reply->pb.cursor);
  b.msg = qtest::decode(b.bytes);
  return b;
}

built ask(const std::vector<question>& qs, std::uint16_t id = 0x1234) { return build(qtest::make_query(id, qs)); }

std::vector<std::uint16_t> types(const std::vector<qtest::record>& rs) {
  std::vector<std::uint16_t> out;
  for (const auto& r : rs) out.push_back(r.type);
  return out;
}

std::vector<std::string> targets(const std::vector<qtest::record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.target);
  return out;
}

class Answer : public ::testing::Test {
 protected:
  void SetUp() override {
    qtest::reset_context("");
  }
  void TearDown() override {
    lock_hold hold;
    g_ctx.responder.host.addr6[0] = '\0';
    g_ctx.responder.services.count = 0;
  }
  static void set_addr6(const char* a) {
    lock_hold hold;
    copy_text(g_ctx.responder.host.addr6, a);
  }
  static void add_service(const char* type, const char* name, int port, const std::vector<std::uint8_t>& txt) {
    lock_hold hold;
    fill_service_entry(g_ctx.responder.services.services[g_ctx.responder.services.count++], type, name, port, "{}", txt);
  }
};

const std::vector<std::uint8_t> kTxt = qtest::rdata_txt({"path=/x"});

TEST_F(Answer, HostNameInAnyLetterCase) {
  struct row {
    const char* name;
    std::uint16_t qtype;
    const char* addr6;
    std::vector<std::uint16_t> want;
  };
  const row rows[] = {
      {"quenlith.local", A, "", {A}},
      {"QUENLITH.LOCAL", A, "", {A}},
      {"QuenLith.Local", ANY, "fd00:77::1", {A, AAAA}},
      {"quenlith.local", ANY, "", {A}},
      {"quenlith.local", AAAA, "", {}},
      {"quenlith.LOCAL", AAAA, "fd00:77::1", {AAAA}},
      {"quenlith.local", TXT, "fd00:77::1", {}},
      {"quenlith", A, "", {}},
      {"quenlith.local.local", A, "", {}},
      {"other.local", ANY, "fd00:77::1", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " type " + std::to_string(r.qtype) + " addr6 '" + r.addr6 + "'");
    set_addr6(r.addr6);
    built b = ask({{r.name, r.qtype}});
    EXPECT_EQ(b.answered, !r.want.empty());
    if (r.want.empty()) continue;
    ASSERT_TRUE(b.msg.ok);
    EXPECT_EQ(types(b.msg.answers), r.want);
    EXPECT_TRUE(b.msg.additional.empty());
    for (const auto& rec : b.msg.answers) {
      EXPECT_EQ(rec.name, "quenlith.local");
      EXPECT_EQ(rec.rclass, 0x8001);
      EXPECT_EQ(rec.ttl, 120u);
      EXPECT_EQ(rec.addr, rec.type == A ? "10.77.0.1" : "fd00:77::1");
    }
  }
}

TEST_F(Answer, HostAddressReplyBytes) {
  built b = build(qtest::hex("be ef 00 00 00 01 00 00 00 00 00 00"
                             "08 51 55 45 4e 4c 49 54 48 05 6c 6f 63 61 6c 00  00 01 00 01"));
  ASSERT_TRUE(b.answered);
  EXPECT_EQ(b.bytes, qtest::hex("be ef 84 00 00 00 00 01 00 00 00 00"
                                "08 71 75 65 6e 6c 69 74 68 05 6c 6f 63 61 6c 00"
                                "00 01 80 01 00 00 00 78 00 04 0a 4d 00 01"));
}

// A question asked twice is answered once: a reply holds each record once,
// so that repeating a question cannot multiply what the reply sends.
TEST_F(Answer, HeaderCopiesTheIdAndCarriesNoQuestions) {
  built b = ask({{"quenlith.local", A}, {"quenlith.local", A}}, 0xbeef);
  ASSERT_TRUE(b.msg.ok);
  EXPECT_EQ(b.msg.id, 0xbeef);
  EXPECT_EQ(b.msg.flags, 0x8400);
  EXPECT_EQ(b.msg.qdcount, 0);
  EXPECT_EQ(b.msg.nscount, 0);
  EXPECT_EQ(b.msg.ancount, 1);
  EXPECT_FALSE(b.unicast);
  // The unicast-response bit on any one question marks the whole reply.
  EXPECT_TRUE(ask({{"quenlith.local", A}, {"nobody.local", A, 0x8001}}).unicast);
}

TEST_F(Answer, EnumerationListsEachServiceTypeOnce) {
  EXPECT_FALSE(ask({{"_services._dns-sd._udp.local", PTR}}).answered);  // nothing registered
  add_service("_http._tcp", "One", 80, kTxt);
  add_service("_ipp._tcp", "Printer", 631, kTxt);
  add_service("_http._tcp", "Two", 81, kTxt);
  add_service("_HTTP._TCP", "Three", 82, kTxt);  // the same type in other letters
  for (std::uint16_t qtype : {PTR, ANY}) {
    built b = ask({{"_Services._DNS-SD._udp.local", qtype}});
    ASSERT_TRUE(b.msg.ok);
    ASSERT_EQ(b.msg.answers.size(), 2u);
    EXPECT_EQ(targets(b.msg.answers), (std::vector<std::string>{"_http._tcp.local", "_ipp._tcp.local"}));
    for (const auto& rec : b.msg.answers) {
      EXPECT_EQ(rec.name, "_services._dns-sd._udp.local");
      EXPECT_EQ(rec.type, PTR);
      EXPECT_EQ(rec.rclass, 0x0001);
      EXPECT_EQ(rec.ttl, 4500u);
    }
    EXPECT_TRUE(b.msg.additional.empty());
  }
  EXPECT_FALSE(ask({{"_services._dns-sd._udp.local", A}}).answered);
}

TEST_F(Answer, ServiceTypePointsToTheInstanceWithItsRecordsAdditional) {
  add_service("_http._tcp", "Office", 8080, kTxt);
  for (const char* addr6 : {"", "fd00:77::1"}) {
    SCOPED_TRACE(std::string("addr6 '") + addr6 + "'");
    set_addr6(addr6);
    built b = ask({{"_HTTP._tcp.local", PTR}});
    ASSERT_TRUE(b.msg.ok);
    ASSERT_EQ(b.msg.answers.size(), 1u);
    EXPECT_EQ(b.msg.answers[0].name, "_http._tcp.local");
    EXPECT_EQ(b.msg.answers[0].target, "Office._http._tcp.local");
    std::vector<std::uint16_t> want{SRV, TXT, A};
    if (addr6[0] != '\0') want.push_back(AAAA);
    ASSERT_EQ(types(b.msg.additional), want);
    const auto& srv = b.msg.additional[0];
    EXPECT_EQ(srv.name, "Office._http._tcp.local");
    EXPECT_EQ(srv.port, 8080);
    EXPECT_EQ(srv.target, "quenlith.local");
    EXPECT_EQ(srv.ttl, 120u);
    EXPECT_EQ(srv.rclass, 0x8001);
    EXPECT_EQ(b.msg.additional[1].rdata, kTxt);
    EXPECT_EQ(b.msg.additional[1].ttl, 4500u);
    EXPECT_EQ(b.msg.additional[2].addr, "10.77.0.1");
  }
  EXPECT_FALSE(ask({{"_http._tcp.local", SRV}}).answered);
  EXPECT_FALSE(ask({{"_http._tcp.local", A}}).answered);
}

// A query with known answers: the questions, then the records as the
// answer section, the second and later owner names compressed against the
// first question's name where they end in it (as queriers write them).
std::vector<std::uint8_t> query_knowing(const std::vector<question>& qs, const std::vector<qtest::raw_record>& known,
                                        bool compress_owners = false) {
  std::vector<std::uint8_t> out = qtest::make_query(0x4b41, qs);
  out[7] = static_cast<std::uint8_t>(known.size());
  for (const auto& r : known) {
    if (compress_owners && qtest::decode(out).questions.size() > 0 && r.name == qs[0].name) {
      out.push_back(0xc0);
      out.push_back(12);
    } else {
      qtest::put_name(out, r.name);
    }
    qtest::put_u16(out, r.type);
    qtest::put_u16(out, r.rclass);
    qtest::put_u32(out, r.ttl);
    qtest::put_u16(out, static_cast<std::uint16_t>(r.rdata.size()));
    out.insert(out.end(), r.rdata.begin(), r.rdata.end());
  }
  return out;
}

// RFC 6762, 7.1: a record the asker lists with at least half its TTL is not
// sent, as an answer or as an additional record; one with less, or with
// other data, is. Names compare without regard to case or compression.
TEST_F(Answer, KnownAnswersWithHalfTheirLifetimeAreNotSent) {
  add_service("_http._tcp", "Office", 8080, kTxt);
  add_service("_http._tcp", "Lab", 8081, kTxt);
  const auto office = qtest::ptr_rec("_http._tcp.local", "Office._http._tcp.local");
  const auto lab = qtest::ptr_rec("_http._tcp.local", "Lab._http._tcp.local");
  struct row {
    const char* what;
    std::vector<question> qs;
    std::vector<qtest::raw_record> known;
    bool compress;
    std::vector<std::string> answers;  // targets (PTR) or owner names
    std::size_t additionals;
  };
  const row rows[] = {
      {"the host's A at full TTL", {{"quenlith.local", A}}, {qtest::a_rec("quenlith.local", "10.77.0.1")}, false, {}, 0},
      {"... at exactly half", {{"quenlith.local", A}}, {qtest::a_rec("QUENLITH.local", "10.77.0.1", 60)}, false, {}, 0},
      {"... with less than half", {{"quenlith.local", A}}, {qtest::a_rec("quenlith.local", "10.77.0.1", 59)}, false,
       {"quenlith.local"}, 0},
      {"another address", {{"quenlith.local", A}}, {qtest::a_rec("quenlith.local", "10.77.0.9")}, false,
       {"quenlith.local"}, 0},
      {"both instances known", {{"_http._tcp.local", PTR}}, {office, lab}, true, {}, 0},
      {"one known: the other alone, with its own records",
       {{"_http._tcp.local", PTR}},
       {qtest::ptr_rec("_HTTP._tcp.local", "office._http._tcp.local")},
       false,
       {"Lab._http._tcp.local"},
       3},
      {"PTR with less than half", {{"_http._tcp.local", PTR}}, {qtest::ptr_rec("_http._tcp.local", "Lab._http._tcp.local", 2249), office},
       true, {"Lab._http._tcp.local"}, 3},
      {"a known SRV leaves the TXT and the address",
       {{"Office._http._tcp.local", ANY}},
       {qtest::srv_rec("Office._http._tcp.local", 8080, "quenlith.local")},
       false,
       {"Office._http._tcp.local"},
       1},
      {"a known address is no additional record",
       {{"Office._http._tcp.local", SRV}},
       {qtest::a_rec("quenlith.local", "10.77.0.1")},
       false,
       {"Office._http._tcp.local"},
       0},
      {"an SRV on another port", {{"Office._http._tcp.local", SRV}}, {qtest::srv_rec("Office._http._tcp.local", 80, "quenlith.local")},
       false, {"Office._http._tcp.local"}, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    built b = build(query_knowing(r.qs, r.known, r.compress));
    EXPECT_EQ(b.answered, !r.answers.empty());
    if (!b.answered) continue;
    ASSERT_TRUE(b.msg.ok);
    std::vector<std::string> got;
    for (const auto& rec : b.msg.answers) got.push_back(rec.type == PTR ? rec.target : rec.name);
    EXPECT_EQ(got, r.answers);
    EXPECT_EQ(b.msg.additional.size(), r.additionals);
  }
}

TEST_F(Answer, InstanceNameAnswersSrvAndTxtWithTheAddressAdditional) {
  add_service("_http._tcp", "Office", 8080, kTxt);
  set_addr6("fd00:77::1");  // an instance never adds AAAA
  struct row {
    std::uint16_t qtype;
    std::vector<std::uint16_t> answers;
  };
  for (const row& r : {row{ANY, {SRV, TXT}}, row{SRV, {SRV}}, row{TXT, {TXT}}, row{A, {}}, row{AAAA, {}}}) {
    SCOPED_TRACE("type " + std::to_string(r.qtype));
    built b = ask({{"office._HTTP._tcp.local", r.qtype}});
    EXPECT_EQ(b.answered, !r.answers.empty());
    // The address alone is chosen as an additional record, but never sent.
    EXPECT_EQ(b.listed_extras, 1);
    if (r.answers.empty()) continue;
    ASSERT_TRUE(b.msg.ok);
    EXPECT_EQ(types(b.msg.answers), r.answers);
    EXPECT_EQ(types(b.msg.additional), std::vector<std::uint16_t>{A});
  }
}

// Names of ours registered in capitals are found by questions in small
// letters, and the other way round: type, instance and subtype alike.
TEST_F(Answer, NamesOfOursMatchInEitherLetterCase) {
  service_type t;
  ASSERT_EQ(parse_service_type("_HTTP._TCP,_Printer", &t), type_problem::none);
  {
    lock_hold hold;
    service_entry& s = g_ctx.responder.services.services[g_ctx.responder.services.count++];
    fill_service_entry(s, t.type, "Office", 8080, "{}", kTxt);
    set_service_subtypes(s, t);
  }
  add_service("_ipp._tcp", "Desk", 631, kTxt);
  struct row {
    const char* name;
    std::uint16_t qtype;
    const char* answer;  // the name of the first answer
  };
  for (const row& r : {row{"_http._tcp.local", PTR, "_HTTP._TCP.local"},
                       row{"office._http._tcp.local", SRV, "Office._HTTP._TCP.local"},
                       row{"_printer._sub._http._tcp.local", PTR, "_Printer._sub._HTTP._TCP.local"},
                       row{"_IPP._TCP.LOCAL", PTR, "_ipp._tcp.local"},
                       row{"DESK._IPP._tcp.local", TXT, "Desk._ipp._tcp.local"}}) {
    SCOPED_TRACE(r.name);
    built b = ask({{r.name, r.qtype}});
    ASSERT_TRUE(b.msg.ok);
    ASSERT_EQ(b.msg.answers.size(), 1u);
    EXPECT_EQ(b.msg.answers[0].name, r.answer);
  }
  EXPECT_FALSE(ask({{"_printer._sub._ipp._tcp.local", PTR}}).answered);
  EXPECT_FALSE(ask({{"_http._udp.local", PTR}}).answered);
}

// The reply reads each entry's own names: after the first entry is dropped and
// the second moved into its slot, questions find the moved service under its
// own names and the dropped one no more.
TEST_F(Answer, MovedEntryAnswersUnderItsOwnNames) {
  add_service("_ipp._tcp", "Office", 631, kTxt);
  add_service("_http._tcp", "Web", 8080, kTxt);
  {
    lock_hold hold;
    g_ctx.responder.services.services[0] = g_ctx.responder.services.services[1];
    g_ctx.responder.services.count = 1;
  }
  built b = ask({{"Web._http._tcp.local", SRV}});
  ASSERT_EQ(b.msg.answers.size(), 1u);
  EXPECT_EQ(b.msg.answers[0].name, "Web._http._tcp.local");
  EXPECT_EQ(b.msg.answers[0].port, 8080);
  EXPECT_EQ(targets(ask({{"_services._dns-sd._udp.local", PTR}}).msg.answers),
            std::vector<std::string>{"_http._tcp.local"});
  EXPECT_FALSE(ask({{"Office._ipp._tcp.local", SRV}}).answered);
  EXPECT_FALSE(ask({{"_ipp._tcp.local", PTR}}).answered);

  // Rewriting the slot in place gives the new service's names.
  add_service("_ipp._tcp", "Office", 631, kTxt);
  {
    lock_hold hold;
    fill_service_entry(g_ctx.responder.services.services[0], "_ftp._tcp", "Files", 21, "{}", kTxt);
  }
  EXPECT_EQ(targets(ask({{"_ftp._tcp.local", PTR}}).msg.answers), std::vector<std::string>{"Files._ftp._tcp.local"});
  EXPECT_FALSE(ask({{"Web._http._tcp.local", SRV}}).answered);
  EXPECT_EQ(targets(ask({{"_ipp._tcp.local", PTR}}).msg.answers), std::vector<std::string>{"Office._ipp._tcp.local"});
}

// An additional record that another question draws as an answer is not
// repeated in the additional section.
TEST_F(Answer, AnswersStandBeforeAdditionalsAcrossQuestions) {
  add_service("_http._tcp", "Office", 8080, kTxt);
  built b = ask({{"Office._http._tcp.local", SRV}, {"Office._http._tcp.local", TXT}});
  ASSERT_TRUE(b.msg.ok);
  EXPECT_EQ(b.msg.ancount, 2);
  EXPECT_EQ(b.msg.arcount, 1);
  EXPECT_EQ(types(b.msg.answers), (std::vector<std::uint16_t>{SRV, TXT}));
  EXPECT_EQ(types(b.msg.additional), std::vector<std::uint16_t>{A});

  // The first question's additional records come after the second's answer,
  // and the address, an answer, is not among them.
  built c = ask({{"_http._tcp.local", PTR}, {"quenlith.local", A}});
  ASSERT_TRUE(c.msg.ok);
  EXPECT_EQ(types(c.msg.answers), (std::vector<std::uint16_t>{PTR, A}));
  EXPECT_EQ(types(c.msg.additional), (std::vector<std::uint16_t>{SRV, TXT}));
  built d = ask({{"Office._http._tcp.local", SRV}, {"quenlith.local", A}});
  EXPECT_EQ(types(d.msg.answers), (std::vector<std::uint16_t>{SRV, A}));
  EXPECT_TRUE(d.msg.additional.empty());
}

TEST_F(Answer, UnreadableLaterQuestionKeepsEarlierAnswers) {
  set_addr6("fd00:77::1");
  std::vector<std::uint8_t> first = qtest::make_query(7, {{"quenlith.local", A}});
  first[5] = 2;  // QDCOUNT 2
  struct row {
    const char* what;
    std::string tail;
    std::size_t answers;
  };
  const row rows[] = {
      {"name cut short", "08 71 75 65 6e", 1},
      {"type and class cut short", "01 78 00 00 01", 1},
      {"label length 0x40", "40 61 00 00 01 00 01", 1},
      {"pointer to the first name", "c0 0c 00 1c 00 01", 2},  // its AAAA record
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::uint8_t> q = first;
    std::vector<std::uint8_t> tail = qtest::hex(r.tail);
    q.insert(q.end(), tail.begin(), tail.end());
    built b = build(q);
    ASSERT_TRUE(b.msg.ok);
    EXPECT_EQ(b.msg.answers.size(), r.answers);
  }
  // QDCOUNT bounds the reading even when more questions follow.
  std::vector<std::uint8_t> two = qtest::make_query(7, {{"nobody.local", A}, {"quenlith.local", A}});
  two[5] = 1;
  EXPECT_FALSE(build(two).answered);
}

// All the messages of a reply, the first as built and the others packed after it.
std::vector<qtest::message> all_messages(const std::vector<std::uint8_t>& query) {
  auto reply = std::make_unique<query_reply>();
  auto view = std::make_unique<message_view>();
  parse_message(query.data(), query.size(), view.get());
  std::vector<qtest::message> out;
  lock_hold hold;
  if (!build_query_reply_locked(qmdns::g_ctx.responder, *view, reply.get())) return out;
  out.push_back(qtest::decode(reply->pb.data, reply->pb.cursor));
  auto pb = std::make_unique<packet_buffer>();
  reply_progress at = reply->first;
  std::uint16_t extras = 0;
  while (write_reply_message_locked(qmdns::g_ctx.responder, *reply, &at, pb.get(), &extras) > 0) {
    EXPECT_LE(pb->cursor, kMaxMessage);
    out.push_back(qtest::decode(pb->data, pb->cursor));
  }
  return out;
}

// Answers come first: the 64 PTR records of a type with 64 instances all
// stand in the first message, and the additional records of the first
// instances fill the room left.
TEST_F(Answer, FullReplyHoldsEveryAnswerBeforeAnyAdditional) {
  const std::vector<std::uint8_t> big_txt = qtest::rdata_txt({std::string(199, 't')});
  char name[16];
  for (int i = 0; i < kMaxServices; ++i) {
    std::snprintf(name, sizeof name, "svc%02d", i);
    add_service("_big._tcp", name, 9000 + i, big_txt);
  }
  built b = ask({{"_big._tcp.local", PTR}});
  ASSERT_TRUE(b.answered);
  ASSERT_LE(b.bytes.size(), 4096u);
  ASSERT_TRUE(b.msg.ok);
  EXPECT_EQ(b.msg.ancount, b.answers);
  EXPECT_EQ(b.msg.arcount, b.additionals);
  ASSERT_EQ(b.msg.answers.size(), static_cast<std::size_t>(kMaxServices));
  for (std::size_t i = 0; i < b.msg.answers.size(); ++i) {
    std::snprintf(name, sizeof name, "svc%02d", static_cast<int>(i));
    EXPECT_EQ(b.msg.answers[i].target, std::string(name) + "._big._tcp.local");
  }
  // No record here is smaller than the host's A record (30 bytes), and the
  // A record is tried after the SRV and TXT records that did not fit.
  EXPECT_GT(b.additionals, 2);
  EXPECT_LT(4096u - b.bytes.size(), 30u);
  for (const auto& rec : b.msg.additional) EXPECT_NE(rec.type, AAAA);
  EXPECT_EQ(all_messages(qtest::make_query(1, {{"_big._tcp.local", PTR}})).size(), 1u);
}

// Answers that do not fit in one message go in further ones, each answer in
// exactly one, each message with its answers first and the additional
// records of its own answers after them.
TEST_F(Answer, AnswersBeyondOneMessageGoInFurtherMessages) {
  const std::vector<std::uint8_t> big_txt = qtest::rdata_txt({std::string(199, 't')});
  std::vector<question> qs;
  char name[16];
  for (int i = 0; i < kMaxServices; ++i) {
    std::snprintf(name, sizeof name, "svc%02d", i);
    add_service("_big._tcp", name, 9000 + i, big_txt);
    qs.push_back({std::string(name) + "._big._tcp.local", ANY});
  }
  const std::vector<qtest::message> msgs = all_messages(qtest::make_query(0x77, qs));
  // 64 SRV and 64 TXT records of about 250 bytes per instance, their names
  // compressed: at least four messages.
  ASSERT_GE(msgs.size(), 4u);
  std::vector<std::string> txt_owners;
  std::size_t srv = 0, addresses = 0;
  for (const qtest::message& m : msgs) {
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.id, 0x77);
    ASSERT_FALSE(m.answers.empty());
    for (const auto& r : m.answers) {
      if (r.type == TXT) txt_owners.push_back(r.name);
      if (r.type == SRV) ++srv;
    }
    for (const auto& r : m.additional) {
      EXPECT_EQ(r.type, A);
      ++addresses;
    }
  }
  ASSERT_EQ(txt_owners.size(), static_cast<std::size_t>(kMaxServices));
  EXPECT_EQ(srv, static_cast<std::size_t>(kMaxServices));
  for (int i = 0; i < kMaxServices; ++i) {
    std::snprintf(name, sizeof name, "svc%02d", i);
    EXPECT_EQ(txt_owners[static_cast<std::size_t>(i)], std::string(name) + "._big._tcp.local");
  }
  EXPECT_EQ(addresses, 1u);  // once, in the first message that has room for it
}

// ---- process_incoming: entry checks, dispatch and counters ------------------------------

struct counters {
  std::uint64_t queries, answers;
};

counters read_counters() {
  lock_hold hold;
  return {g_ctx.responder.queries_received, g_ctx.responder.answers_sent};
}

sender_info from_port(int port) { return qtest::sender("0.0.0.0", port); }

TEST_F(Answer, DispatchCountsQueriesAndAnsweredReplies) {
  std::vector<std::uint8_t> known_answer = qtest::make_query(3, {{"quenlith.local", A}});
  known_answer[7] = 1;  // ANCOUNT 1 with no record: nothing known, the question is answered
  std::vector<std::uint8_t> response_without_answers = qtest::make_query(4, {{"quenlith.local", A}});
  response_without_answers[2] = 0x84;
  struct row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t queries, answers;
  };
  const row rows[] = {
      {"11 bytes", qtest::hex("00 01 00 00 00 01 00 00 00 00 00"), 0, 0},
      {"query without questions", qtest::hex("00 01 00 00 00 00 00 00 00 00 00 00 08 71 75"), 0, 0},
      {"response without answers", response_without_answers, 0, 0},
      {"12-byte query", qtest::hex("00 01 00 00 00 01 00 00 00 00 00 00"), 1, 0},
      {"query for another name", qtest::make_query(5, {{"nobody.local", A}}), 1, 0},
      {"query for the host", qtest::make_query(6, {{"quenlith.local", A}}), 1, 1},
      {"query with a known-answer count", known_answer, 1, 1},
  };
  const sender_info from = from_port(5353);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    counters before = read_counters();
    process_incoming(qmdns::g_ctx, r.bytes.data(), r.bytes.size(), &from);
    counters after = read_counters();
    EXPECT_EQ(after.queries - before.queries, r.queries);
    EXPECT_EQ(after.answers - before.answers, r.answers);
  }
}

TEST_F(Answer, ShortDatagramIsDroppedWithoutTheLock) {
  const sender_info from = from_port(5353);
  std::atomic<bool> done{false};
  lock();
  std::thread t([&] {
    std::uint8_t bytes[11] = {};
    process_incoming(qmdns::g_ctx, bytes, sizeof bytes, &from);
    done = true;
  });
  const bool returned = qtest::eventually([&] { return done.load(); }, std::chrono::seconds(5));
  unlock();
  t.join();
  EXPECT_TRUE(returned);
}

}  // namespace
