// SPDX-License-Identifier: MIT
// The row of a heard record: its texts escaped, its numbers, and the
// seconds its lifetime has left on the monotonic clock.
#include "records/heard.h"

#include <cstring>

#include "wire/txt.h"

namespace qmdns {

namespace {

// Remaining lifetime in whole seconds, rounded up.
long long expires_in(const browse_entry& e, std::uint64_t now) {
  if (e.expires_ms <= now) return 0;
  return static_cast<long long>((e.expires_ms - now + 999) / 1000);
}

// A row's keys and punctuation, with one digit for each number.
constexpr std::size_t kRowLeast = 150;

struct row_texts {
  std::size_t name, ip, target, txt, from, ifname;
  // What the row takes at least: escaping only ever lengthens a text, and the
  // TXT strings stand twice, joined (their bytes less the length bytes, which
  // become separators but for the first) and as sent (each byte, and two
  // quotation marks for a length byte).
  std::size_t floor() const { return kRowLeast + name + ip + target + 2 * txt + from + ifname; }
};

row_texts measure(const browse_entry& e) {
  return {std::strlen(e.name), std::strlen(e.ip), std::strlen(e.target), e.txt_len, std::strlen(e.from),
          std::strlen(e.ifname)};
}

}  // namespace

bool browse_known_answer(const browse_entry& e, std::uint64_t now) {
  return e.expires_ms > now && (e.expires_ms - now) * 2 > lifetime_ms(e);
}

std::size_t browse_row_floor(const browse_entry& e) { return measure(e).floor(); }

bool browse_write_row(json_out& out, const browse_entry& e, std::uint64_t now) {
  const row_texts n = measure(e);
  out.lit("{\"name\":");
  out.str(e.name, n.name);
  out.lit(",\"rrtype\":");
  out.unum(e.rrtype);
  out.lit(",\"ip\":");
  out.str(e.ip, n.ip);
  out.lit(",\"port\":");
  out.num(e.port);
  out.lit(",\"target\":");
  out.str(e.target, n.target);
  out.lit(",\"txt\":");
  txt_write_joined(out, e.txt, e.txt_len);
  out.lit(",\"txt_strings\":");
  txt_write_strings(out, e.txt, e.txt_len);
  out.lit(",\"from\":");
  out.str(e.from, n.from);
  out.lit(",\"last_seen\":");
  out.unum(e.last_seen);
  out.lit(",\"ttl\":");
  out.unum(e.ttl);
  out.lit(",\"expires_in\":");
  out.num(expires_in(e, now));
  out.lit(",\"interface\":");
  out.str(e.ifname, n.ifname);
  out.lit(",\"family\":");
  out.unum(e.family);
  out.lit("}");
  return out.ok();
}

}  // namespace qmdns
