// SPDX-License-Identifier: MIT
// The message reader: every byte taken from a datagram is checked here
// against what is left, and a datagram is walked once, into a message_view.
#include "wire/wire.h"

#include <cstring>
#include <initializer_list>

namespace qmdns {

namespace {

constexpr std::uint8_t kPointerMask = 0xC0;
// RFC 1035 4.1.4 does not bound pointer chains; ten jumps cover any sane
// message and stop loops built by a hostile sender.
constexpr wire_cursor::name_rules kCompressed{10, false, false};
// A name has at most 127 labels, and pointers that lead only backwards
// cannot loop: more pointers than labels is no name a server (or our own
// writer) writes.
constexpr wire_cursor::name_rules kStrict{127, true, true};
constexpr std::size_t kMaxNameChars = kNameText - 1;
constexpr std::uint16_t kTopBit = 0x8000;  // unicast-response in QCLASS, cache-flush in CLASS

constexpr char ascii_lower(std::uint8_t c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}

// What a name's labels go to as they are read: add_label returns false to
// stop the reading there (which fails the cursor).
//
// Appends to a read name, dropping what passes the 511-character limit;
// lower folds ASCII letters to lower case on the way.
template <bool lower>
struct name_text {
  char* out;
  std::size_t stored = 0;

  bool add_label(const std::uint8_t* bytes, std::size_t n) {
    if (stored > 0 && stored < kMaxNameChars) out[stored++] = '.';
    std::size_t keep = kMaxNameChars - stored;
    if (n < keep) keep = n;
    if constexpr (lower) {
      for (std::size_t i = 0; i < keep; ++i) out[stored + i] = ascii_lower(bytes[i]);
    } else {
      std::memcpy(out + stored, bytes, keep);
    }
    stored += keep;
    return true;
  }
  void finish() { out[stored] = '\0'; }
};

// The same with a backslash before each dot and backslash inside a label
// (RFC 6763, 4.3), so the text splits into the labels it was read from; an
// escape that would pass the limit is dropped whole.
struct escaped_name_text {
  char* out;
  std::size_t stored = 0;

  bool add_label(const std::uint8_t* bytes, std::size_t n) {
    if (stored > 0 && stored < kMaxNameChars) out[stored++] = '.';
    for (std::size_t i = 0; i < n; ++i) {
      const bool escaped = bytes[i] == '.' || bytes[i] == '\\';
      if (stored + (escaped ? 2 : 1) > kMaxNameChars) return true;
      if (escaped) out[stored++] = '\\';
      out[stored++] = static_cast<char>(bytes[i]);
    }
    return true;
  }
  void finish() { out[stored] = '\0'; }
};

// The labels of a read name, uncompressed (lower folds ASCII letters to
// lower case), as long as they fit.
template <bool lower>
struct name_labels {
  std::uint8_t* out;
  std::size_t cap;
  std::size_t stored = 0;
  bool fits = true;

  bool add_label(const std::uint8_t* bytes, std::size_t n) {
    if (!fits || cap - stored < n + 2) {  // the label, its length and the root to come
      fits = false;
      return true;
    }
    out[stored++] = static_cast<std::uint8_t>(n);
    if constexpr (lower) {
      for (std::size_t i = 0; i < n; ++i) out[stored + i] = static_cast<std::uint8_t>(ascii_lower(bytes[i]));
    } else {
      std::memcpy(out + stored, bytes, n);
    }
    stored += n;
    return true;
  }
  void finish() {
    if (fits && stored < cap) out[stored++] = 0;
  }
};

// What a name is stepped over with.
struct no_text {
  bool add_label(const std::uint8_t*, std::size_t) { return true; }
  void finish() {}
};

// Compares a read name with uncompressed labels, letters folded, up to the
// first label that differs.
struct labels_match {
  const std::uint8_t* want;
  std::size_t n;
  std::size_t at = 0;

  bool add_label(const std::uint8_t* bytes, std::size_t len) {
    if (at >= n || want[at] != len || n - at - 1 < len) return false;
    for (std::size_t i = 0; i < len; ++i)
      if (ascii_lower(bytes[i]) != ascii_lower(want[at + 1 + i])) return false;
    at += 1 + len;
    return true;
  }
  void finish() {}
  bool whole() const { return at < n && want[at] == 0 && at + 1 == n; }
};

}  // namespace

// RFC 1035 4.1.4: a name is a run of labels ended by a root byte or by a
// pointer to a name elsewhere in the message. The cursor moves past the
// name where it stands, not past what a pointer leads to.
template <class Text>
void wire_cursor::walk_name(Text& text, name_rules rules) {
  if (failed_ || pos_ >= len_) {
    failed_ = true;
    return;
  }
  std::size_t p = pos_;
  std::size_t resume = 0;
  int jumps = 0;
  for (;;) {
    const std::uint8_t b = msg_[p];
    std::size_t next;
    if (b == 0) {
      next = p + 1;
    } else if ((b & kPointerMask) == kPointerMask) {
      if (p + 1 >= len_ || ++jumps > rules.max_jumps) break;
      const std::size_t target = (static_cast<std::size_t>(b & 0x3F) << 8) | msg_[p + 1];
      if (target >= (rules.backward_only ? p : len_)) break;
      if (jumps == 1) resume = p + 2;
      p = target;
      continue;
    } else {
      if (b > kMaxLabel) break;  // 0x40..0xBF: extended label types, not used in mDNS
      next = p + 1 + b;
      if (next > len_) break;
      if (!text.add_label(msg_ + p + 1, b)) break;
      // Tolerated unless the rules ask for the root byte: the last label
      // runs to the end of the message without one.
      if (next != len_) {
        p = next;
        continue;
      }
      if (rules.root_required) break;
    }
    text.finish();
    pos_ = jumps > 0 ? resume : next;
    return;
  }
  failed_ = true;
}

void wire_cursor::name(char (&out)[kNameText]) {
  name_text<false> text{out};
  walk_name(text, kCompressed);
  if (failed_) out[0] = '\0';
}

void wire_cursor::name_escaped(char (&out)[kNameText]) {
  escaped_name_text text{out};
  walk_name(text, kCompressed);
  if (failed_) out[0] = '\0';
}

void wire_cursor::name_lower(char (&out)[kNameText], std::size_t* length) {
  name_text<true> text{out};
  walk_name(text, kCompressed);
  if (failed_) {
    out[0] = '\0';
    text.stored = 0;
  }
  *length = text.stored;
}

template <bool lower>
void wire_cursor::walk_labels(std::uint8_t* out, std::size_t cap, std::size_t* length, name_rules rules) {
  name_labels<lower> labels{out, cap};
  if (cap == 0) labels.fits = false;
  walk_name(labels, rules);
  if (!labels.fits) failed_ = true;
  *length = failed_ ? 0 : labels.stored;
}

void wire_cursor::labels(std::uint8_t* out, std::size_t cap, std::size_t* length) {
  walk_labels<false>(out, cap, length, kCompressed);
}

void wire_cursor::labels_lower(std::uint8_t* out, std::size_t cap, std::size_t* length) {
  walk_labels<true>(out, cap, length, kCompressed);
}

void wire_cursor::strict_labels(std::uint8_t* out, std::size_t cap, std::size_t* length) {
  walk_labels<false>(out, cap, length, kStrict);
}

void wire_cursor::skip_name() {
  no_text none;
  walk_name(none, kCompressed);
}

bool wire_cursor::same_labels(const std::uint8_t* want, std::size_t n) {
  labels_match match{want, n};
  walk_name(match, kStrict);
  if (!failed_ && !match.whole()) failed_ = true;
  return !failed_;
}

bool read_name_at(const std::uint8_t* msg, std::size_t len, std::size_t* offset, char (&out)[kNameText]) {
  wire_cursor c(msg, len, *offset);
  c.name(out);
  if (!c.ok()) return false;
  *offset = c.pos();
  return true;
}

bool view_name(const message_view& view, std::size_t offset, char (&out)[kNameText]) {
  return read_name_at(view.msg, view.len, &offset, out);
}

bool view_name_escaped(const message_view& view, std::size_t offset, char (&out)[kNameText]) {
  wire_cursor c(view.msg, view.len, offset);
  c.name_escaped(out);
  return c.ok();
}

bool view_name_lower(const message_view& view, std::size_t offset, char (&out)[kNameText], std::size_t* length) {
  wire_cursor c(view.msg, view.len, offset);
  c.name_lower(out, length);
  return c.ok();
}

bool view_labels(const message_view& view, std::size_t offset, std::uint8_t* out, std::size_t cap,
                 std::size_t* length) {
  wire_cursor c(view.msg, view.len, offset);
  c.labels(out, cap, length);
  return c.ok();
}

bool view_labels_lower(const message_view& view, std::size_t offset, std::uint8_t* out, std::size_t cap,
                       std::size_t* length) {
  wire_cursor c(view.msg, view.len, offset);
  c.labels_lower(out, cap, length);
  return c.ok();
}

// ---- the parse ----------------------------------------------------------------------

namespace {

bool read_question(wire_cursor& c, question_view* q) {
  const std::size_t at = c.pos();
  c.skip_name();
  q->qtype = c.u16();
  const std::uint16_t qclass = c.u16();
  q->name = static_cast<std::uint16_t>(at);
  q->qclass = qclass & ~kTopBit;
  q->unicast_response = (qclass & kTopBit) != 0;
  return c.ok();
}

bool read_record(wire_cursor& c, wire_section section, record_view* r) {
  const std::size_t at = c.pos();
  c.skip_name();
  r->type = c.u16();
  const std::uint16_t rclass = c.u16();
  r->ttl = c.u32();
  r->rdlength = c.u16();
  const std::size_t rdata = c.pos();
  c.skip(r->rdlength);
  r->owner = static_cast<std::uint16_t>(at);
  r->rclass = rclass & ~kTopBit;
  r->cache_flush = (rclass & kTopBit) != 0;
  r->rdata = static_cast<std::uint16_t>(rdata);
  r->section = section;
  return c.ok();
}

// Reads the records of one section; false when one of them could not be read.
bool read_section(wire_cursor& c, wire_section section, message_view* v) {
  const int index = static_cast<int>(section) - 1;
  const std::uint16_t count = index == 0 ? v->ancount : index == 1 ? v->nscount : v->arcount;
  std::uint16_t& read = v->section_records[index];
  for (std::uint16_t i = 0; i < count; ++i) {
    if (v->record_count == kMaxViewRecords) {
      v->over_capacity = true;
      return false;
    }
    if (!read_record(c, section, &v->records[v->record_count])) return false;
    ++v->record_count;
    ++read;
  }
  return true;
}

bool read_questions(wire_cursor& c, message_view* v) {
  for (std::uint16_t i = 0; i < v->qdcount; ++i) {
    if (v->question_count == kMaxViewQuestions) {
      v->over_capacity = true;
      return false;
    }
    if (!read_question(c, &v->questions[v->question_count])) return false;
    ++v->question_count;
  }
  return true;
}

}  // namespace

bool parse_message(const std::uint8_t* msg, std::size_t len, message_view* out) {
  if (len > kMaxViewBytes) len = kMaxViewBytes;
  out->msg = msg;
  out->len = len;
  out->question_count = 0;
  out->record_count = 0;
  std::memset(out->section_records, 0, sizeof out->section_records);
  out->over_capacity = false;
  out->stopped = wire_section::question;

  out->header_ok = msg != nullptr && len >= kHeaderSize;
  if (!out->header_ok) return false;
  // Past this check the header's six fields are all there.
  wire_cursor c(msg, len);
  out->id = c.u16();
  out->flags = c.u16();
  out->qdcount = c.u16();
  out->ancount = c.u16();
  out->nscount = c.u16();
  out->arcount = c.u16();

  if (!read_questions(c, out)) return true;
  for (const wire_section section : {wire_section::answer, wire_section::authority, wire_section::additional}) {
    out->stopped = section;
    if (!read_section(c, section, out)) return true;
  }
  out->stopped = wire_section::none;
  return true;
}

}  // namespace qmdns
