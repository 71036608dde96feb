// SPDX-License-Identifier: MIT
// DNS names (RFC 1035 3.1, 4.1.4), the message writer and the five resource
// records that the responder publishes (RFC 1035 4.1.3, RFC 2782, RFC 6763).
// Every write goes through wire_writer::room(), which compares against the
// space left rather than adding to the length, so no size sum can wrap.
#include "wire/codec.h"

#include <algorithm>
#include <cstring>

#include "wire/wire.h"

namespace qmdns {

namespace {

// Offsets a compression pointer can hold: 14 bits.
constexpr std::size_t kPointerReach = 0x4000;
constexpr std::uint8_t kPointerTag = 0xC0;

constexpr std::uint8_t ascii_lower(std::uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}

// One record, whole or not at all: on failure the writer goes back to where
// it stood, its earlier state included.
template <class Rdata>
int add_record(wire_writer& w, const wire_name& owner, std::uint16_t type, std::uint16_t rclass, std::uint32_t ttl,
               Rdata rdata) {
  const wire_writer::mark start = w.here();
  const std::size_t at = w.rr_begin(owner, type, rclass, ttl);
  rdata();
  w.rdata_end(at);
  if (w.ok()) return 1;
  w.rewind(start);
  return 0;
}

// The wire form of a constant name, made at compile time (the same labels
// that wire_writer::text_name writes for it).
constexpr wire_name encode_constant(const char* text) {
  wire_name w{};
  std::size_t n = 0;
  for (const char* p = text; *p != '\0';) {
    std::size_t len = 0;
    while (p[len] != '\0' && p[len] != '.') ++len;
    w.bytes[n++] = static_cast<std::uint8_t>(len);
    for (std::size_t i = 0; i < len; ++i) w.bytes[n++] = static_cast<std::uint8_t>(p[i]);
    p += len;
    if (*p == '.') ++p;
  }
  w.bytes[n++] = 0;
  w.len = static_cast<std::uint16_t>(n);
  return w;
}

}  // namespace

bool wire_name_equal(const wire_name& a, const wire_name& b) {
  if (a.len == 0 || a.len != b.len) return false;
  // Label lengths are below 64 and so never letters: one folded comparison
  // covers both.
  for (std::size_t i = 0; i < a.len; ++i)
    if (ascii_lower(a.bytes[i]) != ascii_lower(b.bytes[i])) return false;
  return true;
}

// ---- the writer ----------------------------------------------------------------------

void wire_writer::text_name(const char* dotted) {
  const char* p = dotted != nullptr ? dotted : "";
  while (*p != '\0') {
    const char* end = p;
    while (*end != '\0' && *end != '.') ++end;
    std::size_t len = static_cast<std::size_t>(end - p);
    if (len > kMaxLabel) len = kMaxLabel;
    if (len > 0) label(std::string_view(p, len));
    p = *end == '.' ? end + 1 : end;
  }
  u8(0);
}

void wire_writer::label(std::span<const std::uint8_t> l) {
  if (l.empty() || l.size() > kMaxLabel) {
    fail();
    return;
  }
  if (std::uint8_t* p = extend(1 + l.size())) {
    p[0] = static_cast<std::uint8_t>(l.size());
    std::memcpy(p + 1, l.data(), l.size());
  }
}

void wire_writer::copy_name(wire_cursor& from) {
  if (failed_) return;
  std::size_t n = 0;
  from.labels(buf_ + len_, end_ - len_, &n);
  if (!from.ok()) {
    fail();
    return;
  }
  len_ += n;
}

int wire_writer::find_suffix(const std::uint8_t* suffix, std::size_t n, std::uint32_t hash) const {
  for (int i = 0; i < names_->count; ++i) {
    if (names_->hash[i] != hash) continue;
    wire_cursor c(buf_, len_, names_->at[i]);
    if (c.same_labels(suffix, n)) return names_->at[i];
  }
  return -1;
}

// The labels up to the longest suffix already in the message, then a pointer
// to the first place it stands; each label written out becomes a place later
// names may point at, while a pointer can reach it. A place is looked at
// only when the hash of the name from there is the suffix's, and then read
// with the cursor.
void wire_writer::compressed_name(const wire_name& n) {
  std::uint32_t hashes[kWireName / 2 + 1];  // of the suffixes looked up, one per label
  int labels = 0;
  std::size_t keep = 0;  // bytes written out before the pointer
  int target = -1;
  for (; keep < n.len && n.bytes[keep] != 0; keep += 1u + n.bytes[keep]) {
    const std::uint32_t h = wire_fold_hash(n.bytes + keep, n.len - keep);
    if ((target = find_suffix(n.bytes + keep, n.len - keep, h)) >= 0) break;
    hashes[labels++] = h;
  }
  if (target < 0) keep = n.len;
  const std::size_t start = len_;
  std::uint8_t* p = extend(target >= 0 ? keep + 2 : keep);
  if (p == nullptr) return;
  int label = 0;
  for (std::size_t at = 0; at < keep && n.bytes[at] != 0; at += 1u + n.bytes[at], ++label)
    if (names_->count < kCompressionLabels && start + at < kPointerReach) {
      names_->at[names_->count] = static_cast<std::uint16_t>(start + at);
      names_->hash[names_->count++] = hashes[label];
    }
  std::memcpy(p, n.bytes, keep);
  if (target >= 0) store16(p + keep, static_cast<std::uint16_t>(kPointerTag << 8 | target));
}

bool close_name(const wire_writer& w, wire_name* out) {
  out->len = w.ok() ? static_cast<std::uint16_t>(w.size()) : 0;
  return w.ok();
}

int dns_read_name(const std::uint8_t* msg, std::uint64_t len, std::uint64_t* offset, char (&out)[kNameText]) {
  out[0] = '\0';
  if (*offset >= len) return 1;
  std::size_t at = *offset;
  if (!read_name_at(msg, len, &at, out)) return 0;
  *offset = at;
  return 1;
}

// ---- the records ---------------------------------------------------------------------

int dns_add_a_record(wire_writer& w, const wire_name& owner, const ipv4_address& addr, std::uint32_t ttl,
                     std::uint16_t rclass) {
  return add_record(w, owner, kTypeA, rclass, ttl, [&] { w.bytes(addr); });
}

int dns_add_aaaa_record(wire_writer& w, const wire_name& owner, const ipv6_address& addr, std::uint32_t ttl,
                        std::uint16_t rclass) {
  return add_record(w, owner, kTypeAaaa, rclass, ttl, [&] { w.bytes(addr); });
}

int dns_add_ptr_record(wire_writer& w, const wire_name& owner, const wire_name& target, std::uint32_t ttl,
                       std::uint16_t rclass) {
  return add_record(w, owner, kTypePtr, rclass, ttl, [&] { w.name(target); });
}

int dns_add_srv_record(wire_writer& w, const wire_name& owner, std::int32_t port, const wire_name& target,
                       std::uint32_t ttl, std::uint16_t rclass) {
  return add_record(w, owner, kTypeSrv, rclass, ttl, [&] {
    w.u16(0);  // priority
    w.u16(0);  // weight
    w.u16(static_cast<std::uint16_t>(port));
    w.name(target);
  });
}

int dns_add_txt_record(wire_writer& w, const wire_name& owner, const std::uint8_t* txt, std::uint64_t txt_len,
                       std::uint32_t ttl, std::uint16_t rclass) {
  if (txt == nullptr && txt_len > 0) return 0;
  return add_record(w, owner, kTypeTxt, rclass, ttl, [&] {
    if (txt_len > kMaxMessage)
      w.fail();
    else
      w.bytes({txt, static_cast<std::size_t>(txt_len)});
  });
}

bool dns_encode_name(const char* text, wire_name* out) {
  wire_writer w(out->bytes);
  w.text_name(text);
  return close_name(w, out);
}

const wire_name& enumeration_wire_name() {
  static constexpr wire_name kEnumWire = encode_constant(kEnumName);
  return kEnumWire;
}

std::uint32_t type_fold_hash(const char* type) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < kMaxLabel && type[i] != '\0'; ++i)
    h = (h ^ ascii_lower(static_cast<std::uint8_t>(type[i]))) * 16777619u;
  return h;
}

std::uint32_t lower_name_hash(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t h = 0x9e3779b97f4a7c15u ^ n;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes + i, std::min<std::size_t>(8, n - i));
    h = (h ^ w) * 0xff51afd7ed558ccdu;
    h ^= h >> 32;
  }
  return static_cast<std::uint32_t>(h);
}

std::uint32_t wire_fold_hash(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t lower[kWireName];
  n = std::min(n, sizeof lower);
  for (std::size_t i = 0; i < n; ++i) lower[i] = ascii_lower(bytes[i]);
  return lower_name_hash(lower, n);
}

}  // namespace qmdns
