/*
 * Writes JSON into a fixed buffer and checks whether a text is one whole JSON object. On the
 * writing side, strings and numbers pass through put and raw, which share a length and a sticky
 * overflow flag: once a piece does not fit, later pieces are dropped too, so the buffer holds an
 * unbroken beginning of the output. On the checking side, json_is_object runs a reader that moves
 * one cursor forward, builds no values and gives up at the first error. Both sides use
 * utf8_sequence to judge bytes above ASCII.
 */
#include "json.h"

#include <cstdio>
#include <cstring>

namespace qmdns {

void json_out::put(char c) {
  if (overflow_) return;
  // One byte stays reserved for the terminator: with a cap_ of 8, the seventh character is the
  // last one accepted.
  if (len_ + 1 >= cap_) {
    overflow_ = true;
    return;
  }
  buf_[len_++] = c;
  buf_[len_] = '\0';
}

// All or nothing: a piece that does not fit whole leaves the buffer as it was, so a multi-byte
// character is never cut in half.
void json_out::raw(const char* text, std::size_t n) {
  if (overflow_) return;
  if (len_ + n + 1 > cap_) {
    overflow_ = true;
    return;
  }
  std::memcpy(buf_ + len_, text, n);
  len_ += n;
  buf_[len_] = '\0';
}

void json_out::raw(const char* text) { raw(text, std::strlen(text)); }

// Writes text as a quoted JSON string; null comes out as an empty one. An overflow can stop it
// between a backslash and the character it escapes, so overflowed output may not be valid JSON.
void json_out::str(const char* text) {
  static const char hex[] = "0123456789abcdef";
  put('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
  std::size_t n = std::strlen(reinterpret_cast<const char*>(s));
  std::size_t i = 0;
  while (i < n && !overflow_) {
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
          // The remaining control characters take the four-digit form; 0x1f gives 001f after the
          // u.
          put('u'); put('0'); put('0'); put(hex[c >> 4]); put(hex[c & 15]);
      }
      ++i;
    } else if (c < 0x80) {
      put(static_cast<char>(c));
      ++i;
    } else {
      std::size_t k = utf8_sequence(s + i, n - i);
      if (k == 0) {
        raw("\xEF\xBF\xBD", 3);  // U+FFFD for a byte that is not UTF-8
        // Moves on by one byte only, so a character cut off after two of its three bytes yields
        // two replacements.
        ++i;
      } else {
        raw(reinterpret_cast<const char*>(s + i), k);
        i += k;
      }
    }
  }
  put('"');
}

void json_out::num(long long v) {
  // The longest 64-bit value takes 20 characters, sign included, plus the terminator.
  char tmp[24];
  int n = std::snprintf(tmp, sizeof tmp, "%lld", v);
  raw(tmp, static_cast<std::size_t>(n));
}

void json_out::unum(unsigned long long v) {
  char tmp[24];
  int n = std::snprintf(tmp, sizeof tmp, "%llu", v);
  raw(tmp, static_cast<std::size_t>(n));
}

// Returns the length of the valid UTF-8 character at s, or 0 when there is none within n bytes. E2
// 82 AC, for instance, gathers 0x2, 0x82, then 0x20AC, and returns 3.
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
  // Refuses overlong forms (C0 80 decodes to 0, below the 0x80 minimum for two bytes), surrogates
  // and values past the Unicode range.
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
  // Doesn't look at what follows the word; in "truex" the caller trips over the x.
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
          // hex4 has already moved p past the digits.
          continue;
        }
        // strchr also matches the terminator of its list, hence the separate test for zero.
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
    // A leading zero must stand alone: in [01] the number ends after 0, and array then refuses the
    // 1.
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
    // Arrays and objects share the count, so 32 levels pass and the 33rd fails. Error returns
    // leave depth raised, which is harmless because any failure ends the whole read.
    if (++depth > 32) return false;
    ++p;
    ws();
    if (p < end && *p == ']') {
      ++p;
      --depth;
      return true;
    }
    for (;;) {
      if (!value()) return false;
      ws();
      if (p >= end) return false;
      if (*p == ',') {
        ++p;
        // Another value must follow, so [1,] fails: number finds no digit at the bracket.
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
  // object steps over its first byte unseen, so the brace has to be checked here.
  if (r.p >= r.end || *r.p != '{') return false;
  if (!r.object()) return false;
  r.ws();
  // Only whitespace may follow the closing brace.
  return r.p == r.end;
}

}  // namespace qmdns
