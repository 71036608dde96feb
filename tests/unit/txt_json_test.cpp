// SPDX-License-Identifier: MIT
// TXT RDATA from JSON text: a table of inputs and the exact bytes they give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "wire/codec.h"
#include "wire.h"

using namespace qmdns;
using bytes = std::vector<std::uint8_t>;

namespace {

bytes parse(const char* json) {
  std::uint8_t out[kTxtBytes];
  std::memset(out, 0xEE, sizeof out);
  std::uint64_t len = 9999;
  parse_txt_json(json, out, &len);
  EXPECT_GE(len, 1u);
  EXPECT_LE(len, kMaxTxtLen);
  EXPECT_EQ(out[kMaxTxtLen], 0xEE) << "byte 1023 must never be written";
  return bytes(out, out + std::min<std::uint64_t>(len, kMaxTxtLen));
}

// One TXT string as the test expects it: length byte, then the text.
bytes str(const std::string& text) {
  bytes b(text.size() + 1);
  b[0] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), b.begin() + 1);
  return b;
}

bytes join(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const bytes kFallback = qtest::hex("00");

}  // namespace

TEST(TxtJson, ShortInputs) {
  struct row {
    const char* json;
    const char* hex;
  };
  const row rows[] = {
      // Nothing usable: one empty string.
      {"", "00"},
      {" \t\r\n\v\f", "00"},
      {"{}", "00"},
      {"{ , , }", "00"},
      {"{\"\":\"x\"}", "00"},
      {"[\"a\",\"b\"]", "00"},
      {"x{\"a\":\"b\"}", "00"},
      {"\"a\":\"b\"", "00"},
      // The example: name=printer, n=5, 17 bytes.
      {"{\"name\":\"printer\",\"n\":5}", "0c 6e 61 6d 65 3d 70 72 69 6e 74 65 72 03 6e 3d 35"},
      {" \n\t{ \"a\" : \"b\" }", "03 61 3d 62"},
      // Empty and missing values give key=.
      {"{\"a\":\"\"}", "02 61 3d"},
      {"{\"a\":", "02 61 3d"},
      {"{\"a\"", "02 61 3d"},
      {"{\"a\":}", "02 61 3d"},
      {"{\"a\":,\"b\":1}", "02 61 3d 03 62 3d 31"},
      // Members without commas, bare words, text after the closing brace ignored.
      {"{\"a\":1 \"b\":true\n\"c\":null}", "03 61 3d 31 01 62 06 63 3d 6e 75 6c 6c"},
      // A bare true is a boolean attribute: the key alone (RFC 6763, 6.4); the text "true" and false are values.
      {"{\"flag\":true,\"t\":\"true\",\"f\":false}", "04 66 6c 61 67 06 74 3d 74 72 75 65 07 66 3d 66 61 6c 73 65"},
      {"{\"flag\":trueish}", "0c 66 6c 61 67 3d 74 72 75 65 69 73 68"},
      // {"base64": ...} gives the bytes it encodes (padding optional); one that does not decode is dropped.
      {"{\"bin\":{\"base64\":\"AP8=\"}}", "06 62 69 6e 3d 00 ff"},
      {"{\"bin\": { \"base64\" : \"AP8\" } ,\"c\":1}", "06 62 69 6e 3d 00 ff 03 63 3d 31"},
      {"{\"e\":{\"base64\":\"\"}}", "02 65 3d"},
      {"{\"b\":{\"base64\":\"!!\"},\"c\":1}", "03 63 3d 31"},
      {"{\"b\":{\"base64\":\"AP8=\",\"x\":1},\"c\":1}", "03 63 3d 31"},
      {"{\"a\":-1.5e3} {\"b\":2}", "08 61 3d 2d 31 2e 35 65 33"},
      {"{\"a\":\"x y,}\"}", "07 61 3d 78 20 79 2c 7d"},
      // Whatever stands between the key and the colon is passed over.
      {"{\"a\" junk, \"} :\"v\"}", "03 61 3d 76"},
      // Another nested object is passed over through its closing brace.
      {"{\"a\":{\"b\":1},\"c\":2}", "03 63 3d 32"},
      {"{\"a\":[1,2],\"c\":3}", "04 61 3d 5b 31 03 63 3d 33"},
      // A backslash is not an escape: the quotation mark after it ends the value.
      {"{\"a\":\"x\\\"}", "04 61 3d 78 5c"},
      {"{\"a\":\"x\\\",\"b\":\"c\"}", "04 61 3d 78 5c 03 62 3d 63"},
      // A key holding "=" would read as another key (RFC 6763, 6.4): dropped.
      {"{\"=y\":\"v\",\"a=b\":\"c\",\"k\":1}", "03 6b 3d 31"},
      // Duplicate keys and letter case are kept as written.
      {"{\"K\":1,\"K\":2}", "03 4b 3d 31 03 4b 3d 32"},
  };
  for (const row& r : rows) EXPECT_EQ(parse(r.json), qtest::hex(r.hex)) << r.json;
  EXPECT_EQ(parse(nullptr), kFallback);
}

TEST(TxtJson, LengthLimits) {
  const std::string k127(127, 'k');
  const std::string v191(191, 'v');
  struct row {
    const char* what;
    std::string json;
    bytes expected;
  };
  const row rows[] = {
      {"127-character key kept", "{\"" + k127 + "\":\"x\"}", str(k127 + "=x")},
      {"128-character key cut to 127", "{\"" + k127 + "Q\":\"x\"}", str(k127 + "=x")},
      {"191-character value kept", "{\"a\":\"" + v191 + "\"}", str("a=" + v191)},
      {"192-character value cut to 191", "{\"a\":\"" + v191 + "W\"}", str("a=" + v191)},
      {"255-character entry stored", "{\"" + std::string(63, 'k') + "\":\"" + v191 + "\"}",
       str(std::string(63, 'k') + "=" + v191)},
      {"256-character entry dropped, the next member kept",
       "{\"" + std::string(64, 'k') + "\":\"" + v191 + "\",\"z\":1}", str("z=1")},
      {"only a 256-character entry: fallback", "{\"" + std::string(64, 'k') + "\":\"" + v191 + "\"}", kFallback},
      // The rest of an over-long value is skipped whole: neither its closing
      // quotation mark nor one inside a bare value starts a member.
      {"over-long quoted value, then a member", "{\"a\":\"" + v191 + "xyz\",\"w\":\"1\"}",
       join({str("a=" + v191), str("w=1")})},
      {"over-long bare value holding quotation marks", "{\"a\":" + v191 + "x\"q\":\"r\",\"w\":2}",
       join({str("a=" + v191), str("w=2")})},
  };
  for (const row& r : rows) EXPECT_EQ(parse(r.json.c_str()), r.expected) << r.what;
}

TEST(TxtJson, TotalStaysWithin1023) {
  // Four entries of 254 characters take 4 * 255 = 1020 bytes. "cc=1" (5 bytes)
  // would cross 1023 and is dropped; "b=" (3 bytes) still fits exactly.
  std::string json = "{";
  bytes expected;
  for (char c : {'p', 'q', 'r', 's'}) {
    const std::string key(62, c), value(191, c);
    json += "\"" + key + "\":\"" + value + "\",";
    const bytes e = str(key + "=" + value);
    expected.insert(expected.end(), e.begin(), e.end());
  }
  json += "\"cc\":1,\"b\":\"\",\"d\":\"\"}";
  const bytes b = str("b=");
  expected.insert(expected.end(), b.begin(), b.end());
  ASSERT_EQ(expected.size(), 1023u);
  EXPECT_EQ(parse(json.c_str()), expected);

  // Far too much text: never more than 1023 bytes, all whole strings.
  std::string many = "{";
  for (int i = 0; i < 400; ++i) many += "\"key" + std::to_string(i) + "\":\"value\",";
  many += "}";
  const bytes out = parse(many.c_str());
  std::size_t at = 0;
  while (at < out.size()) at += 1 + out[at];
  EXPECT_EQ(at, out.size());
  EXPECT_GT(out.size(), 1000u);
}
