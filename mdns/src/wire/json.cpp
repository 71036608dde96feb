// SPDX-License-Identifier: MIT
#include "wire/json.h"

#include <cstdint>
#include <cstring>

namespace qmdns {

void json_out::put(char c) {
  if (overflow_) return;
  // One byte stays back for the terminator: with cap_ 4, three characters fit and the fourth sets
  // overflow_, leaving the first three terminated.
  if (len_ + 1 >= cap_) {
    overflow_ = true;
    return;
  }
  buf_[len_++] = c;
  buf_[len_] = '\0';
}

void json_out::raw(const char* text) { raw(text, std::strlen(text)); }

void json_out::rewind(std::size_t n) {
  // A length beyond the text is ignored, and overflow_ then keeps its value.
  if (n > len_) return;
  len_ = n;
  overflow_ = false;
  if (cap_ > 0) buf_[len_] = '\0';
}

namespace {

// Length of the run at s that JSON takes as it stands: no control
// character, quote, backslash or byte of a multi-byte sequence (those are
// checked one by one). Eight bytes at a time where the byte order allows.
std::size_t plain_run(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // The byte loop after this one finishes the last few bytes, and does all the work on other byte
  // orders, so both must stop at the same bytes.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    // Copied because s + i need not be aligned for an eight-byte read.
    std::memcpy(&x, s + i, 8);
    const std::uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
    // Each term marks its lowest matching byte exactly (a borrow can only
    // mark bytes above a true match), so the lowest mark is the first stop.
    const std::uint64_t marks = (x & highs) | ((x - ones * 0x20) & ~x & highs) |
                                ((quote - ones) & ~quote & highs) | ((backslash - ones) & ~backslash & highs);
    // A mark is bit 7 of its byte, and the lowest byte comes first in the text. With a quote at
    // index 2 the mark is bit 23, and 23 / 8 gives a run of 2.
    if (marks != 0) return i + static_cast<std::size_t>(__builtin_ctzll(marks) / 8);
  }
#endif
  while (i < n && s[i] >= 0x20 && s[i] < 0x80 && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

}  // namespace

void json_out::str(const char* text) {
  const char* t = text ? text : "";
  str(t, std::strlen(t));
}

void json_out::str(const char* text, std::size_t n) {
  static const char hex[] = "0123456789abcdef";
  put('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
  if (text == nullptr) n = 0;
  std::size_t i = 0;
  // Each pass consumes at least one byte, so the loop ends; after an overflow nothing more could
  // be stored, so it ends early.
  while (i < n && !overflow_) {
    const std::size_t run = plain_run(s + i, n - i);
    if (run > 0) {
      raw(reinterpret_cast<const char*>(s + i), run);
      i += run;
      continue;
    }
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      put('\\');
      put(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      put('\\');
      switch (c) {
        case '\b': put('b'); break;
        case '\f': put('f'); break;
        case '\n': put('n'); break;
        case '\r': put('r'); break;
        case '\t': put('t'); break;
        default:
          // The remaining control characters take the six-character form: 0x1F gives the digits 0,
          // 0, 1 and f.
          put('u'); put('0'); put('0'); put(hex[c >> 4]); put(hex[c & 15]);
      }
      ++i;
    } else {
      std::size_t k = utf8_sequence(s + i, n - i);
      if (k == 0) {
        raw("\xEF\xBF\xBD", 3);  // U+FFFD for a byte that is not UTF-8
        ++i;
      } else {
        raw(reinterpret_cast<const char*>(s + i), k);
        i += k;
      }
    }
  }
  put('"');
}

// Digits written two at a time from the end of a small buffer: the reports
// write many numbers, and a formatted print costs several times as much.
void json_out::unum(unsigned long long v) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // Twenty digits are enough for the largest 64-bit value, 18446744073709551615. No terminator is
  // stored, since raw() is given the length.
  char tmp[20];
  char* p = tmp + sizeof tmp;
  // For 12345 this writes 45, then 23, and leaves v at 1 for the single-digit branch below. A v of
  // 0 goes straight to that branch and gives one 0.
  while (v >= 100) {
    const unsigned k = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    *--p = pairs[k + 1];
    *--p = pairs[k];
  }
  if (v >= 10) {
    const unsigned k = static_cast<unsigned>(v) * 2;
    *--p = pairs[k + 1];
    *--p = pairs[k];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  raw(p, static_cast<std::size_t>(tmp + sizeof tmp - p));
}

void json_out::num(long long v) {
  if (v >= 0) {
    unum(static_cast<unsigned long long>(v));
    return;
  }
  put('-');
  // Negated as unsigned, where wrapping is defined: -5 converts to 2^64 - 5, and 0 minus that is
  // 5.
  unum(0ull - static_cast<unsigned long long>(v));  // LLONG_MIN too
}

// The lead byte gives the length and the top bits, and each continuation byte adds six more: E2 82
// AC builds 0x2, 0x82, then 0x20AC, and returns 3.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
  if (n == 0) return 0;
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned min_cp;
  unsigned cp;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min_cp = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min_cp = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min_cp = 0x10000; }
  else return 0;
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // min_cp rejects a character spelled with more bytes than it needs, such as C0 80 for 0.
  // Surrogates and values above 0x10FFFF are no characters either.
  if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

// A strict recursive-descent reader; depth is bounded so hostile nesting cannot
// exhaust the stack.
struct json_reader {
  const unsigned char* p;
  const unsigned char* end;
  int depth = 0;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  // Looks only at the word itself; in truex the x is left for the caller, which finds no comma or
  // closing bracket there and fails.
  bool lit(const char* word) {
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
  }
  bool hex4() {
    for (int i = 0; i < 4; ++i, ++p) {
      if (p >= end) return false;
      unsigned char c = *p;
      bool is_hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!is_hex) return false;
    }
    return true;
  }
  bool string() {
    if (p >= end || *p != '"') return false;
    ++p;
    while (p < end) {
      unsigned char c = *p;
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p;
        if (p >= end) return false;
        unsigned char e = *p;
        if (e == 'u') {
          ++p;
          if (!hex4()) return false;
          // hex4() has already moved p past the four digits.
          continue;
        }
        // strchr also matches the terminator of its list, so a zero byte needs its own test.
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return false;
        ++p;
        continue;
      }
      std::size_t k = utf8_sequence(p, static_cast<std::size_t>(end - p));
      if (k == 0) return false;
      p += k;
    }
    return false;
  }
  bool digits() {
    const unsigned char* start = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p > start;
  }
  bool number() {
    if (p < end && *p == '-') ++p;
    // A leading zero stands alone: in 01 the reader stops before the 1, which the enclosing array
    // or object then rejects.
    if (p < end && *p == '0') {
      ++p;
    } else if (!digits()) {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
    }
    return true;
  }
  // Skips the white space before a value but not after it; the callers do that before they look
  // for a comma or a bracket.
  bool value() {
    ws();
    if (p >= end) return false;
    switch (*p) {
      case '{': return object();
      case '[': return array();
      case '"': return string();
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      default: return number();
    }
  }
  bool array() {
    // Arrays and objects share the count, and the outermost object is level 1, so level 32 passes
    // and level 33 fails.
    if (++depth > 32) return false;
    ++p;
    ws();
    if (p < end && *p == ']') {
      ++p;
      --depth;
      return true;
    }
    for (;;) {
      // After a comma a value must follow: in [1,] value() meets the bracket, falls to number()
      // and fails.
      if (!value()) return false;
      ws();
      if (p >= end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != ']') return false;
      ++p;
      --depth;
      return true;
    }
  }
  bool object() {
    if (++depth > 32) return false;
    ++p;
    ws();
    if (p < end && *p == '}') {
      ++p;
      --depth;
      return true;
    }
    for (;;) {
      ws();
      // string() insists on a quote, so a comma before the closing brace fails here. Keys are not
      // compared, so repeated ones pass.
      if (!string()) return false;
      ws();
      if (p >= end || *p != ':') return false;
      ++p;
      if (!value()) return false;
      ws();
      if (p >= end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != '}') return false;
      ++p;
      --depth;
      return true;
    }
  }
};

}  // namespace

bool json_is_object(const char* text) {
  if (text == nullptr) return false;
  json_reader r{reinterpret_cast<const unsigned char*>(text),
                reinterpret_cast<const unsigned char*>(text) + std::strlen(text)};
  r.ws();
  // object() steps over its first byte without looking at it, so the brace has to be checked here.
  if (r.p >= r.end || *r.p != '{') return false;
  if (!r.object()) return false;
  r.ws();
  // Anything left after the object, such as a second one, makes the text invalid.
  return r.p == r.end;
}

}  // namespace qmdns
