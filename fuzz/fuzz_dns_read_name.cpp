// SPDX-License-Identifier: MIT
// dns_read_name on arbitrary bytes at arbitrary offsets, checked against a
// plain reading of RFC 1035 4.1.4 written here apart from the codec: the same
// verdict, the same name text and the same offset after the name.
//
// Input: the message. Its first two bytes (the ID of a real message) also
// choose the offset, so a captured packet is a seed as it stands and one
// mutation of its ID reads its names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wire/codec.h"

namespace {

struct reading {
  bool ok = false;
  std::uint64_t offset = 0;
  char text[512] = {};
};

// Label by label, pointers followed at most ten times, at most 511
// characters kept; a last label that ends the message needs no root byte.
reading reference(const std::uint8_t* msg, std::uint64_t len, std::uint64_t offset) {
  reading r;
  r.offset = offset;
  if (offset >= len) {
    r.ok = true;
    return r;
  }
  std::size_t stored = 0;
  auto keep = [&](char c) {
    if (stored < 511) r.text[stored++] = c;
  };
  std::uint64_t p = offset;
  std::uint64_t resume = 0;
  int jumps = 0;
  for (;;) {
    const unsigned b = msg[p];
    if (b == 0) {
      r.offset = jumps > 0 ? resume : p + 1;
      break;
    }
    if (b >= 0xC0) {
      if (p + 1 >= len) return reading{false, offset, {}};
      const std::uint64_t target = ((b & 0x3Fu) << 8) | msg[p + 1];
      if (jumps == 0) resume = p + 2;
      if (target >= len || ++jumps > 10) return reading{false, offset, {}};
      p = target;
      continue;
    }
    if (b >= 64) return reading{false, offset, {}};
    const std::uint64_t end = p + 1 + b;
    if (end > len) return reading{false, offset, {}};
    if (stored > 0) keep('.');
    for (std::uint64_t i = p + 1; i < end; ++i) keep(static_cast<char>(msg[i]));
    if (end == len) {
      r.offset = jumps > 0 ? resume : end;
      break;
    }
    p = end;
  }
  r.text[stored] = '\0';
  r.ok = true;
  return r;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dns_read_name: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t len = size;
  // A copy of its own, exactly as long as the message, so that a read past
  // its end is caught.
  std::unique_ptr<std::uint8_t[]> msg(new std::uint8_t[len > 0 ? len : 1]);
  if (len > 0) std::memcpy(msg.get(), data, len);
  const unsigned raw = len >= 2 ? (static_cast<unsigned>(data[0]) << 8) | data[1] : 0;
  // Mostly offsets inside the message or just past it; 0xFFFF stands for
  // offsets far beyond.
  const std::uint64_t start = raw == 0xFFFF ? UINT64_MAX - 1 : raw % (len + 2);

  std::uint64_t offset = start;
  char out[qmdns::kNameText];
  std::memset(out, 0x5A, sizeof out);
  const int rc = qmdns::dns_read_name(msg.get(), len, &offset, out);
  const reading want = reference(msg.get(), len, start);

  if (rc != 0 && rc != 1) fail("result is neither 0 nor 1");
  if ((rc == 1) != want.ok) fail("verdict differs from the reference");
  if (rc == 0) {
    if (offset != start) fail("offset moved on failure");
    return 0;
  }
  if (std::memchr(out, '\0', sizeof out) == nullptr) fail("name not terminated");
  if (std::strcmp(out, want.text) != 0) fail("name text differs from the reference");
  if (offset != want.offset) fail("offset after the name differs from the reference");
  if (start < len && (offset <= start || offset > len)) fail("offset outside the message");
  return 0;
}
