// SPDX-License-Identifier: MIT
// Record sets compared byte by byte, and names renamed by number.
#include "responder/tiebreak.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qmdns {

bool received_rr(const message_view& msg, const record_view& rec, std::uint8_t (&scratch)[kMaxRdata], rr_bytes* out) {
  *out = rr_bytes{rec.rclass, rec.type, msg.msg + rec.rdata, rec.rdlength};
  if (rec.type != kTypeSrv) return true;
  if (rec.rdlength < kSrvFixed) return false;
  std::memcpy(scratch, msg.msg + rec.rdata, kSrvFixed);
  std::size_t n = 0;
  if (!view_labels(msg, rec.rdata + kSrvFixed, scratch + kSrvFixed, kMaxRdata - kSrvFixed, &n)) return false;
  *out = rr_bytes{rec.rclass, rec.type, scratch, static_cast<std::uint16_t>(kSrvFixed + n)};
  return true;
}

bool expand_owner(const message_view& msg, std::size_t offset, wire_name* out) {
  std::size_t n = 0;
  out->len = view_labels(msg, offset, out->bytes, sizeof out->bytes, &n) ? static_cast<std::uint16_t>(n) : 0;
  return out->len != 0;
}

int compare_rr(const rr_bytes& a, const rr_bytes& b) {
  const std::uint16_t ca = a.rclass & 0x7FFF, cb = b.rclass & 0x7FFF;
  if (ca != cb) return ca < cb ? -1 : 1;
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  const std::size_t n = std::min(a.len, b.len);
  const int c = n == 0 ? 0 : std::memcmp(a.data, b.data, n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.len != b.len) return a.len < b.len ? -1 : 1;
  return 0;
}

int compare_record_sets(std::span<rr_bytes> ours, std::span<rr_bytes> theirs) {
  auto before = [](const rr_bytes& a, const rr_bytes& b) { return compare_rr(a, b) < 0; };
  std::sort(ours.begin(), ours.end(), before);
  std::sort(theirs.begin(), theirs.end(), before);
  const std::size_t n = std::min(ours.size(), theirs.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const int c = compare_rr(ours[i], theirs[i]); c != 0) return c;
  if (ours.size() == theirs.size()) return 0;
  return ours.size() < theirs.size() ? -1 : 1;
}

namespace {

// Where a run of 1 to 8 decimal digits ending just before end begins, or end
// when there is none.
std::size_t digits_from(const char* name, std::size_t end) {
  std::size_t at = end;
  while (at > 0 && end - at < 8 && name[at - 1] >= '0' && name[at - 1] <= '9') --at;
  return at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9' ? end : at;
}

// The first base bytes of name, cut so that the suffix fits one label, then
// the suffix: the base never ends inside a UTF-8 character.
void join_numbered(const char* name, std::size_t base, const char* suffix, char (&out)[kLabelText]) {
  const std::size_t slen = std::strlen(suffix);
  std::size_t keep = std::min(base, kMaxLabel - slen);
  if (keep < base)
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::memcpy(out, name, keep);
  std::memcpy(out + keep, suffix, slen + 1);
}

}  // namespace

void next_instance_name(const char* name, char (&out)[kLabelText]) {
  std::size_t len = strnlen(name, kMaxLabel);
  long number = 2;
  // An existing " (N)" at the end counts on from N.
  if (len >= 4 && name[len - 1] == ')') {
    const std::size_t open = digits_from(name, len - 1);
    if (open >= 2 && open < len - 1 && name[open - 1] == '(' && name[open - 2] == ' ') {
      number = std::strtol(name + open, nullptr, 10) + 1;
      len = open - 2;
    }
  }
  char suffix[16];
  format_text(suffix, sizeof suffix, " (%ld)", number);
  join_numbered(name, len, suffix, out);
}

void next_host_label(const char* label, char (&out)[kLabelText]) {
  std::size_t len = strnlen(label, kMaxLabel);
  long number = 2;
  // An existing "-N" at the end counts on from N.
  const std::size_t digits = digits_from(label, len);
  if (digits >= 2 && digits < len && label[digits - 1] == '-') {
    number = std::strtol(label + digits, nullptr, 10) + 1;
    len = digits - 1;
  }
  char suffix[16];
  format_text(suffix, sizeof suffix, "-%ld", number);
  join_numbered(label, len, suffix, out);
}

}  // namespace qmdns
