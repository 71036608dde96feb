// SPDX-License-Identifier: MIT
// The message reader: the cursor's reads and its sticky error, names, and the
// parse of whole messages into a view, checked against hand-written bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

// The library's reader, beside the test decoder's header "wire.h".
#include "wire/wire.h"
#include "wire.h"

using namespace qmdns;
using qtest::hex;

namespace {

// ---- the cursor ---------------------------------------------------------------------

TEST(WireCursor, FieldsAreBigEndianAndAFailureSticks) {
  // Seven bytes are exactly one, two and four, so the three reads end on the last byte. That ok()
  // and at_end() both hold afterwards shows that reaching the end is not itself a failure.
  const auto msg = hex("12 34 56 78 9a bc de");
  wire_cursor c(msg.data(), msg.size());
  EXPECT_EQ(c.u8(), 0x12);
  EXPECT_EQ(c.u16(), 0x3456);
  EXPECT_EQ(c.u32(), 0x789abcdeu);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c.at_end());

  struct row {
    const char* what;
    // The lambdas in the table capture nothing, so each converts to a plain function pointer.
    // Anything a read needs must come through the cursor it is handed.
    void (*read)(wire_cursor&);
    std::size_t pos;  // where the cursor stands after the failed read
  };
  // Each read starts from offset 4 with 9a bc de ahead. A failed read must not move the cursor:
  // after skip(2) the u16 finds one byte and stays at 6, while a skip of 4 stays at 4 and does not
  // stop at the end, 7.
  const row rows[] = {
      {"u32 with three bytes left", [](wire_cursor& k) { k.u32(); }, 4},
      {"u16 with one byte left", [](wire_cursor& k) { k.skip(2); k.u16(); }, 6},
      {"skip past the end", [](wire_cursor& k) { k.skip(4); }, 4},
      {"bytes past the end", [](wire_cursor& k) { EXPECT_EQ(k.bytes(4), nullptr); }, 4},
      {"name at the end", [](wire_cursor& k) { k.skip(3); k.skip_name(); }, 7},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    wire_cursor k(msg.data(), msg.size(), 4);
    r.read(k);
    EXPECT_FALSE(k.ok());
    EXPECT_EQ(k.pos(), r.pos);
    // Every read after the failure does nothing and yields zero.
    EXPECT_EQ(k.u8(), 0);
    EXPECT_EQ(k.u16(), 0);
    EXPECT_EQ(k.u32(), 0u);
    // A request for zero bytes cannot run past the end, so the null here has to come from the
    // error already set.
    EXPECT_EQ(k.bytes(0), nullptr);
    EXPECT_EQ(k.pos(), r.pos);
  }

  // Two bytes from offset 5 end exactly at 7, which is allowed. The result points into the message
  // itself, so it is usable only as long as the message is.
  wire_cursor b(msg.data(), msg.size(), 5);
  EXPECT_EQ(b.bytes(2), msg.data() + 5);
  EXPECT_TRUE(b.ok());
  // The constructor itself can set the error, before any read. Offset 8 lies beyond the seven
  // bytes, and a null buffer fails even though its start, 0, equals its size.
  EXPECT_FALSE(wire_cursor(msg.data(), msg.size(), 8).ok()) << "a start past the end";
  EXPECT_FALSE(wire_cursor(nullptr, 0).ok());
}

TEST(WireCursor, NamesBoundaryPairs) {
  // Repeats a piece of hex text, not bytes: " 61" taken 63 times gives 63 letters for the longest
  // label, whose length byte is 3f.
  const auto repeat = [](const char* piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct row {
    const char* what;
    std::string bytes;
    std::size_t start;
    bool ok;
    std::string text;  // when ok
    // The end is counted where the name stands, not where a pointer leads. In "pointer back" the
    // label b takes 3 and 4 and the pointer 5 and 6, so the end is 7 although the text finishes
    // with the label at 0.
    std::size_t end;   // when ok
  };
  // The top two bits of a length byte decide its kind: 00 is a label, 11 a pointer, and 0x40 and
  // 0xbf show that the other two patterns are refused. A name may run out without its root once a
  // label was read ("a.b" in four bytes), but a start or a pointer target right at the end, with
  // no label read, fails. In c3 ff the target is 0x3ff, or 1023, far past the four bytes.
  const row rows[] = {
      {"root only", "00", 0, true, "", 1},
      {"one label", "01 61 00", 0, true, "a", 3},
      {"letters of both cases", "02 51 7a 05 4c 6f 43 41 6c 00", 0, true, "Qz.LoCAl", 10},
      {"at the end", "01 61 00", 3, false, "", 0},
      {"label of 63", "3f" + repeat(" 61", 63) + " 00", 0, true, std::string(63, 'a'), 65},
      {"length byte 0x40", "40 61 00", 0, false, "", 0},
      {"length byte 0xbf", "bf 61 00", 0, false, "", 0},
      {"last label exactly to the end, no root", "01 61 01 62", 0, true, "a.b", 4},
      {"last label one byte past the end", "01 61 02 62", 0, false, "", 0},
      {"pointer back", "01 61 00 01 62 c0 00", 3, true, "b.a", 7},
      {"pointer forward", "c0 02 01 61 00", 0, true, "a", 2},
      {"pointer to itself", "01 61 c0 02", 2, false, "", 0},
      {"two pointers in a loop", "c0 02 c0 00", 0, false, "", 0},
      {"pointer cut after its first byte", "01 61 00 c0", 3, false, "", 0},
      {"pointer target at the end", "c0 02", 0, false, "", 0},
      {"pointer target past the end", "01 61 c3 ff", 2, false, "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto msg = hex(r.bytes);
    wire_cursor c(msg.data(), msg.size(), r.start);
    char text[kNameText];
    c.name(text);
    ASSERT_EQ(c.ok(), r.ok);
    if (!r.ok) {
      EXPECT_STREQ(text, "") << "a failed reading leaves no partial text";
      continue;
    }
    EXPECT_EQ(text, r.text);
    EXPECT_EQ(c.pos(), r.end);
    // The first cursor now stands past the name, so each further way of reading it needs a cursor
    // of its own from the same start.
    wire_cursor l(msg.data(), msg.size(), r.start);
    std::size_t length = 0;
    l.name_lower(text, &length);
    std::string lower = r.text;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(std::string(text, length), lower);
    EXPECT_EQ(text[length], '\0');
    wire_cursor s(msg.data(), msg.size(), r.start);
    s.skip_name();
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.pos(), r.end) << "skipping ends where reading ends";
  }
}

// A chain of pointers, each to the one before, ending at "a": ten jumps are
// followed, the eleventh is refused.
TEST(WireCursor, PointerChainsStopAfterTenJumps) {
  // The two counts sit on either side of the limit. The chain has no loop and leads only
  // backwards, so nothing but the number of jumps can make the second one fail.
  for (int jumps : {10, 11}) {
    SCOPED_TRACE(jumps);
    std::vector<std::uint8_t> msg = hex("01 61 00");
    std::size_t previous = 0;
    // The first pointer stands at 3 and leads to 0, the next at 5 leads to 3, and so on by twos.
    // With ten jumps the last one stands at 21, and that is where the reading starts.
    for (int i = 0; i < jumps; ++i) {
      const std::size_t here = msg.size();
      // A pointer is two bytes: the marker bits 11, then a 14-bit offset with its high six bits
      // first. The offsets here stay below 256, so the first byte comes out as c0.
      msg.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
      msg.push_back(static_cast<std::uint8_t>(previous));
      previous = here;
    }
    wire_cursor c(msg.data(), msg.size(), previous);
    char text[kNameText];
    c.name(text);
    EXPECT_EQ(c.ok(), jumps == 10);
    if (c.ok()) {
      EXPECT_STREQ(text, "a");
    }
  }
}

// What a writer checks its own message by: the name at the cursor against
// uncompressed labels, letters in either case, pointers only backwards.
TEST(WireCursor, SameLabelsComparesWithoutCaseAndFollowsPointersBack) {
  const auto msg = hex("01 61 01 62 00 01 63 c0 00 c0 0c 01 64 00");  // a.b, c.a.b, a pointer forward to d
  struct row {
    const char* what;
    std::size_t at;
    const char* want;
    bool same;
    std::size_t pos;  // past the name, when it is the same
  };
  // The wanted labels are in wire form with their root. For "through a pointer" the label c takes
  // 5 and 6 and the pointer 7 and 8, so the cursor ends at 9 and not behind the root at 4.
  const row rows[] = {
      {"the same labels", 0, "01 61 01 62 00", true, 5},
      {"letters in another case", 0, "01 41 01 42 00", true, 5},
      {"through a pointer", 5, "01 63 01 61 01 62 00", true, 9},
      {"a suffix of a name", 2, "01 62 00", true, 5},
      {"a shorter name", 0, "01 61 00", false, 0},
      {"a longer name", 0, "01 61 01 62 01 63 00", false, 0},
      {"another label", 0, "01 61 01 63 00", false, 0},
      {"a pointer forwards", 9, "01 64 00", false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto want = hex(r.want);
    wire_cursor c(msg.data(), msg.size(), r.at);
    EXPECT_EQ(c.same_labels(want.data(), want.size()), r.same);
    // A name that merely differs sets the cursor's error just as a malformed one does, so after a
    // false result the cursor cannot be used to read on.
    EXPECT_EQ(c.ok(), r.same);
    if (r.same) {
      EXPECT_EQ(c.pos(), r.pos);
    }
  }
}

// A server's reply is read by stricter rules than a datagram on the link:
// the same layouts, read as labels under both.
TEST(WireCursor, StrictNamesRefuseForwardPointersAndAMissingRoot) {
  struct row {
    const char* what;
    const char* bytes;
    std::size_t at;
    bool link_ok, strict_ok;
  };
  // The two sets of rules part in two rows: the pointer at 2 leads on to 4, and "a.b" ends without
  // its root. The pointer at itself fails under both, so the looser rules still refuse a loop.
  const row rows[] = {
      {"labels and the root", "01 61 01 62 00", 0, true, true},
      {"a pointer backwards", "01 61 00 01 62 c0 00", 3, true, true},
      {"a pointer forwards", "01 62 c0 04 01 61 00", 0, true, false},
      {"a pointer at itself", "01 62 c0 02", 0, false, false},
      {"the last label at the end, no root", "01 61 01 62", 0, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto msg = hex(r.bytes);
    std::uint8_t out[kNameText + 1];
    std::size_t len = 0;
    wire_cursor link(msg.data(), msg.size(), r.at);
    link.labels(out, sizeof out, &len);
    EXPECT_EQ(link.ok(), r.link_ok);
    wire_cursor strict(msg.data(), msg.size(), r.at);
    strict.strict_labels(out, sizeof out, &len);
    EXPECT_EQ(strict.ok(), r.strict_ok);
    // Both readings write to the same len. Where the link reading succeeded and the strict one did
    // not, zero shows that strict_labels clears the length itself and leaves no earlier value
    // behind.
    EXPECT_EQ(len == 0, !r.strict_ok);
  }
}

// ---- the parse ----------------------------------------------------------------------

const char* section_text(wire_section s) {
  // There is no default, so a compiler can warn when an enumerator is added and not handled. The
  // return after the switch serves values outside the enumeration.
  switch (s) {
    case wire_section::question: return "question";
    case wire_section::answer: return "answer";
    case wire_section::authority: return "authority";
    case wire_section::additional: return "additional";
    case wire_section::none: return "none";
  }
  return "?";
}

// The view in one line: each question as q(name offset,type,class[,QU]),
// each record as section(owner offset,type,class[,flush],ttl,rdata offset+length),
// then where the reading stopped.
std::string describe(const message_view& v) {
  if (!v.header_ok) return "no header";
  std::string out;
  char part[96];
  for (std::uint16_t i = 0; i < v.question_count; ++i) {
    const question_view& q = v.questions[i];
    std::snprintf(part, sizeof part, "q(%u,%u,%u%s) ", q.name, q.qtype, q.qclass, q.unicast_response ? ",QU" : "");
    out += part;
  }
  // Indexed by the section's value less one, so answer, authority and additional must keep the
  // values 1, 2 and 3. A record marked with any other section would index outside the array.
  static const char* const kNames[] = {"an", "ns", "ar"};
  for (std::uint16_t i = 0; i < v.record_count; ++i) {
    const record_view& r = v.records[i];
    std::snprintf(part, sizeof part, "%s(%u,%u,%u%s,%u,%u+%u) ", kNames[static_cast<int>(r.section) - 1], r.owner,
                  r.type, r.rclass, r.cache_flush ? ",flush" : "", r.ttl, r.rdata, r.rdlength);
    out += part;
  }
  return out + "stop:" + section_text(v.stopped);
}

// The pieces of one message with every section: ID 0xabcd, a response, one
// entry per section. The question "q.local" ANY with the QU bit stands at 12;
// the answer's owner points to it.
const std::string kQuestion = "01 71 05 6c 6f 63 61 6c 00  00 ff 80 01";            // 12..24
// The owner takes 25 and 26, type, class, TTL and length the next ten bytes, and the RDATA starts
// at 37. Class 80 01 is class 1 with the cache-flush bit on top, and the view reports the two
// apart.
const std::string kAnswer = "c0 0c 00 01 80 01 00 00 00 78 00 04 0a 00 00 01";   // 25..40: A, flush, 120 s
// A TTL with its top bit set must come back as 2147483648, which fails if the value ever passes
// through a signed 32-bit type. The RDATA starts at 53.
const std::string kAuthority =                                                    // 41..68: AAAA, TTL 2^31
    "c0 0c 00 1c 00 01 80 00 00 00 00 10 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01";
// In an OPT record the class field carries a UDP payload size, here 04 d0 or 1232. The empty RDATA
// is placed at 80, which is also the size of the whole message.
const std::string kAdditional = "00 00 29 04 d0 00 00 00 00 00 00";             // 69..79: OPT, RDATA empty
// These strings are initialized in the order they are defined, so the pieces have to stand above
// this line. A change in the length of one piece shifts the offsets expected in the tests below.
const std::string kAll = "ab cd 84 00 00 01 00 01 00 01 00 01 " + kQuestion + kAnswer + kAuthority + kAdditional;

TEST(ParseMessage, SectionsHeaderAndStoppingPoints) {
  const std::string q1 = "12 34 00 00 00 01 00 00 00 00 00 00 ";
  const std::string an1 = "00 00 84 00 00 01 00 01 00 00 00 00 ";
  struct row {
    const char* what;
    std::string bytes;
    const char* view;
  };
  // An entry that cannot be read whole is left out of the view, and the reading stops in its
  // section while earlier entries stay. After a broken question there is no telling where the
  // answers begin, so none are reported. Bytes behind the counted records are no error.
  const row rows[] = {
      {"11 bytes: no header", "12 34 00 00 00 01 00 00 00 00 00", "no header"},
      {"header only, no counts", "12 34 00 00 00 00 00 00 00 00 00 00", "stop:none"},
      {"all four sections", kAll,
       "q(12,255,1,QU) an(25,1,1,flush,120,37+4) ns(41,28,1,2147483648,53+16) ar(69,41,1232,0,80+0) stop:none"},
      {"QDCOUNT 1 and nothing after the header", q1, "stop:question"},
      {"question name runs to the end without its type", q1 + "01 71", "stop:question"},
      {"question one byte short of its class", q1 + "01 71 00 00 01 00", "stop:question"},
      {"QDCOUNT 2 with one question", "12 34 00 00 00 02 00 00 00 00 00 00 " + kQuestion,
       "q(12,255,1,QU) stop:question"},
      {"second question compressed", "12 34 00 00 00 02 00 00 00 00 00 00 " + kQuestion + "c0 0c 00 1c 00 01",
       "q(12,255,1,QU) q(25,28,1) stop:none"},
      {"question that points to itself", q1 + "c0 0c 00 01 00 01", "stop:question"},
      {"broken question hides the answers", "00 00 84 00 00 01 00 01 00 00 00 00 40 61 00 00 01 00 01" + kAnswer,
       "stop:question"},
      {"answer RDATA one byte past the end", an1 + kQuestion + "c0 0c 00 01 80 01 00 00 00 78 00 05 0a 00 00 01",
       "q(12,255,1,QU) stop:answer"},
      {"answer cut inside its TTL", an1 + kQuestion + "c0 0c 00 01 80 01 00 00", "q(12,255,1,QU) stop:answer"},
      {"answer owner that points to itself", an1 + kQuestion + "c0 19 00 01 00 01 00 00 00 78 00 00",
       "q(12,255,1,QU) stop:answer"},
      {"ANCOUNT 2 with one answer", "00 00 84 00 00 01 00 02 00 00 00 00 " + kQuestion + kAnswer,
       "q(12,255,1,QU) an(25,1,1,flush,120,37+4) stop:answer"},
      {"broken additional keeps the answer", "00 00 84 00 00 01 00 01 00 00 00 01 " + kQuestion + kAnswer + "00 00 29",
       "q(12,255,1,QU) an(25,1,1,flush,120,37+4) stop:additional"},
      {"records after the counted ones are not read",
       "00 00 84 00 00 00 00 01 00 00 00 00  00 00 01 80 01 00 00 00 78 00 04 0a 00 00 01  00 00 01 00 01",
       "an(12,1,1,flush,120,23+4) stop:none"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto msg = hex(r.bytes);
    // One static view serves all the rows, so a count or stopping point left over from an earlier
    // message would show up in the next description.
    static message_view v;
    // The result says only that a header was there. A message broken further on still returns
    // true, and stopped has to be checked to learn of it.
    EXPECT_EQ(parse_message(msg.data(), msg.size(), &v), msg.size() >= 12);
    EXPECT_EQ(describe(v), r.view);
    EXPECT_FALSE(v.over_capacity);
  }
}

TEST(ParseMessage, HeaderFieldsAndNamesFromOffsets) {
  const auto msg = hex(kAll);
  static message_view v;
  ASSERT_TRUE(parse_message(msg.data(), msg.size(), &v));
  EXPECT_EQ(v.id, 0xabcd);
  EXPECT_EQ(v.flags, 0x8400);
  EXPECT_TRUE(v.is_response());
  EXPECT_EQ(v.qdcount, 1);
  EXPECT_EQ(v.ancount, 1);
  EXPECT_EQ(v.nscount, 1);
  EXPECT_EQ(v.arcount, 1);
  EXPECT_TRUE(v.questions_complete());
  EXPECT_EQ(v.answer_count(), 1);
  EXPECT_EQ(v.section_records[1], 1);
  EXPECT_EQ(v.section_records[2], 1);

  char text[kNameText];
  ASSERT_TRUE(view_name(v, v.questions[0].name, text));
  EXPECT_STREQ(text, "q.local");
  // The owner's offset is 25, where only the pointer c0 0c stands. view_name follows it to the
  // question's name at 12.
  ASSERT_TRUE(view_name(v, v.answers()[0].owner, text));
  EXPECT_STREQ(text, "q.local");
  // The root name reads as empty text, and so does a failed reading, so only the returned value
  // tells them apart.
  ASSERT_TRUE(view_name(v, v.records[2].owner, text));
  EXPECT_STREQ(text, "");
  EXPECT_FALSE(view_name(v, v.records[2].rdata, text)) << "an empty RDATA at the end holds no name";
}

// The smallest question (a root name) and the smallest record (root owner,
// empty RDATA) fill a largest message without overflowing the view; only a
// longer message can, and that is marked.
TEST(ParseMessage, CapacitiesHoldALargestMessage) {
  struct row {
    const char* what;
    bool records;
    std::size_t count;
    std::uint16_t read;
    bool over;
  };
  // With 9000 bytes, (9000 - 12) / 5 gives 1797 questions and (9000 - 12) / 11 gives 817 records,
  // and these rows require the view's capacities to equal those numbers. Raising kMaxDatagram
  // therefore means raising both capacities. Ten entries more make messages of 9047 and 9109
  // bytes.
  const row rows[] = {
      {"questions in 9000 bytes", false, (kMaxDatagram - 12) / 5, kMaxViewQuestions, false},
      {"records in 9000 bytes", true, (kMaxDatagram - 12) / 11, kMaxViewRecords, false},
      {"questions in a longer message", false, kMaxViewQuestions + 10, kMaxViewQuestions, true},
      {"records in a longer message", true, kMaxViewRecords + 10, kMaxViewRecords, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::uint8_t> msg = hex("00 00 00 00 00 00 00 00 00 00 00 00");
    // QDCOUNT stands at bytes 4 and 5 and ANCOUNT at 6 and 7, high byte first: 1797 is written as
    // 07 05.
    msg[r.records ? 6 : 4] = static_cast<std::uint8_t>(r.count >> 8);
    msg[r.records ? 7 : 5] = static_cast<std::uint8_t>(r.count);
    const auto entry = r.records ? hex("00 00 01 00 01 00 00 00 00 00 00") : hex("00 00 01 00 01");
    for (std::size_t i = 0; i < r.count; ++i) msg.insert(msg.end(), entry.begin(), entry.end());
    EXPECT_EQ(msg.size() <= kMaxDatagram, !r.over);
    static message_view v;
    ASSERT_TRUE(parse_message(msg.data(), msg.size(), &v));
    EXPECT_EQ(r.records ? v.record_count : v.question_count, r.read);
    EXPECT_EQ(v.over_capacity, r.over);
    // A full view stops the reading in the section being read, just as a broken entry would, so
    // over_capacity is what tells the two cases apart.
    EXPECT_EQ(v.stopped, r.over ? (r.records ? wire_section::answer : wire_section::question) : wire_section::none);
  }
}

}  // namespace
