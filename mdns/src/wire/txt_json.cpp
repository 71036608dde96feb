// TXT RDATA (RFC 6763 6) from the flat JSON object an application registers
// with a service. A forgiving scanner, not a validator: whatever it cannot use
// it skips, and with nothing usable it yields the single empty string of
// RFC 6763 6.1.
#include <cstring>

#include "wire/codec.h"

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

// Reads a quoted or bare value, keeping at most 191 characters. A backslash
// is an ordinary character: the first quotation mark ends a quoted value.
// What passes the limit is skipped up to where the value would have ended, so
// a quotation mark inside an over-long value never starts a bogus member.
const char* read_value(const char* p, char (&value)[kTxtValueMax + 1]) {
  std::size_t n = 0;
  p = skip_space(p);
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"') {
      if (n < kTxtValueMax) value[n++] = *p;
      ++p;
    }
    if (*p == '"') ++p;
  } else {
    while (!ends_bare(*p)) {
      if (n < kTxtValueMax) value[n++] = *p;
      ++p;
    }
  }
  value[n] = '\0';
  return p;
}

// Appends key=value as one string when it is short enough and still fits.
// An entry too long for one string is dropped whole, never shortened.
void add_entry(const char* key, const char* value, std::uint8_t (&out)[kTxtBytes], std::uint64_t* total) {
  if (key[0] == '\0') return;
  char entry[kTxtEntryText];
  const int n = format_text(entry, sizeof entry, "%s=%s", key, value);
  if (n <= 0 || static_cast<std::size_t>(n) >= kTxtEntryText) return;
  const std::uint64_t need = 1 + static_cast<std::uint64_t>(n);
  if (*total + need > kMaxTxtLen) return;  // a later, shorter member may still fit
  out[*total] = static_cast<std::uint8_t>(n);
  std::memcpy(out + *total + 1, entry, static_cast<std::size_t>(n));
  *total += need;
}

// Reads one member starting just past its opening quote; returns where the
// scan goes on.
const char* read_member(const char* p, std::uint8_t (&out)[kTxtBytes], std::uint64_t* total) {
  char key[kTxtKeyMax + 1];
  char value[kTxtValueMax + 1];
  p = skip_to_value(read_key(p, key));
  p = read_value(p, value);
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
