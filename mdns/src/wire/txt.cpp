// SPDX-License-Identifier: MIT
// TXT data in the reports, read from its RDATA bytes as they were sent.
#include "wire/txt.h"

#include <strings.h>

#include "base/constants.h"

namespace qmdns {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// An object holds at most one key per string, and a string takes a byte at least.
constexpr std::size_t kMaxTxtStrings = kMaxTxtLen;

// Calls f(bytes, length) for each string lying wholly inside the RDATA.
template <class F>
void each_string(const std::uint8_t* rdata, std::size_t n, F f) {
  for (std::size_t at = 0; at < n;) {
    const std::size_t size = rdata[at];
    // A length that runs past the end stops the walk, and the strings before it have already been
    // passed on. An empty string is passed with size 0.
    if (at + 1 + size > n) return;
    f(rdata + at + 1, size);
    at += 1 + size;
  }
}

bool utf8_text(const std::uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    const std::size_t k = s[i] < 0x80 ? 1 : utf8_sequence(s + i, n - i);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

void base64_encode(json_out& out, const std::uint8_t* s, std::size_t n) {
  char quad[4];
  for (std::size_t i = 0; i < n; i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes; missing bytes count as zero and their
    // places become =. The bytes 4D 61 give 19, 22 and 4, so TWE=.
    const std::uint32_t b = (std::uint32_t{s[i]} << 16) | (i + 1 < n ? std::uint32_t{s[i + 1]} << 8 : 0) |
                            (i + 2 < n ? s[i + 2] : 0);
    quad[0] = kBase64[b >> 18];
    quad[1] = kBase64[(b >> 12) & 63];
    quad[2] = i + 1 < n ? kBase64[(b >> 6) & 63] : '=';
    quad[3] = i + 2 < n ? kBase64[b & 63] : '=';
    out.raw(quad, 4);
  }
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::size_t txt_keep_len(const std::uint8_t* rdata, std::size_t n) {
  std::size_t keep = 0;
  while (keep < n) {
    // The length only grows by whole strings, so the cut never falls inside one: a string that
    // would pass n or kMaxTxtLen is dropped with all that follow.
    const std::size_t next = keep + 1 + rdata[keep];
    if (next > n || next > kMaxTxtLen) break;
    keep = next;
  }
  return keep;
}

void json_bytes(json_out& out, const std::uint8_t* bytes, std::size_t n) {
  // No bytes at all count as text and give an empty JSON string.
  if (utf8_text(bytes, n)) {
    out.str(reinterpret_cast<const char*>(bytes), n);
    return;
  }
  out.lit("{\"base64\":\"");
  base64_encode(out, bytes, n);
  out.lit("\"}");
}

void txt_write_strings(json_out& out, const std::uint8_t* rdata, std::size_t n) {
  out.lit("[");
  bool first = true;
  each_string(rdata, n, [&](const std::uint8_t* s, std::size_t size) {
    if (!first) out.lit(",");
    first = false;
    json_bytes(out, s, size);
  });
  out.lit("]");
}

void txt_write_object(json_out& out, const std::uint8_t* rdata, std::size_t n) {
  out.lit("{");
  const std::uint8_t* keys[kMaxTxtStrings];
  std::size_t key_lens[kMaxTxtStrings];
  std::size_t key_count = 0;
  each_string(rdata, n, [&](const std::uint8_t* s, std::size_t size) {
    // The key ends at the first =, and later ones belong to the value: a=b=c has key a and value
    // b=c.
    std::size_t key_len = 0;
    while (key_len < size && s[key_len] != '=') ++key_len;
    if (key_len == 0 || !utf8_text(s, key_len)) return;  // RFC 6763, 6.4: no key, nothing to show
    for (std::size_t k = 0; k < key_count; ++k)
      if (key_lens[k] == key_len &&
          strncasecmp(reinterpret_cast<const char*>(keys[k]), reinterpret_cast<const char*>(s), key_len) == 0)
        return;  // only the first of repeated keys counts
    // Goes by the keys written, not the strings seen, since a skipped string must not leave a
    // comma behind.
    if (key_count > 0) out.lit(",");
    keys[key_count] = s;
    key_lens[key_count++] = key_len;
    out.str(reinterpret_cast<const char*>(s), key_len);
    // Without an = the key fills the string. With one and nothing after it, as in a=, the value is
    // an empty string instead.
    if (key_len == size) {
      out.lit(":true");  // a boolean attribute that is present (section 6.4)
      return;
    }
    out.lit(":");
    json_bytes(out, s + key_len + 1, size - key_len - 1);
  });
  out.lit("}");
}

void txt_write_joined(json_out& out, const std::uint8_t* rdata, std::size_t n) {
  char joined[kTxtBytes];
  std::size_t len = 0;
  bool first = true;
  each_string(rdata, n, [&](const std::uint8_t* s, std::size_t size) {
    // Empty strings at the start add no separator, but later ones do: a, an empty string and b
    // give a;;b. What passes kMaxTxtLen is cut.
    if (!first && len > 0 && len < kMaxTxtLen) joined[len++] = ';';
    first = false;
    for (std::size_t k = 0; k < size && len < kMaxTxtLen; ++k) joined[len++] = static_cast<char>(s[k]);
  });
  out.str(joined, len);
}

bool base64_decode(const char* text, std::size_t n, std::uint8_t* out, std::size_t cap, std::size_t* len) {
  while (n > 0 && text[n - 1] == '=') --n;
  // Padding is optional and already stripped. One character left over carries 6 bits, too few for
  // a byte.
  if (n % 4 == 1) return false;
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    // bits may still hold older bits above the new byte, which the cast drops. TWE gives 4D after
    // W and 61 after E; the last 2 bits are ignored. On failure *len is not set, though out may be
    // partly written.
    if (held >= 8) {
      held -= 8;
      if (written == cap) return false;
      out[written++] = static_cast<std::uint8_t>(bits >> held);
    }
  }
  *len = written;
  return true;
}

}  // namespace qmdns
