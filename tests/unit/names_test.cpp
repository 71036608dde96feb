// SPDX-License-Identifier: MIT
// Names of services and hosts: the form of a service type and its subtypes,
// the cut of a long instance name at a character boundary, the wire forms
// built label by label (checked against hand-written bytes), and the replies
// to questions for a dotted instance, a subtype and a reverse name.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "api/context.h"
#include "browser/browser.h"
#include "responder/answer.h"
#include "responder/legacy.h"
#include "mdns.h"
#include "wire/names.h"
#include "wire/wire.h"
#include "records/records.h"
#include "wire.h"

using namespace qmdns;
using bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint16_t A = 1, PTR = 12, SRV = 33, ANY = 255;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Takes only the first len bytes, so what an earlier, longer name left in a reused buffer does not
// count.
bytes wire_bytes(const wire_name& w) { return {w.bytes, w.bytes + w.len}; }

// A query whose one question is written from hand-made labels, so that a
// label may hold a dot.
bytes query_of(const std::string& name_hex, std::uint16_t qtype) {
  // A 12-byte header with id 0x1234, no flags and one question, then the name, its type and class
  // 1. Nothing is added after the name, so name_hex must bring its own closing 00.
  bytes q = qtest::hex("12 34 00 00 00 01 00 00 00 00 00 00 " + name_hex);
  qtest::put_u16(q, qtype);
  qtest::put_u16(q, 1);
  return q;
}

// Keeps the raw bytes beside the decoded message, because label borders are checked on the bytes:
// a dot in the decoded text does not tell a separator from a character.
struct reply {
  bool answered = false;
  bytes raw;
  qtest::message msg;
};

// Runs a question through the parser and the reply builder in process, without a socket. The lock
// is held just while the responder's state is read; parsing before it and decoding after it work
// on local data. The output is copied and decoded even when nothing was answered, so check
// answered before trusting the rest.
reply ask(const bytes& query) {
  auto out = std::make_unique<query_reply>();
  auto view = std::make_unique<message_view>();
  parse_message(query.data(), query.size(), view.get());
  reply r;
  {
    lock_hold hold;
    r.answered = build_query_reply_locked(qmdns::g_ctx.responder, *view, out.get());
  }
  r.raw.assign(out->pb.data, out->pb.data + out->pb.cursor);
  r.msg = qtest::decode(r.raw);
  return r;
}

bool contains(const bytes& haystack, const bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// "\x0dLiving Room.2" "\x05_http" "\x04_tcp" "\x05local" "\0"
const std::string kDottedHex =
    "0d 4c 69 76 69 6e 67 20 52 6f 6f 6d 2e 32 05 5f 68 74 74 70 04 5f 74 63 70 05 6c 6f 63 61 6c 00";

}  // namespace

// The 15-character limit leaves out the underscore. When the base type is bad, the parsed type is
// expected empty; when only the subtypes are bad, it still holds the base type. Subtypes that
// differ only in case count as one and the first spelling stays, so _printer,_Printer,_scan gives
// two.
TEST(ServiceType, FormOfTypeAndSubtypes) {
  struct row {
    std::string text;
    type_problem want;
    const char* type;
    std::vector<std::string> subtypes;
  } rows[] = {
      {"_http._tcp", type_problem::none, "_http._tcp", {}},
      {"_HTTP._TCP", type_problem::none, "_HTTP._TCP", {}},
      {"_x._udp", type_problem::none, "_x._udp", {}},
      {"_a-b1._tcp", type_problem::none, "_a-b1._tcp", {}},
      {"_123456789abcdef._tcp", type_problem::none, "_123456789abcdef._tcp", {}},  // 15
      {"_123456789abcdefg._tcp", type_problem::service_name, "", {}},             // 16
      {"_1234._tcp", type_problem::service_name, "", {}},                          // no letter
      {"_-http._tcp", type_problem::service_name, "", {}},
      {"_http-._tcp", type_problem::service_name, "", {}},
      {"_ht--tp._tcp", type_problem::service_name, "", {}},
      {"_ht_tp._tcp", type_problem::service_name, "", {}},
      {"_ht tp._tcp", type_problem::service_name, "", {}},
      {"_._tcp", type_problem::service_name, "", {}},
      {"http", type_problem::form, "", {}},
      {"http._tcp", type_problem::form, "", {}},
      {"_http", type_problem::form, "", {}},
      {"_http._xyz", type_problem::form, "", {}},
      {"_http._tcp.local", type_problem::form, "", {}},
      {"_http._tcp._tcp", type_problem::form, "", {}},
      {"_http.tcp", type_problem::form, "", {}},
      {",_printer", type_problem::form, "", {}},
      {"_http._tcp,_printer", type_problem::none, "_http._tcp", {"_printer"}},
      {"_http._tcp,_printer,_Printer,_scan", type_problem::none, "_http._tcp", {"_printer", "_scan"}},
      {"_http._tcp,a,b,c,d", type_problem::none, "_http._tcp", {"a", "b", "c", "d"}},
      {"_http._tcp,a,b,c,d,e", type_problem::too_many_subtypes, "_http._tcp", {}},
      {"_http._tcp,", type_problem::subtype, "_http._tcp", {}},
      {"_http._tcp,,_x", type_problem::subtype, "_http._tcp", {}},
      {"_http._tcp,_a.b", type_problem::subtype, "_http._tcp", {}},
      {"_http._tcp," + std::string(63, 's'), type_problem::none, "_http._tcp", {std::string(63, 's')}},
      {"_http._tcp," + std::string(64, 's'), type_problem::subtype, "_http._tcp", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    service_type t;
    EXPECT_EQ(parse_service_type(r.text.c_str(), &t), r.want);
    EXPECT_STREQ(t.type, r.type);
    // Subtypes are compared only after a successful parse. The empty lists in the failing rows are
    // placeholders and say nothing about what a failed parse leaves behind.
    if (r.want != type_problem::none) continue;
    std::vector<std::string> got(t.subtypes, t.subtypes + t.subtype_count);
    EXPECT_EQ(got, r.subtypes);
  }
}

// The limit is 63 bytes, not characters. Two-byte characters fit 31 times, 62 bytes, since the
// 32nd would end at 64. An "a" and 21 euro signs make 64 bytes, so the last sign goes whole and 1
// + 20 * 3 = 61 remain. Bytes that are all continuation bytes offer no boundary, and the cut falls
// at 63.
TEST(InstanceName, CutAtACharacterBoundary) {
  struct row {
    const char* what;
    std::string text;
    std::size_t want;
  } rows[] = {
      {"63 bytes", std::string(63, 'a'), 63},
      {"64 bytes", std::string(64, 'a'), 63},
      {"40 x u-umlaut = 80 bytes", repeat("\xc3\xbc", 40), 62},  // 31 whole characters
      {"21 x euro sign = 63 bytes", repeat("\xe2\x82\xac", 21), 63},
      {"22 x euro sign", repeat("\xe2\x82\xac", 22), 63},
      {"a + 21 x euro sign", "a" + repeat("\xe2\x82\xac", 21), 61},
      {"16 x four-byte emoji = 64 bytes", repeat("\xf0\x9f\x98\x80", 16), 60},
      {"not UTF-8", std::string(70, '\x80'), 63},
      {"empty", "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(label_cut_len(r.text.c_str()), r.want);
    // copy_label has to cut at the same place as label_cut_len and terminate the result, as the
    // comparison reads out up to its NUL.
    char out[kLabelText];
    copy_label(out, r.text.c_str());
    EXPECT_EQ(std::string(out), r.text.substr(0, r.want));
  }
}

TEST(WireNames, BuiltLabelByLabel) {
  wire_name w;
  // The instance is passed as plain text, unescaped. Its dot stays a byte of the label, whose
  // length is 0d, 13 bytes.
  ASSERT_TRUE(instance_wire_name("Living Room.2", "_http._tcp", &w));
  EXPECT_EQ(wire_bytes(w), qtest::hex(kDottedHex));
  // The subtype form puts a _sub label between subtype and type: _printer._sub._http._tcp.local.
  ASSERT_TRUE(subtype_wire_name("_printer", "_http._tcp", &w));
  EXPECT_EQ(wire_bytes(w), qtest::hex("08 5f 70 72 69 6e 74 65 72 04 5f 73 75 62 05 5f 68 74 74 70 04 5f 74 63 70 "
                                      "05 6c 6f 63 61 6c 00"));
  ipv4_address a4;
  ASSERT_EQ(inet_pton(AF_INET, "10.77.0.201", a4.data()), 1);
  reverse_wire_name(a4, &w);
  EXPECT_EQ(wire_bytes(w), qtest::hex("03 32 30 31 01 30 02 37 37 02 31 30 07 69 6e 2d 61 64 64 72 04 61 72 70 61 00"));
  ipv6_address a6;
  ASSERT_EQ(inet_pton(AF_INET6, "fd00:77::1:ab", a6.data()), 1);
  // An IPv6 reverse name has one label per hex digit, lowest first, 32 in all. The group 00ab
  // gives b, a, 0, 0, the group 0001 gives 1, 0, 0, 0, the four zero groups give the 16 repeated
  // labels, and 0077 and fd00 follow in the same way.
  reverse_wire_name(a6, &w);
  EXPECT_EQ(wire_bytes(w), qtest::hex("01 62 01 61 01 30 01 30 01 31 01 30 01 30 01 30 " + repeat("01 30 ", 16) +
                                      "01 37 01 37 01 30 01 30 01 30 01 30 01 64 01 66 03 69 70 36 04 61 72 70 61 00"));
}

TEST(WireNames, TextFormEscapesDotsOfTheInstance) {
  service_entry s{};
  fill_service_entry(s, "_http._tcp", "Living Room.2 \\o/", 80, "{}", bytes{0});
  char out[kNameText];
  service_full_instance(s, out);
  // Only the instance is escaped; the dots between it, the type and local stay bare. In the
  // instance the dot gains a backslash and the backslash is doubled.
  EXPECT_STREQ(out, "Living Room\\.2 \\\\o/._http._tcp.local");
  // Four bytes hold "ab" and the NUL with one to spare. The escaped dot needs two, so the copy
  // ends there: a lone backslash would fit but would change how the text reads back. The letters
  // after the dot are not tried either.
  char tiny[4];
  EXPECT_EQ(escape_label(tiny, sizeof tiny, "ab.cd"), 2u);  // the escape that does not fit is left out whole
  EXPECT_STREQ(tiny, "ab");
}

// Names heard are kept escaped, and names an application gives back (to
// mdns_query) are read the same way: a dot or backslash inside a label
// survives the round trip as one label.
TEST(EscapedNames, ReadBackIntoTheLabelsTheyCameFrom) {
  // 63 bytes is the longest label DNS allows, so these two strings sit on either side of the
  // limit.
  const std::string l63(63, 'x'), l64(64, 'x');
  struct row {
    std::string text;
    bool ok;
    const char* wire;  // hex, when ok
  } rows[] = {
      {"a.local", true, "01 61 05 6c 6f 63 61 6c 00"},
      {"a.local.", true, "01 61 05 6c 6f 63 61 6c 00"},  // a final dot is the root's
      {"Living Room\\.2._x._tcp.local", true,
       "0d 4c 69 76 69 6e 67 20 52 6f 6f 6d 2e 32 02 5f 78 04 5f 74 63 70 05 6c 6f 63 61 6c 00"},
      {"back\\\\slash.local", true, "0a 62 61 63 6b 5c 73 6c 61 73 68 05 6c 6f 63 61 6c 00"},
      {"\\046\\092\\255x", true, "04 2e 5c ff 78 00"},  // \DDD in decimal
      {"\\q", true, "01 71 00"},                           // any other escaped character stands for itself
      {l63 + ".local", true, nullptr},
      {l64 + ".local", false, nullptr},
      {"\\..local", true, "01 2e 05 6c 6f 63 61 6c 00"},
      {"a..local", false, nullptr},
      {".local", false, nullptr},
      {".", false, nullptr},
      {"", false, nullptr},
      {"a\\", false, nullptr},      // a backslash with nothing after it
      {"a\\256", false, nullptr},   // no byte has that value
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    wire_name w;
    // The text is read with C++ escapes first, so a doubled backslash here is one in the name. The
    // three digits are decimal: 046 gives byte 2e, 092 gives 5c and 255 gives ff, while 256 is
    // refused.
    ASSERT_EQ(escaped_wire_name(r.text.c_str(), &w), r.ok);
    if (!r.ok) {
      // A refused name has length 0, so no half-built name is left in the output.
      EXPECT_EQ(w.len, 0);
      continue;
    }
    // The 63-byte row gives no hex, so it is checked by the round trip alone.
    if (r.wire != nullptr) {
      EXPECT_EQ(wire_bytes(w), qtest::hex(r.wire));
    }
    // Read back, the name escapes to text that encodes to the same labels.
    wire_cursor c(w.bytes, w.len);
    char text[kNameText];
    c.name_escaped(text);
    ASSERT_TRUE(c.ok());
    // The round trip is compared as bytes, not as text, because several texts mean the same name:
    // "a.local" and "a.local." encode alike and cannot both come back as written.
    wire_name again;
    ASSERT_TRUE(escaped_wire_name(text, &again)) << text;
    EXPECT_EQ(wire_bytes(again), wire_bytes(w));
  }
  // 255 bytes on the wire at most (RFC 1035, 3.1): labels of 63, 63, 63 and 61 with their lengths and the root.
  const std::string at_limit = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');
  wire_name w;
  EXPECT_TRUE(escaped_wire_name(at_limit.c_str(), &w));
  // Each label costs one length byte: 3 * 64 + 62 + 1 for the root = 255.
  EXPECT_EQ(w.len, 255);
  // The last label would now be 62 bytes, which is allowed by itself; the name is refused for its
  // total of 256.
  EXPECT_FALSE(escaped_wire_name((at_limit + "y").c_str(), &w));
}

// mdns_query's question for an escaped instance name asks for one label.
TEST(EscapedNames, AQuestionAsksForTheLabelsOfTheText) {
  std::uint8_t buf[kNameText + 16];
  const std::size_t len = browse_build_question(buf, sizeof buf, "Living Room\\.2._http._tcp.local", 33);
  ASSERT_GT(len, 0u);
  const qtest::message m = qtest::decode(buf, len);
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.questions.size(), 1u);
  const bytes want = qtest::hex(kDottedHex);
  // Guards the slice below, which reads the name right after the 12-byte header.
  ASSERT_GE(len, 12 + want.size());
  // Compared as bytes, since the leading 0d is what shows one label of 13 bytes instead of "Living
  // Room" followed by "2".
  EXPECT_EQ(bytes(buf + 12, buf + 12 + want.size()), want);
}

TEST(EscapedNames, ReadingCutsAt511WithoutSplittingAnEscape) {
  // Labels of 63 dots: each escapes to 126 characters, so the text passes 511.
  bytes msg;
  for (int i = 0; i < 4; ++i) {
    msg.push_back(63);
    msg.insert(msg.end(), 63, '.');
  }
  msg.push_back(0);
  wire_cursor c(msg.data(), msg.size());
  char text[kNameText];
  c.name_escaped(text);
  ASSERT_TRUE(c.ok());
  const std::string got = text;
  EXPECT_LE(got.size(), kNameText - 1);
  EXPECT_GT(got.size(), 500u);
  // The labels hold nothing but dots, so a complete escape ends in a dot, and a backslash at the
  // end could only be half of one.
  std::size_t trailing = 0;
  while (trailing < got.size() && got[got.size() - 1 - trailing] == '\\') ++trailing;
  EXPECT_EQ(trailing, 0u) << "no lone backslash at the cut";
}

// Runs against the process-wide g_ctx with a fixed host name and addresses, which the reverse-name
// test expects back. Public mdns_ calls are made outside a lock_hold and direct access to g_ctx
// inside one; keep to that split when adding tests.
class NamedServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on when the status
    // is not 0.
    ASSERT_EQ(mdns_status(), 0);
    mdns_clear_services();
    lock_hold hold;
    copy_text(g_ctx.responder.host.hostname, "quenlith");
    set_addr_locked(qmdns::g_ctx.responder.host, "10.77.0.1");
    copy_text(g_ctx.responder.host.addr6, "fd00:77::1");
  }
  void TearDown() override {
    mdns_clear_services();
    lock_hold hold;
    // The IPv6 address is emptied so that it does not stay published for tests that run later in
    // the process. SetUp writes it again for the next test here.
    g_ctx.responder.host.addr6[0] = '\0';
  }
};

TEST_F(NamedServices, RegistryRefusesBadTypesWithAMessage) {
  struct row {
    const char* type;
    const char* message;
  } rows[] = {
      {"http", "Invalid service type 'http': must be '_name._tcp' or '_name._udp' (e.g. '_http._tcp')"},
      {"_http._xyz", "Invalid service type '_http._xyz': must be '_name._tcp' or '_name._udp' (e.g. '_http._tcp')"},
      {"_web--x._tcp",
       "Invalid service type '_web--x._tcp': the name must be 1 to 15 letters, digits or hyphens, with a letter, "
       "and no hyphen at either end or twice in a row"},
      {"_http._tcp,_a.b", "Invalid subtype in '_http._tcp,_a.b': each must be 1 to 63 bytes without a dot"},
      {"_http._tcp,a,b,c,d,e", "Invalid service type '_http._tcp,a,b,c,d,e': at most 4 subtypes per service"},
  };
  // The message quotes the type as the caller gave it, subtypes included. Removing by a malformed
  // type fails with -1 as well, as adding does.
  for (const row& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(mdns_add_service(r.type, "x", 80, nullptr), -1);
    EXPECT_STREQ(mdns_last_error(), r.message);
    EXPECT_EQ(mdns_remove_service(r.type, "x"), -1);
  }
  lock_hold hold;
  // None of the refused calls may leave an entry behind, not even where the base type was fine and
  // only a subtype was bad.
  EXPECT_EQ(g_ctx.responder.services.count, 0);
}

TEST_F(NamedServices, SubtypesAreStoredWithTheBaseTypeAsIdentity) {
  // The number returned matches the service's slot: 0 here, 0 again for each rewrite below, and 1
  // for a second service in the next test.
  ASSERT_EQ(mdns_add_service("_http._tcp,_printer", "Web", 80, nullptr), 0);
  {
    lock_hold hold;
    EXPECT_STREQ(g_ctx.responder.services.services[0].type, "_http._tcp");
    ASSERT_EQ(g_ctx.responder.services.services[0].subtype_count, 1);
    EXPECT_STREQ(g_ctx.responder.services.services[0].subtypes[0], "_printer");
  }
  // The same service with other subtypes is rewritten in place.
  EXPECT_EQ(mdns_add_service("_http._tcp,_scan,_fax", "web", 81, nullptr), 0);
  {
    lock_hold hold;
    EXPECT_EQ(g_ctx.responder.services.count, 1);
    // The new list replaces the old one instead of adding to it: _printer is gone and _scan and
    // _fax are left.
    ASSERT_EQ(g_ctx.responder.services.services[0].subtype_count, 2);
    EXPECT_STREQ(g_ctx.responder.services.services[0].subtypes[1], "_fax");
  }
  EXPECT_EQ(mdns_add_service("_http._tcp", "Web", 82, nullptr), 0);
  lock_hold hold;
  // Registering without subtypes is a rewrite too and clears the ones stored before.
  EXPECT_EQ(g_ctx.responder.services.services[0].subtype_count, 0);
}

TEST_F(NamedServices, QuestionsAreMatchedLabelByLabel) {
  ASSERT_EQ(mdns_add_service("_http._tcp,_printer", "Living Room.2", 8080, nullptr), 0);
  ASSERT_EQ(mdns_add_service("_http._tcp", "Plain", 8081, nullptr), 1);
  const bytes instance = qtest::hex(kDottedHex);

  // The dotted instance, asked for as the one label it is (in any case).
  reply r = ask(query_of(kDottedHex, SRV));
  ASSERT_TRUE(r.answered);
  ASSERT_EQ(r.msg.answers.size(), 1u);
  EXPECT_EQ(r.msg.answers[0].type, SRV);
  EXPECT_EQ(r.msg.answers[0].port, 8080);
  // The reply carries the dotted instance as one label, byte for byte in the registered case.
  EXPECT_TRUE(contains(r.raw, instance));
  // The same labels in upper case, asked with type ANY.
  EXPECT_TRUE(ask(query_of("0d 4c 49 56 49 4e 47 20 52 4f 4f 4d 2e 32 05 5f 48 54 54 50 04 5f 74 63 70 05 6c 6f 63 61 "
                           "6c 00", ANY)).answered);
  // The same text as two labels is another name.
  EXPECT_FALSE(ask(query_of("0b 4c 69 76 69 6e 67 20 52 6f 6f 6d 01 32 05 5f 68 74 74 70 04 5f 74 63 70 05 6c 6f 63 "
                            "61 6c 00", SRV)).answered);

  // Browsing the subtype lists only the instance that registered it.
  r = ask(qtest::make_query(7, {{"_PRINTER._sub._http._tcp.local", PTR}}));
  ASSERT_EQ(r.msg.answers.size(), 1u);
  // The question said _PRINTER; the answer's owner is expected in the spelling that was
  // registered.
  EXPECT_EQ(r.msg.answers[0].name, "_printer._sub._http._tcp.local");
  EXPECT_EQ(r.msg.answers[0].target_wire, instance);
  EXPECT_FALSE(r.msg.additional.empty());  // its SRV, TXT and addresses
  // Near misses: a subtype nobody registered, the right subtype below another type, a name without
  // the subtype label, and one without _sub. Each must stay unanswered instead of falling back to
  // the base type.
  for (const char* other : {"_scan._sub._http._tcp.local", "_printer._sub._ipp._tcp.local", "_sub._http._tcp.local",
                            "_printer._http._tcp.local"})
    EXPECT_FALSE(ask(qtest::make_query(7, {{other, PTR}})).answered) << other;
  // A subtype name owns only a PTR record, so asking it for SRV finds nothing.
  EXPECT_FALSE(ask(qtest::make_query(7, {{"_printer._sub._http._tcp.local", SRV}})).answered);
  // The type itself still lists both.
  EXPECT_EQ(ask(qtest::make_query(7, {{"_http._tcp.local", PTR}})).msg.answers.size(), 2u);
}

// The reply is built in two steps: first the usual multicast reply, then the legacy one from the
// parsed query and that reply. The host and service views are taken under the lock and used within
// the same hold.
TEST_F(NamedServices, ConventionalResolverGetsItsDottedQuestionBackAsAsked) {
  ASSERT_EQ(mdns_add_service("_http._tcp", "Living Room.2", 8080, nullptr), 0);
  const bytes query = query_of(kDottedHex, SRV);
  auto out = std::make_unique<query_reply>();
  auto view = std::make_unique<message_view>();
  parse_message(query.data(), query.size(), view.get());
  packet_buffer legacy;
  {
    lock_hold hold;
    ASSERT_TRUE(build_query_reply_locked(qmdns::g_ctx.responder, *view, out.get()));
  }
  std::uint64_t n;
  {
    lock_hold hold;
    n = build_legacy_reply(*view, *out, host_identity_locked(qmdns::g_ctx.responder.host),
                           live_services_locked(qmdns::g_ctx.responder.services), &legacy);
  }
  ASSERT_GT(n, 0u);
  // The echoed question is the name as asked, then type 0021, which is 33 or SRV, and class 1. It
  // begins right after the 12-byte header.
  bytes question = qtest::hex(kDottedHex + " 00 21 00 01");
  EXPECT_EQ(bytes(legacy.data + 12, legacy.data + 12 + question.size()), question);
}

// The addresses come from SetUp. An IPv6 name needs all 32 digits: the 2 in front, 22 zeros and
// the 8 of the prefix. A name with an octet missing, an address one off, or IPv4 labels below
// ip6.arpa must not match. Type A is refused, as a reverse name has a PTR only.
TEST_F(NamedServices, ReverseNamesOfThePublishedAddressesAreAnswered) {
  struct row {
    std::string name;
    std::uint16_t qtype;
    bool answered;
  } rows[] = {
      {"1.0.77.10.in-addr.arpa", PTR, true},
      {"1.0.77.10.IN-ADDR.ARPA", ANY, true},
      {"1.0.77.10.in-addr.arpa", A, false},
      {"2.0.77.10.in-addr.arpa", PTR, false},
      {"0.77.10.in-addr.arpa", PTR, false},
      {"1.0." + repeat("0.", 22) + "7.7.0.0.0.0.d.f.ip6.arpa", PTR, true},
      {"1.0." + repeat("0.", 22) + "7.7.0.0.0.0.D.F.ip6.arpa", PTR, true},
      {"2.0." + repeat("0.", 22) + "7.7.0.0.0.0.d.f.ip6.arpa", PTR, false},
      {"1.0.77.10.ip6.arpa", PTR, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    reply r = ask(qtest::make_query(9, {{w.name, w.qtype}}));
    // Has to be fatal: the checks below index answers[0], which exists only for an answered
    // question.
    ASSERT_EQ(r.answered, w.answered);
    if (!w.answered) continue;
    ASSERT_EQ(r.msg.answers.size(), 1u);
    const qtest::record& ptr = r.msg.answers[0];
    EXPECT_EQ(ptr.type, PTR);
    // Class 1 with the top bit set, 0x0001 | 0x8000.
    EXPECT_EQ(ptr.rclass, 0x8001);  // unique: the cache-flush bit
    EXPECT_EQ(ptr.ttl, kTtlHost);
    EXPECT_EQ(ptr.target, "quenlith.local");
  }
}

TEST_F(NamedServices, AnnouncementsAndGoodbyesCarryTheSubtypes) {
  ASSERT_EQ(mdns_add_service("_http._tcp,_printer,_scan", "Living Room.2", 8080, nullptr), 0);
  packet_buffer pb;
  std::uint64_t len;
  {
    lock_hold hold;
    // Every TTL is 0, which makes this packet a goodbye: listeners are told to drop the records,
    // so each subtype pointer has to be in it as well.
    len = build_service_packet(&pb, host_identity_locked(qmdns::g_ctx.responder.host), g_ctx.responder.services.services[0], true, record_ttls{0, 0, 0, 0, 0});
  }
  const qtest::message m = qtest::decode(pb.data, len);
  ASSERT_TRUE(m.ok);
  std::vector<std::string> ptr_owners;
  for (const qtest::record& r : m.answers) {
    EXPECT_EQ(r.ttl, 0u);
    if (r.type != PTR) continue;
    ptr_owners.push_back(r.name);
    // This pointer leads to the service type, not to an instance, so it is left out of the target
    // check.
    if (r.name != "_services._dns-sd._udp.local") {
      EXPECT_EQ(r.rdata, qtest::hex(kDottedHex)) << r.name;
    }
  }
  // The order counts here: the list of types, the type itself, then the subtypes as they were
  // registered.
  EXPECT_EQ(ptr_owners, (std::vector<std::string>{"_services._dns-sd._udp.local", "_http._tcp.local",
                                                  "_printer._sub._http._tcp.local", "_scan._sub._http._tcp.local"}));
}
