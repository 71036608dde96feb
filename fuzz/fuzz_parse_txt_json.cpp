// SPDX-License-Identifier: MIT
// parse_txt_json on arbitrary text: whatever comes in, the result is
// well-formed TXT RDATA (RFC 6763, section 6) of 1 to 1023 bytes, written
// nowhere past those bytes: either the single empty string, or strings of a
// non-empty key, alone or followed by "=" and a value of any bytes, that end
// exactly at the length.
//
// Input: the text (read up to its first zero byte, as the C interface does).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wire/codec.h"

namespace {

constexpr std::uint8_t kUnwritten = 0xA5;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "parse_txt_json: %s\n", what);
  std::abort();
}

void check_string(const std::uint8_t* s, std::size_t n) {
  if (s[0] == '=') fail("a string without a key");
  const void* eq = std::memchr(s, '=', n);
  const std::size_t key = eq == nullptr ? n : static_cast<std::size_t>(static_cast<const std::uint8_t*>(eq) - s);
  if (std::memchr(s, '\0', key) != nullptr) fail("a zero byte inside a key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    // An absent text takes the same fallback as an empty one.
    std::uint8_t out[qmdns::kTxtBytes];
    std::uint64_t len = 0;
    qmdns::parse_txt_json(nullptr, out, &len);
    if (len != 1 || out[0] != 0) fail("an absent text does not give the empty string");
  }
  // The text in an allocation of its own with its terminator, so that a read
  // past the terminator is caught.
  std::unique_ptr<char[]> text(new char[size + 1]);
  if (size > 0) std::memcpy(text.get(), data, size);
  text[size] = '\0';

  std::uint8_t out[qmdns::kTxtBytes];
  std::memset(out, kUnwritten, sizeof out);
  std::uint64_t len = 0;
  qmdns::parse_txt_json(text.get(), out, &len);

  if (len < 1 || len > qmdns::kMaxTxtLen) fail("length outside 1..1023");
  if (out[qmdns::kMaxTxtLen] != kUnwritten) fail("byte 1023 of the output area was written");
  if (len == 1) {
    if (out[0] != 0) fail("a one-byte result that is not the empty string");
    return 0;
  }
  std::uint64_t at = 0;
  while (at < len) {
    const std::uint64_t n = out[at];
    if (n == 0) fail("an empty string beside others");
    if (at + 1 + n > len) fail("a string runs past the length");
    check_string(out + at + 1, n);
    at += 1 + n;
  }

  return 0;
}
