// SPDX-License-Identifier: MIT
// TXT RDATA (RFC 6763 6) from the flat JSON object an application registers
// with a service. A forgiving scanner, not a validator: whatever it cannot use
// it skips, and with nothing usable it yields the single empty string of
// RFC 6763 6.1. A bare true gives the key alone (a boolean attribute, 6.4),
// and an object {"base64":"..."} gives the bytes it encodes (6.5: a value may
// hold any bytes), as the reports show such values.
#include <cstring>

#include "wire/codec.h"
#include "wire/txt.h"

namespace qmdns {

namespace {

constexpr std::size_t kTxtKeyMax = 127;
constexpr std::size_t kTxtValueMax = 191;
constexpr std::size_t kTxtEntryText = 256;  // a string's length byte holds at most 255

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool ends_bare(char c) { return c == '\0' || c == ',' || c == '}' || is_space(c); }

const char* skip_space(const char* p) {
  while (is_space(*p)) ++p;
  return p;
}

// p is just past the key's opening quote. Leaves the key in key and returns
// where the search for the colon begins.
const char* read_key(const char* p, char (&key)[kTxtKeyMax + 1]) {
  std::size_t n = 0;
  while (n < kTxtKeyMax && *p != '\0' && *p != '"') key[n++] = *p++;
  key[n] = '\0';
  if (*p == '"') ++p;
  return p;
}

// Everything up to and including the next colon, whatever it holds.
const char* skip_to_value(const char* p) {
  while (*p != '\0' && *p++ != ':') {
  }
  return p;
}

// A value as read: its bytes, and whether it was the bare literal true.
struct txt_value {
  std::uint8_t bytes[kTxtValueMax + 1];
  std::size_t len = 0;
  bool bare_true = false;
  bool usable = true;
};

// Reads a quoted run up to the next quotation mark (p just past the opening
// one), keeping at most keep bytes; returns where the scan goes on.
const char* read_quoted(const char* p, std::uint8_t* out, std::size_t keep, std::size_t* n) {
  *n = 0;
  while (*p != '\0' && *p != '"') {
    if (*n < keep) out[(*n)++] = static_cast<std::uint8_t>(*p);
    ++p;
  }
  return *p == '"' ? p + 1 : p;
}

// {"base64":"..."}: the bytes, or unusable. The scan goes on past the
// object's closing brace, or its end, so a value that is not such an object
// never ends the outer one.
const char* read_bytes_object(const char* p, txt_value* v) {
  constexpr std::size_t kEncodedMax = (kTxtValueMax + 2) / 3 * 4;
  char encoded[kEncodedMax + 1];
  std::size_t n = 0;
  p = skip_space(p + 1);
  bool ok = std::strncmp(p, "\"base64\"", 8) == 0;
  if (ok) {
    p = skip_space(p + 8);
    ok = *p == ':';
    if (ok) p = skip_space(p + 1);
    ok = ok && *p == '"';
  }
  if (ok) {
    std::size_t all = 0;
    for (++p; *p != '\0' && *p != '"'; ++p, ++all)
      if (n < kEncodedMax) encoded[n++] = *p;
    ok = *p == '"' && all == n;
    if (*p == '"') ++p;
    p = skip_space(p);
    ok = ok && *p == '}';
  }
  while (*p != '\0' && *p != '}') ++p;
  if (*p == '}') ++p;
  v->usable = ok && base64_decode(encoded, n, v->bytes, kTxtValueMax, &v->len);
  return p;
}

// Reads a quoted or bare value, keeping at most 191 bytes. A backslash is an
// ordinary character: the first quotation mark ends a quoted value. What
// passes the limit is skipped up to where the value would have ended, so a
// quotation mark inside an over-long value never starts a bogus member.
const char* read_value(const char* p, txt_value* v) {
  p = skip_space(p);
  if (*p == '"') return read_quoted(p + 1, v->bytes, kTxtValueMax, &v->len);
  if (*p == '{') return read_bytes_object(p, v);
  const char* start = p;
  while (!ends_bare(*p)) {
    if (v->len < kTxtValueMax) v->bytes[v->len++] = static_cast<std::uint8_t>(*p);
    ++p;
  }
  v->bare_true = p - start == 4 && std::strncmp(start, "true", 4) == 0;
  return p;
}

// Appends key=value (or the key alone) as one string when it is short enough
// and still fits. An entry too long for one string is dropped whole, never
// shortened.
void add_entry(const char* key, const txt_value& value, std::uint8_t (&out)[kTxtBytes], std::uint64_t* total) {
  const std::size_t key_len = std::strlen(key);
  // RFC 6763, 6.4: a key holds no "=" (a reader would split it there).
  if (key_len == 0 || std::memchr(key, '=', key_len) != nullptr || !value.usable) return;
  const std::size_t n = value.bare_true ? key_len : key_len + 1 + value.len;
  if (n >= kTxtEntryText) return;
  const std::uint64_t need = 1 + static_cast<std::uint64_t>(n);
  if (*total + need > kMaxTxtLen) return;  // a later, shorter member may still fit
  std::uint8_t* at = out + *total;
  at[0] = static_cast<std::uint8_t>(n);
  std::memcpy(at + 1, key, key_len);
  if (!value.bare_true) {
    at[1 + key_len] = '=';
    std::memcpy(at + 2 + key_len, value.bytes, value.len);
  }
  *total += need;
}

// Reads one member starting just past its opening quote; returns where the
// scan goes on.
const char* read_member(const char* p, std::uint8_t (&out)[kTxtBytes], std::uint64_t* total) {
  char key[kTxtKeyMax + 1];
  txt_value value;
  p = skip_to_value(read_key(p, key));
  p = read_value(p, &value);
  add_entry(key, value, out, total);
  return p;
}

void set_fallback(std::uint8_t (&out)[kTxtBytes], std::uint64_t* out_len) {
  out[0] = 0;
  *out_len = 1;
}

}  // namespace

void parse_txt_json(const char* json, std::uint8_t (&out)[kTxtBytes], std::uint64_t* out_len) {
  const char* p = json != nullptr ? skip_space(json) : "";
  if (*p != '{') return set_fallback(out, out_len);
  std::uint64_t total = 0;
  ++p;
  while (*p != '\0' && *p != '}') {
    if (*p == '"')
      p = read_member(p + 1, out, &total);
    else
      ++p;  // white space, commas and anything else between members
  }
  if (total == 0) return set_fallback(out, out_len);
  *out_len = total;
}

}  // namespace qmdns
