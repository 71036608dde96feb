// SPDX-License-Identifier: MIT
// The one message writer: its bounds and sticky error, the mark it goes back
// to, and the name compression a message may ask for, checked against
// hand-written bytes and the test decoder.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "wire/codec.h"
#include "wire.h"

using namespace qmdns;
using bytes = std::vector<std::uint8_t>;
using qtest::hex;

namespace {

constexpr std::uint8_t kCanary = 0xEE;

wire_name name_of(const char* text) {
  wire_name n;
  dns_encode_name(text, &n);
  return n;
}

// Every pointer in a message of names alone from offset 12 on (padding
// zeros read as roots).
std::vector<std::size_t> pointers_in(const bytes& msg) {
  std::vector<std::size_t> targets;
  for (std::size_t p = kHeaderSize; p < msg.size();) {
    const std::uint8_t b = msg[p];
    if ((b & 0xC0) == 0xC0) {
      targets.push_back(static_cast<std::size_t>(b & 0x3F) << 8 | msg[p + 1]);
      p += 2;
    } else {
      p += 1u + b;
    }
  }
  return targets;
}

}  // namespace

// A buffer of 16 bytes with canaries behind it: whatever the writes, nothing
// lands past the buffer, and a write that does not fit leaves the writer
// failed where that write began, with every later write doing nothing.
TEST(Writer, BoundsAndStickyError) {
  const wire_name ab = name_of("a.b");  // 5 bytes
  struct row {
    const char* what;
    std::size_t start;
    std::function<void(wire_writer&)> write;
    bool ok;
    std::size_t size;  // where the writer stands after the writes
  };
  const std::uint8_t twelve[12] = {};
  const row rows[] = {
      {"exactly full", 0, [&](wire_writer& w) { w.bytes(twelve); w.u32(0x01020304); }, true, 16},
      {"exactly full from an offset", 8, [](wire_writer& w) { w.u32(1); w.u16(2); w.u8(3); w.u8(4); }, true, 16},
      {"one byte over", 13, [](wire_writer& w) { w.u32(0x01020304); }, false, 13},
      {"one byte over by a run of bytes", 0, [](wire_writer& w) {
         const std::uint8_t seventeen[17] = {};
         w.bytes(seventeen);
       }, false, 0},
      {"a name that just fits", 11, [&](wire_writer& w) { w.name(ab); }, true, 16},
      {"a name that does not fit", 12, [&](wire_writer& w) { w.name(ab); }, false, 12},
      {"a dotted name that does not fit: its labels, not its root", 12, [](wire_writer& w) { w.text_name("a.b"); },
       false, 16},
      {"a name never encoded", 0, [](wire_writer& w) { w.name(wire_name{}); }, false, 0},
      {"writes after a failure do nothing", 14, [&](wire_writer& w) {
         w.u32(1);
         w.u8(1);
         w.u16(2);
         w.name(ab);
         w.text_name("");
         w.label(std::string_view("x"));
       }, false, 14},
      {"a start past the end", 17, [](wire_writer& w) { w.u8(1); }, false, 17},
      {"an empty label", 0, [](wire_writer& w) { w.label(std::string_view()); }, false, 0},
      {"a label over 63 bytes", 0, [](wire_writer& w) { w.label(std::string(64, 'x')); }, false, 0},
      {"set_u16 on bytes written", 0, [](wire_writer& w) { w.u32(0); w.set_u16(2, 7); }, true, 4},
      {"set_u16 past what is written", 0, [](wire_writer& w) { w.u16(0); w.set_u16(1, 7); }, false, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::uint8_t buf[24];
    std::memset(buf, kCanary, sizeof buf);
    wire_writer w({buf, 16}, r.start);
    r.write(w);
    EXPECT_EQ(w.ok(), r.ok);
    EXPECT_EQ(w.size(), r.size);
    for (std::size_t i = 16; i < sizeof buf; ++i) EXPECT_EQ(buf[i], kCanary) << "byte " << i;
    if (r.ok) continue;
    w.u8(0x55);  // after a failure, no write lands anywhere
    EXPECT_EQ(w.size(), r.size);
    for (std::size_t i = 0; i < sizeof buf; ++i) EXPECT_NE(buf[i], 0x55) << "byte " << i;
  }
}

TEST(Writer, FieldsAreBigEndian) {
  std::uint8_t buf[32];
  wire_writer w(buf);
  w.header(0x1234, 0x8400);
  w.u8(0xAB);
  w.u16(0x0102);
  w.u32(0x03040506);
  w.u48(0x0708090A0B0Cu);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(bytes(buf, buf + w.size()),
            hex("12 34 84 00 00 00 00 00 00 00 00 00 ab 01 02 03 04 05 06 07 08 09 0a 0b 0c"));
}

// A mark taken back undoes what was written since, and the failure with it;
// a failure from before the mark stays.
TEST(Writer, RewindTakesBackAFailureAfterTheMarkOnly) {
  std::uint8_t buf[8];
  wire_writer w(buf);
  w.u32(1);
  const wire_writer::mark m = w.here();
  w.u32(2);
  w.u8(3);  // one byte over
  ASSERT_FALSE(w.ok());
  w.rewind(m);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.size(), 4u);
  w.u32(4);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.size(), 8u);

  wire_writer failed(std::span<std::uint8_t>(buf, 2));
  failed.u32(1);
  const wire_writer::mark late = failed.here();
  failed.rewind(late);
  EXPECT_FALSE(failed.ok());
}

// Compression is asked for per message: without it every name goes whole.
TEST(Writer, NamesGoWholeUnlessCompressionIsAskedFor) {
  std::uint8_t buf[64];
  wire_writer w(buf);
  w.header(0, 0);
  w.name(name_of("_http._tcp.local"));
  w.name(name_of("_http._tcp.local"));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.size(), kHeaderSize + 2 * 18u);
}

// Each name against those before it, in a message whose first name stands at
// offset 12 ("_http" 12, "_tcp" 18, "local" 23).
TEST(Writer, CompressesAgainstNamesAlreadyInTheMessage) {
  struct row {
    const char* what;
    const char* name;
    const char* hex;
  };
  const row rows[] = {
      {"the first name, whole", "_http._tcp.local", "05 5f 68 74 74 70 04 5f 74 63 70 05 6c 6f 63 61 6c 00"},
      {"a label, then the name before", "Printer._http._tcp.local", "07 50 72 69 6e 74 65 72 c0 0c"},
      {"a name already there: a pointer alone", "_http._tcp.local", "c0 0c"},
      {"letters in either case", "_HTTP._Tcp.LOCAL", "c0 0c"},
      {"the longest suffix there", "host.LOCAL", "04 68 6f 73 74 c0 17"},
      {"a suffix that begins inside a compressed name", "x.printer._HTTP._tcp.local", "01 78 c0 22"},
      {"a label that differs in its last letter", "_httq._tcp.local", "05 5f 68 74 74 71 c0 12"},
      {"nothing in common", "example", "07 65 78 61 6d 70 6c 65 00"},
  };
  std::uint8_t buf[512];
  name_table table;
  wire_writer w(buf);
  w.compress(table);
  w.header(0, 0);
  std::vector<std::string> names;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t at = w.size();
    w.name(name_of(r.name));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(bytes(buf + at, buf + w.size()), hex(r.hex));
    w.u16(1);  // type and class, so that the message reads as questions
    w.u16(1);
    names.push_back(r.name);
  }
  w.set_u16(kQdcountOffset, static_cast<std::uint16_t>(names.size()));
  const qtest::message m = qtest::decode(buf, w.size());
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.questions.size(), names.size());
  // A pointer brings the spelling of the name it points at: the same name.
  const auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(lower(m.questions[i].name), lower(names[i]));
}

// A pointer holds 14 bits: a label written from 0x4000 on is never pointed
// at, so no pointer leads past 0x3FFF, while the names before still are.
TEST(Writer, NoPointerLeadsPast0x3FFF) {
  std::vector<std::uint8_t> buf(0x4100, 0);
  name_table table;
  wire_writer w(buf);
  w.compress(table);
  w.header(0, 0);
  w.name(name_of("early.local"));  // "early" at 12, "local" at 18
  w.bytes(std::vector<std::uint8_t>(0x3FFD - w.size(), 0));
  w.name(name_of("ab.zone"));  // "ab" at 0x3FFD, "zone" at 0x4000
  const std::size_t late = w.size();
  w.name(name_of("late.example"));  // wholly past 0x3FFF
  w.name(name_of("late.example"));
  w.name(name_of("zone"));
  w.name(name_of("ab.zone"));
  w.name(name_of("y.local"));
  w.name(name_of("early.local"));
  ASSERT_TRUE(w.ok());
  const bytes tail(buf.begin() + static_cast<std::ptrdiff_t>(late), buf.begin() + static_cast<std::ptrdiff_t>(w.size()));
  EXPECT_EQ(tail, hex("04 6c 61 74 65 07 65 78 61 6d 70 6c 65 00"  // late.example
                      "04 6c 61 74 65 07 65 78 61 6d 70 6c 65 00"  // again, whole
                      "04 7a 6f 6e 65 00"                           // zone, whole
                      "ff fd"                                       // ab.zone: at 0x3FFD
                      "01 79 c0 12"                                 // y.local: "local" of early.local
                      "c0 0c"));                                    // early.local
  for (std::size_t target : pointers_in(bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(w.size()))))
    EXPECT_LE(target, 0x3FFFu);
}

// A name taken back by a rewind is no longer pointed at.
TEST(Writer, ARewindForgetsTheNamesItTookBack) {
  std::uint8_t buf[128];
  name_table table;
  wire_writer w(buf);
  w.compress(table);
  w.header(0, 0);
  const wire_writer::mark m = w.here();
  w.name(name_of("gone.local"));
  w.rewind(m);
  w.name(name_of("kept.example"));
  const std::size_t at = w.size();
  w.name(name_of("gone.local"));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(bytes(buf + at, buf + w.size()), hex("04 67 6f 6e 65 05 6c 6f 63 61 6c 00"));
}
