// SPDX-License-Identifier: MIT
#include "wide/wide_wire.h"

#include <strings.h>
#include <sys/random.h>

#include <cstring>

namespace qmdns {

namespace {

// Length bytes are at most 63 and 'A' is 65, so a whole wire name can be folded byte by byte
// without touching its lengths.
constexpr std::uint8_t fold(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

// The name w wrote into result, as *out; out may be one of the names it was
// made from.
bool store(const wire_writer& w, wire_name& result, wire_name* out) {
  // The copy to out waits until the writer is done with its sources, so a caller may pass the same
  // name as suffix and out.
  if (!close_name(w, &result)) {
    out->len = 0;
    return false;
  }
  *out = result;
  return true;
}

// Parses one presentation label up to an unescaped dot; *at moves past the dot.
bool parse_label(std::string_view text, std::size_t* at, std::uint8_t (&label)[kWideLabelMax + 1],
                 std::size_t* len) {
  *len = 0;
  // An empty label, as in "a..b", comes back true with length 0; wire_writer::label() is what
  // rejects it.
  while (*at < text.size() && text[*at] != '.') {
    unsigned c = static_cast<unsigned char>(text[(*at)++]);
    if (c == '\\') {
      if (*at >= text.size()) return false;
      c = static_cast<unsigned char>(text[(*at)++]);
      if (c >= '0' && c <= '9') {  // \DDD, three decimal digits
        if (*at + 2 > text.size()) return false;
        unsigned v = c - '0';
        for (int i = 0; i < 2; ++i) {
          // A character below '0' wraps to a huge unsigned value, so the one test d > 9 rejects
          // both sides. "\046" runs v through 0, 4 and 46 and yields a dot inside the label.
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
  // A final dot is consumed here and ends the caller's loop, so "a.b." and "a.b" encode alike.
  if (*at < text.size()) ++*at;  // the dot
  return true;
}

}  // namespace

bool wide_name_from_text(std::string_view text, wire_name* out) {
  wire_writer w(out->bytes);
  // Both "" and "." skip the loop and become the root name, a single zero byte.
  for (std::size_t at = 0; at < text.size() && text != ".";) {
    std::uint8_t label[kWideLabelMax + 1];
    std::size_t len = 0;
    if (!parse_label(text, &at, label, &len)) {
      w.fail();
      break;
    }
    w.label({label, len});
  }
  w.u8(0);
  return close_name(w, out);
}

bool wide_name_prepend(std::span<const std::uint8_t> label, const wire_name& suffix, wire_name* out) {
  wire_name result;
  wire_writer w(result.bytes);
  // Appending an empty suffix would succeed and leave a name without its root byte, so it has to
  // fail explicitly.
  if (suffix.len == 0) w.fail();
  w.label(label);
  w.bytes(suffix.wire());
  return store(w, result, out);
}

bool wide_name_prepend(std::string_view label, const wire_name& suffix, wire_name* out) {
  return wide_name_prepend({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, suffix, out);
}

bool wide_name_prepend_text(std::string_view dotted, const wire_name& suffix, wire_name* out) {
  wire_name prefix, result;
  wire_writer w(result.bytes);
  if (suffix.len == 0 || !wide_name_from_text(dotted, &prefix)) w.fail();
  // prefix is never filled in when suffix is empty, so its length is read only while the writer is
  // ok. An empty text encodes to the root alone, adds 0 bytes and gives suffix itself.
  w.bytes({prefix.bytes, w.ok() ? prefix.len - 1u : 0u});  // its labels, without the root
  w.bytes(suffix.wire());
  return store(w, result, out);
}

void wide_name_canonical(wire_name* name) {
  for (std::size_t i = 0; i < name->len; ++i) name->bytes[i] = fold(name->bytes[i]);
}

bool wide_name_under(const wire_name& name, const wire_name& suffix) {
  if (name.len == 0 || suffix.len == 0 || suffix.len > name.len) return false;
  // Walk the labels of name until the rest is as long as suffix.
  std::size_t at = 0;
  while (name.len - at > suffix.len) at += 1u + name.bytes[at];
  // Stepping by whole labels allows a match only at a label boundary: "notexample.com" (16 bytes)
  // against "example.com" (13) steps to 11, leaving 5, so it is refused.
  if (name.len - at != suffix.len) return false;
  for (std::size_t i = 0; i < suffix.len; ++i)
    if (fold(name.bytes[at + i]) != fold(suffix.bytes[i])) return false;
  return true;
}

std::size_t wide_name_to_text(const wire_name& name, char* out, std::size_t cap) {
  if (cap == 0) return 0;
  std::size_t n = 0;
  auto put = [&](char c) {
    // Keeps one byte back for the terminator.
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
  // Only the root name gets a dot of its own; other names end without one, and a name of length 0
  // gives empty text.
  if (at == 0 && name.len > 0) put('.');
  out[n] = '\0';
  return n;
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
  // RDATA stays in the message, so a reader started at this offset can still follow compression
  // pointers inside it.
  out->rdata_at = r.pos();
  r.skip(out->rdata_len);
  return r.ok();
}

bool wide_skip_question(wire_reader& r) {
  wire_name name;
  // The name may be compressed, so it is decoded just to find where it ends.
  r.name(&name);
  r.skip(4);
  return r.ok();
}

std::uint16_t wide_random_id() {
  std::uint16_t id = 0;
  // GRND_NONBLOCK makes the call fail at once, instead of stalling the thread, while the kernel's
  // pool is not yet initialised; the static sequence then supplies the ID.
  if (getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id)) {
    static std::uint16_t fallback = 0x5a17;
    id = fallback = static_cast<std::uint16_t>(fallback * 25173u + 13849u);
  }
  return id;
}

void wide_wipe(void* p, std::size_t n) { explicit_bzero(p, n); }

}  // namespace qmdns
