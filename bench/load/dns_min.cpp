// SPDX-License-Identifier: MIT
#include "dns_min.h"

#include <cstring>

namespace qload {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Compares the (possibly compressed) name at *pos with the dotted name and
// moves *pos past it; -1 on a malformed name, else 1 for equal, 0 for not.
int name_equals(const std::uint8_t* msg, std::size_t len, std::size_t* pos, const std::string& want) {
  std::size_t p = *pos, at = 0;
  bool jumped = false, same = true;
  for (int hops = 0; hops < 16;) {
    if (p >= len) return -1;
    const std::uint8_t b = msg[p];
    if (b == 0) {
      if (!jumped) *pos = p + 1;
      return same && at == want.size() ? 1 : 0;
    }
    // The low 14 bits are an offset from the message start: C0 0C continues at byte 12. Only the
    // first pointer sets *pos, since the record goes on right after it. Counting hops ends a
    // pointer loop after 16.
    if ((b & 0xC0) == 0xC0) {
      if (p + 1 >= len) return -1;
      if (!jumped) *pos = p + 2;
      jumped = true;
      p = static_cast<std::size_t>((b & 0x3F) << 8 | msg[p + 1]);
      ++hops;
      continue;
    }
    if (b > 63 || p + 1 + b > len) return -1;
    // A mismatch only clears same; the walk goes on, because *pos must still end up past the name.
    if (at > 0) same = same && at < want.size() && want[at++] == '.';
    for (std::size_t i = 0; i < b; ++i) same = same && at < want.size() && lower(static_cast<char>(msg[p + 1 + i])) == lower(want[at++]);
    p += 1 + b;
  }
  return -1;
}

}  // namespace

std::size_t write_query(std::uint8_t* buf, std::size_t cap, std::uint16_t id, const std::string& name,
                        std::uint16_t qtype) {
  // The wire name takes two bytes more than the dotted one, and type and class take four:
  // "bench.local" needs 12 + 11 + 6 = 29 bytes.
  if (cap < 12 + name.size() + 6) return 0;
  std::memset(buf, 0, 12);
  set_id(buf, id);
  buf[5] = 1;
  std::size_t n = 12, start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    buf[n++] = static_cast<std::uint8_t>(dot - start);
    std::memcpy(buf + n, name.data() + start, dot - start);
    n += dot - start;
    start = dot + 1;
  }
  buf[n++] = 0;
  buf[n++] = static_cast<std::uint8_t>(qtype >> 8);
  buf[n++] = static_cast<std::uint8_t>(qtype);
  buf[n++] = 0x80;  // unicast response wanted (RFC 6762, 5.4)
  buf[n++] = 0x01;
  return n;
}

bool answers(const std::uint8_t* msg, std::size_t len, const std::string& name, std::uint16_t qtype) {
  if (len < 12 || (msg[2] & 0x80) == 0) return false;
  const unsigned qd = u16(msg + 4), an = u16(msg + 6);
  std::size_t pos = 12;
  for (unsigned i = 0; i < qd; ++i) {
    // The question's name is only skipped, so its match result is ignored. After success pos is at
    // most len, so the subtraction cannot wrap.
    if (name_equals(msg, len, &pos, name) < 0 || len - pos < 4) return false;
    pos += 4;
  }
  for (unsigned i = 0; i < an; ++i) {
    const int same = name_equals(msg, len, &pos, name);
    if (same < 0 || len - pos < 10) return false;
    const std::uint16_t type = u16(msg + pos);
    const std::size_t rdlength = u16(msg + pos + 8);
    if (same == 1 && type == qtype) return true;
    // A length running past the message is caught by the next name_equals, which returns -1 when
    // pos is at or beyond len.
    pos += 10 + rdlength;
  }
  return false;
}

}  // namespace qload
