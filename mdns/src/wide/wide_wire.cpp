#include "wide/wide_wire.h"

#include <strings.h>
#include <sys/random.h>

#include <cstring>

namespace qmdns {

namespace {

constexpr std::uint8_t fold(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

// Appends one label to a name under construction (without its root byte).
bool add_label(std::uint8_t* out, std::size_t* n, const std::uint8_t* label, std::size_t len) {
  if (len == 0 || len > kWideLabelMax || *n + 1 + len + 1 > kWideNameMax) return false;
  out[(*n)++] = static_cast<std::uint8_t>(len);
  std::memcpy(out + *n, label, len);
  *n += len;
  return true;
}

bool finish(wide_name* out, std::size_t n) {
  out->bytes[n++] = 0;
  out->len = static_cast<std::uint8_t>(n);
  return true;
}

bool invalid(wide_name* out) {
  out->len = 0;
  return false;
}

// Parses one presentation label up to an unescaped dot; *at moves past the dot.
bool parse_label(std::string_view text, std::size_t* at, std::uint8_t (&label)[kWideLabelMax + 1],
                 std::size_t* len) {
  *len = 0;
  while (*at < text.size() && text[*at] != '.') {
    unsigned c = static_cast<unsigned char>(text[(*at)++]);
    if (c == '\\') {
      if (*at >= text.size()) return false;
      c = static_cast<unsigned char>(text[(*at)++]);
      if (c >= '0' && c <= '9') {  // \DDD, three decimal digits
        if (*at + 2 > text.size()) return false;
        unsigned v = c - '0';
        for (int i = 0; i < 2; ++i) {
          const unsigned d = static_cast<unsigned char>(text[(*at)++]) - '0';
          if (d > 9) return false;
          v = v * 10 + d;
        }
        if (v > 255) return false;
        c = v;
      }
    }
    if (*len == kWideLabelMax) return false;
    label[(*len)++] = static_cast<std::uint8_t>(c);
  }
  if (*at < text.size()) ++*at;  // the dot
  return true;
}

}  // namespace

bool wide_name_from_text(std::string_view text, wide_name* out) {
  std::size_t n = 0;
  if (text == ".") return finish(out, 0);
  std::size_t at = 0;
  while (at < text.size()) {
    std::uint8_t label[kWideLabelMax + 1];
    std::size_t len = 0;
    if (!parse_label(text, &at, label, &len) || !add_label(out->bytes, &n, label, len)) return invalid(out);
  }
  return finish(out, n);
}

bool wide_name_prepend(std::span<const std::uint8_t> label, const wide_name& suffix, wide_name* out) {
  if (suffix.len == 0 || label.empty() || label.size() > kWideLabelMax ||
      1 + label.size() + suffix.len > kWideNameMax)
    return invalid(out);
  wide_name result;
  result.bytes[0] = static_cast<std::uint8_t>(label.size());
  std::memcpy(result.bytes + 1, label.data(), label.size());
  std::memcpy(result.bytes + 1 + label.size(), suffix.bytes, suffix.len);
  result.len = static_cast<std::uint8_t>(1 + label.size() + suffix.len);
  *out = result;
  return true;
}

bool wide_name_prepend(std::string_view label, const wide_name& suffix, wide_name* out) {
  return wide_name_prepend({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, suffix, out);
}

bool wide_name_prepend_text(std::string_view dotted, const wide_name& suffix, wide_name* out) {
  wide_name prefix;
  if (suffix.len == 0 || !wide_name_from_text(dotted, &prefix)) return invalid(out);
  if (std::size_t{prefix.len} - 1 + suffix.len > kWideNameMax) return invalid(out);
  wide_name result;
  std::memcpy(result.bytes, prefix.bytes, prefix.len - 1u);
  std::memcpy(result.bytes + prefix.len - 1, suffix.bytes, suffix.len);
  result.len = static_cast<std::uint8_t>(prefix.len - 1 + suffix.len);
  *out = result;
  return true;
}

bool wide_name_equal(const wide_name& a, const wide_name& b) {
  if (a.len != b.len || a.len == 0) return false;
  for (std::size_t i = 0; i < a.len; ++i)
    if (fold(a.bytes[i]) != fold(b.bytes[i])) return false;
  return true;
}

void wide_name_canonical(wide_name* name) {
  for (std::size_t i = 0; i < name->len; ++i) name->bytes[i] = fold(name->bytes[i]);
}

std::span<const std::uint8_t> wide_name_first_label(const wide_name& name) {
  if (name.len < 2) return {};
  return {name.bytes + 1, name.bytes[0]};
}

bool wide_name_under(const wide_name& name, const wide_name& suffix) {
  if (name.len == 0 || suffix.len == 0 || suffix.len > name.len) return false;
  // Walk the labels of name until the rest is as long as suffix.
  std::size_t at = 0;
  while (name.len - at > suffix.len) at += 1u + name.bytes[at];
  if (name.len - at != suffix.len) return false;
  for (std::size_t i = 0; i < suffix.len; ++i)
    if (fold(name.bytes[at + i]) != fold(suffix.bytes[i])) return false;
  return true;
}

std::size_t wide_name_to_text(const wide_name& name, char* out, std::size_t cap) {
  if (cap == 0) return 0;
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n + 1 < cap) out[n++] = c;
  };
  std::size_t at = 0;
  while (at < name.len && name.bytes[at] != 0) {
    const std::size_t len = name.bytes[at];
    if (at > 0) put('.');
    for (std::size_t i = 1; i <= len && at + i < name.len; ++i) {
      const char c = static_cast<char>(name.bytes[at + i]);
      if (c == '.' || c == '\\') put('\\');
      put(c);
    }
    at += 1 + len;
  }
  if (at == 0 && name.len > 0) put('.');
  out[n] = '\0';
  return n;
}

// ---- writer ------------------------------------------------------------------

bool wire_writer::room(std::size_t n) {
  if (failed_ || buf_.size() - len_ < n) {
    failed_ = true;
    return false;
  }
  return true;
}

void wire_writer::u8(std::uint8_t v) {
  if (room(1)) buf_[len_++] = v;
}

void wire_writer::u16(std::uint16_t v) {
  if (!room(2)) return;
  buf_[len_++] = static_cast<std::uint8_t>(v >> 8);
  buf_[len_++] = static_cast<std::uint8_t>(v);
}

void wire_writer::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}

void wire_writer::u48(std::uint64_t v) {
  u16(static_cast<std::uint16_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

void wire_writer::bytes(std::span<const std::uint8_t> b) {
  if (!room(b.size())) return;
  if (!b.empty()) std::memcpy(buf_.data() + len_, b.data(), b.size());
  len_ += b.size();
}

void wire_writer::name(const wide_name& n) {
  if (n.len == 0) failed_ = true;
  bytes(n.wire());
}

void wire_writer::rr_head(const wide_name& owner, std::uint16_t type, std::uint16_t rclass, std::uint32_t ttl) {
  name(owner);
  u16(type);
  u16(rclass);
  u32(ttl);
}

std::size_t wire_writer::rdata_begin() {
  const std::size_t mark = len_;
  u16(0);
  return mark;
}

void wire_writer::rdata_end(std::size_t mark) {
  if (!failed_) set_u16(mark, static_cast<std::uint16_t>(len_ - mark - 2));
}

void wire_writer::set_u16(std::size_t at, std::uint16_t v) {
  if (failed_ || at + 2 > len_) {
    failed_ = true;
    return;
  }
  buf_[at] = static_cast<std::uint8_t>(v >> 8);
  buf_[at + 1] = static_cast<std::uint8_t>(v);
}

// ---- reader ------------------------------------------------------------------

bool wide_read_header(std::span<const std::uint8_t> msg, wide_header* out) {
  wire_reader r(msg);
  out->id = r.u16();
  out->flags = r.u16();
  out->qd = r.u16();
  out->an = r.u16();
  out->ns = r.u16();
  out->ar = r.u16();
  return r.ok();
}

void wide_write_header(wire_writer& w, const wide_header& h) {
  w.u16(h.id);
  w.u16(h.flags);
  w.u16(h.qd);
  w.u16(h.an);
  w.u16(h.ns);
  w.u16(h.ar);
}

bool wide_read_rr(wire_reader& r, wide_rr_head* out) {
  out->at = r.pos();
  r.name(&out->owner);
  out->type = r.u16();
  out->rclass = r.u16();
  out->ttl = r.u32();
  out->rdata_len = r.u16();
  out->rdata_at = r.pos();
  r.skip(out->rdata_len);
  return r.ok();
}

bool wide_skip_question(wire_reader& r) {
  wide_name name;
  r.name(&name);
  r.skip(4);
  return r.ok();
}

std::uint16_t wide_random_id() {
  std::uint16_t id = 0;
  if (getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id)) {
    static std::uint16_t fallback = 0x5a17;
    id = fallback = static_cast<std::uint16_t>(fallback * 25173u + 13849u);
  }
  return id;
}

void wide_wipe(void* p, std::size_t n) { explicit_bzero(p, n); }

}  // namespace qmdns
