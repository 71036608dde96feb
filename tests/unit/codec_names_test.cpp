// SPDX-License-Identifier: MIT
// Names in label form: writing (no compression, labels cut to 63) and reading
// (pointers, jump limit, bounds, the 511-character output). Expected bytes are
// hand-written fixtures.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "records/records.h"
#include "wire/codec.h"
#include "wire.h"

using namespace qmdns;
using bytes = std::vector<std::uint8_t>;

namespace {

// Encodes into a fresh buffer and trims it to the writer's size, so a comparison checks the length
// as well as the bytes. The check is an EXPECT because the fatal ASSERT macros cannot be used in a
// function that returns a value.
bytes write_name(const char* name, std::uint64_t capacity = 512) {
  std::vector<std::uint8_t> buf(capacity);
  wire_writer w(buf);
  w.text_name(name);
  EXPECT_TRUE(w.ok()) << name;
  buf.resize(w.size());
  return buf;
}

// Each byte is followed by a space, so more hex can be appended directly: repeat_hex("61", 2)
// gives "61 61 ".
std::string repeat_hex(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) (s += byte) += ' ';
  return s;
}

}  // namespace

TEST(WriteName, EncodesLabelsIgnoringEmptyOnes) {
  struct row {
    const char* name;
    const char* hex;
  };
  const row rows[] = {
      {"", "00"},
      {".", "00"},
      {"a.b", "01 61 01 62 00"},
      {".a.b", "01 61 01 62 00"},
      {"a..b", "01 61 01 62 00"},
      {"a.b.", "01 61 01 62 00"},
      {"..", "00"},
      {"a\\.b", "02 61 5c 01 62 00"},  // a backslash is an ordinary byte, not an escape
      {"_services._dns-sd._udp.local",
       "09 5f 73 65 72 76 69 63 65 73 07 5f 64 6e 73 2d 73 64 04 5f 75 64 70 05 6c 6f 63 61 6c 00"},
      {"Printer Two.local", "0b 50 72 69 6e 74 65 72 20 54 77 6f 05 6c 6f 63 61 6c 00"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(write_name(r.name), qtest::hex(r.hex)) << '"' << r.name << '"';
  }
  // A null name encodes like an empty one, as the root byte alone.
  EXPECT_EQ(write_name(nullptr), qtest::hex("00"));
}

TEST(WriteName, CutsLongLabelsTo63AndKeepsTheNextLabel) {
  const std::string l63(63, 'a');
  EXPECT_EQ(write_name(l63.c_str()), qtest::hex("3f " + repeat_hex("61", 63) + "00"));

  // The seven letters beyond 63 are dropped. They must not spill into a label of their own, so "01
  // 62" follows the 63rd x at once.
  const std::string l70 = std::string(70, 'x') + ".b";
  EXPECT_EQ(write_name(l70.c_str()), qtest::hex("3f " + repeat_hex("78", 63) + "01 62 00"));
}

TEST(WriteName, ExactCapacitySucceedsAndOneByteLessFails) {
  // "a.b" takes 5 bytes; written from offset 3.
  for (std::uint64_t capacity = 3; capacity <= 9; ++capacity) {
    std::uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    // The writer is told of only capacity bytes of the 16, so the 0xEE bytes behind them reveal a
    // write past the end. Starting at 3, the five bytes end at 8: capacities 3 to 7 fail, 8 and 9
    // succeed.
    wire_writer w({buf, capacity}, 3);
    w.text_name("a.b");
    const int ok = w.ok() ? 1 : 0;
    const std::uint64_t cursor = w.size();
    EXPECT_EQ(ok, capacity >= 8 ? 1 : 0) << capacity;
    if (ok) {
      EXPECT_EQ(cursor, 8u);
    }
    EXPECT_LE(cursor, capacity);
    for (std::size_t i = capacity; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " cap " << capacity;
  }
  // A cursor already past the capacity writes nothing.
  std::uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The array holds four bytes but the cursor starts at 6. Even the single root byte must be
  // refused, and the cursor must stay at 6; a check that subtracts the cursor from the capacity
  // would wrap here.
  wire_writer w(buf, 6);
  w.text_name("");
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), 6u);
}

namespace {

struct read_result {
  int ok;
  std::string name;
  std::uint64_t offset;
};

// Takes the offset by value, lets the decoder move its own copy and returns it, so a test can
// compare the positions before and after. The buffer is filled with 'Z' first so that a missing
// terminator does not pass unnoticed. On failure the name is left empty and the buffer is not
// read.
read_result read_name(const bytes& msg, std::uint64_t offset) {
  char out[kNameText];
  std::memset(out, 'Z', sizeof out);
  const int ok = dns_read_name(msg.data(), msg.size(), &offset, out);
  return {ok, ok ? std::string(out) : std::string(), offset};
}

}  // namespace

TEST(ReadName, ValidNames) {
  struct row {
    const char* what;
    const char* hex;
    std::uint64_t at;
    const char* name;
    std::uint64_t offset;
  };
  // A pointer is two bytes with the top two bits set, and the low 14 bits give the target. The
  // resulting offset is just past the first pointer, not where the pointed-to name ended: in
  // "label then pointer" it is 3 + 2 + 2 = 7. Running into the end of the message between labels
  // counts as the end of the name.
  const row rows[] = {
      {"root only", "00", 0, "", 1},
      {"two labels", "01 61 01 62 00", 0, "a.b", 5},
      {"pointer only, offset past the pointer", "01 61 00 c0 00", 3, "a", 5},
      {"label then pointer", "01 62 00 01 61 c0 00", 3, "a.b", 7},
      {"forward pointer", "c0 04 ff ff 01 71 00", 0, "q", 2},
      {"no root at the end of the message", "01 61 01 62", 0, "a.b", 4},
      {"no root after a pointer", "c0 02 01 61 01 62", 0, "a.b", 2},
      {"offset at the end", "00", 1, "", 1},
      {"offset past the end", "00", 7, "", 7},
      // Pointers at 3, 5, ... 21 each point two bytes back; 21 -> 19 -> ... -> 3 -> 0 is 10 jumps.
      {"ten pointers", "01 61 00 c0 00 c0 03 c0 05 c0 07 c0 09 c0 0b c0 0d c0 0f c0 11 c0 13 c0 15", 21, "a", 23},
      {"label bytes as they are", "03 41 2e 5c 00", 0, "A.\\", 5},
  };
  for (const row& r : rows) {
    const read_result got = read_name(qtest::hex(r.hex), r.at);
    EXPECT_EQ(got.ok, 1) << r.what;
    EXPECT_EQ(got.name, r.name) << r.what;
    EXPECT_EQ(got.offset, r.offset) << r.what;
  }
}

TEST(ReadName, MalformedNamesFailWithOffsetUnchanged) {
  struct row {
    const char* what;
    // A std::string rather than a char pointer, because some rows are built from repeat_hex
    // temporaries that are gone once the table is made.
    std::string hex;
    std::uint64_t at;
  };
  // The row with 64 bytes after 0x40 shows that the length byte itself is refused, not just a
  // label that runs out of bytes. The eleven-pointer row uses the same bytes as the ten-pointer
  // row above but starts at 23, one jump further away. A pointer to the end of the message fails,
  // although starting a read there succeeds.
  const row rows[] = {
      {"pointer to itself", "c0 00", 0},
      {"length byte 0x40 with 64 bytes after it", "40 " + repeat_hex("61", 64) + "00", 0},
      {"eleven pointers", "01 61 00 c0 00 c0 03 c0 05 c0 07 c0 09 c0 0b c0 0d c0 0f c0 11 c0 13 c0 15", 23},
      {"two pointers in a loop", "c0 02 c0 00", 0},
      {"length byte 0x40", "40 61 00", 0},
      {"length byte 0xbf", "01 61 bf 00", 0},
      {"label past the end", "05 61 62", 0},
      {"label past the end after a pointer", "c0 02 09 61", 0},
      {"pointer cut after its first byte", "01 61 00 c0", 3},
      {"pointer target at the end", "c0 02", 0},
      {"pointer target past the end", "01 61 c3 ff", 2},
  };
  for (const row& r : rows) {
    const read_result got = read_name(qtest::hex(r.hex), r.at);
    EXPECT_EQ(got.ok, 0) << r.what;
    EXPECT_EQ(got.offset, r.at) << r.what;
  }
}

TEST(ReadName, LongNamesAreCutAt511CharactersButReadToTheEnd) {
  struct row {
    const char* what;
    std::vector<int> labels;  // label lengths
  };
  // Nine labels of 63 make 9 * 63 + 8 = 575 characters, which must be cut. Eight make 8 * 63 + 7 =
  // 511, which just fit.
  const row rows[] = {
      {"nine labels of 63", {63, 63, 63, 63, 63, 63, 63, 63, 63}},
      // 7 * 63 + 7 dots + 62 = 510 characters, so the limit falls on the dot that follows.
      {"limit right after a label", {63, 63, 63, 63, 63, 63, 63, 62, 5}},
      {"exactly 511", {63, 63, 63, 63, 63, 63, 63, 63}},
  };
  for (const row& r : rows) {
    bytes msg = {0xAA};  // a byte before the name, so the offset is not 0
    std::string dotted;
    // A different letter for each label, so a skipped or repeated label changes the text.
    char fill = 'a';
    for (int n : r.labels) {
      if (!dotted.empty()) dotted += '.';
      msg.push_back(static_cast<std::uint8_t>(n));
      for (int i = 0; i < n; ++i) {
        msg.push_back(static_cast<std::uint8_t>(fill));
        dotted += fill;
      }
      ++fill;
    }
    msg.push_back(0);
    const read_result got = read_name(msg, 1);
    EXPECT_EQ(got.ok, 1) << r.what;
    EXPECT_EQ(got.name, dotted.substr(0, 511)) << r.what;
    // The offset must reach the byte after the root even when the text filled up earlier;
    // otherwise a caller would go on parsing in the middle of the name.
    EXPECT_EQ(got.offset, msg.size()) << r.what;
    // Picks the second row only. All rows have at least eight labels, so index 7 exists.
    if (r.labels[7] == 62) {
      EXPECT_EQ(got.name.back(), '.');
    }
  }
}

TEST(ReadName, LongNameThroughPointersStillEndsAtThePointer) {
  // Nine 63-byte labels at 0, then a name at 577 made of one label and a pointer to 0.
  bytes msg;
  for (int l = 0; l < 9; ++l) {
    msg.push_back(63);
    msg.insert(msg.end(), 63, static_cast<std::uint8_t>('a' + l));
  }
  msg.push_back(0);
  const std::uint64_t at = msg.size();
  const bytes tail = qtest::hex("01 7a c0 00 ff");
  msg.insert(msg.end(), tail.begin(), tail.end());
  const read_result got = read_name(msg, at);
  ASSERT_EQ(got.ok, 1);
  EXPECT_EQ(got.name.size(), 511u);
  EXPECT_EQ(got.name.substr(0, 4), "z.aa");
  // One label (2 bytes) and the pointer (2 bytes) are consumed; the trailing ff is not part of the
  // name.
  EXPECT_EQ(got.offset, at + 4);
}

TEST(ReadName, HostileBytesNeverReadOutsideTheMessage) {
  // Runs under the sanitizer build too: every random message is copied into a
  // buffer of exactly its size, so any read past it is caught.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t len = 1 + rng() % 40;
    std::vector<std::uint8_t> msg(len);
    for (auto& b : msg) {
      const unsigned pick = rng() % 4;
      // A quarter of the bytes start a pointer, a quarter are small lengths from 0 to 7 and the
      // rest are arbitrary. Uniform bytes would seldom form chains of labels and pointers. 0xC1
      // points to 256 or beyond, outside these messages of at most 40 bytes.
      b = pick == 0 ? static_cast<std::uint8_t>(0xC0 | (rng() % 2)) : static_cast<std::uint8_t>(rng() % (pick == 1 ? 8 : 256));
    }
    // Ranges from 0 to len + 1, so reads that start at the end and past it are covered too.
    std::uint64_t offset = rng() % (len + 2);
    const std::uint64_t before = offset;
    char out[kNameText];
    const int ok = dns_read_name(msg.data(), msg.size(), &offset, out);
    if (ok) {
      EXPECT_LT(std::strlen(out), kNameText);
      // Success must move the offset forward, or a caller looping over names could stand still.
      // The exception is a start at or past the end, where there is nothing to consume.
      EXPECT_TRUE(offset > before || (before >= len && offset == before));
      EXPECT_LE(offset, std::max<std::uint64_t>(len, before));
    } else {
      EXPECT_EQ(offset, before);
    }
  }
}

TEST(DerivedNames, TypeAndInstanceNames) {
  service_entry s{};
  copy_text(s.type, "_http._tcp");
  copy_text(s.name, "Printer Two");
  char out[kNameText];
  service_full_type(s, out);
  EXPECT_STREQ(out, "_http._tcp.local");
  service_full_instance(s, out);
  EXPECT_STREQ(out, "Printer Two._http._tcp.local");

  // Both parts at their 63-character limit: 63 + 1 + 63 + 6 = 133 characters.
  copy_text(s.type, std::string(70, 't').c_str());
  copy_text(s.name, std::string(70, 'n').c_str());
  service_full_type(s, out);
  EXPECT_EQ(std::string(out), std::string(63, 't') + ".local");
  service_full_instance(s, out);
  EXPECT_EQ(std::string(out), std::string(63, 'n') + "." + std::string(63, 't') + ".local");
}
