// SPDX-License-Identifier: MIT
// DNS wire format: names in wire form, the one bounded writer of every
// message the library sends (multicast and unicast), the resource records
// that the responder publishes, and TXT data from JSON. Functions over
// caller-owned buffers and their arguments; no globals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/core.h"

namespace qmdns {

class wire_cursor;

// The longest name in wire form, root byte included (RFC 1035, 3.1).
inline constexpr std::size_t kWireName = 255;

// A domain name in uncompressed wire form: the names of the link, encoded
// once and then copied whole into every reply and announcement, and those of
// a DNS zone.
struct wire_name {
  std::uint8_t bytes[kWireName];
  std::uint16_t len;  // bytes used, root byte included; 0 when not encoded (or invalid)

  std::span<const std::uint8_t> wire() const { return {bytes, len}; }
};

// The same labels, ASCII letters compared without case (RFC 1035, 2.3.3;
// RFC 4343). A name that was never encoded equals none.
bool wire_name_equal(const wire_name& a, const wire_name& b);

// A DNS message under construction, or finished: cursor bytes of data hold it.
struct packet_buffer {
  std::uint8_t data[kMaxMessage];
  std::uint64_t cursor;
};

// Where the header holds the counts of the four sections.
inline constexpr std::size_t kQdcountOffset = 4;
inline constexpr std::size_t kAncountOffset = 6;
inline constexpr std::size_t kNscountOffset = 8;
inline constexpr std::size_t kArcountOffset = 10;

// Where the labels of the names a compressing writer has written begin (RFC
// 1035, 4.1.4): what a later name may point at.
inline constexpr int kCompressionLabels = 256;
struct name_table {
  std::uint16_t at[kCompressionLabels];
  std::uint32_t hash[kCompressionLabels];  // wire_fold_hash of the name from there
  int count;
};

// Appends to a caller-owned buffer. A write that does not fit fails the
// writer, and every write after a failure does nothing, so a caller writes a
// whole structure and checks ok() once (as wire_cursor reads). rewind() takes
// back everything written since a mark, the failure included: a record that
// does not fit is dropped whole and the next one may still fit. Nothing is
// ever written past the buffer.
class wire_writer {
 public:
  explicit wire_writer(std::span<std::uint8_t> buf, std::size_t start = 0)
      : buf_(buf.data()), limit_(buf.size()), len_(start), end_(start > buf.size() ? start : buf.size()),
        failed_(start > buf.size()) {}

  void u8(std::uint8_t v) {
    if (std::uint8_t* p = extend(1)) p[0] = v;
  }
  void u16(std::uint16_t v) {
    if (std::uint8_t* p = extend(2)) store16(p, v);
  }
  void u32(std::uint32_t v) {
    if (std::uint8_t* p = extend(4)) store32(p, v);
  }
  void u48(std::uint64_t v) {
    if (std::uint8_t* p = extend(6)) {
      store16(p, static_cast<std::uint16_t>(v >> 32));
      store32(p + 2, static_cast<std::uint32_t>(v));
    }
  }
  void bytes(std::span<const std::uint8_t> b) {
    if (std::uint8_t* p = extend(b.size()); p != nullptr && !b.empty()) std::memcpy(p, b.data(), b.size());
  }
  // A name in wire form; it fails the writer when it was never encoded. With
  // compression on, its labels up to the longest suffix already in the
  // message, then a pointer to that suffix; else the whole name.
  void name(const wire_name& n) {
    if (n.len == 0) {
      fail();
      return;
    }
    if (names_ != nullptr) {
      compressed_name(n);
      return;
    }
    bytes(n.wire());
  }
  // The labels of a dotted text as the link's names are given, and the root:
  // split at every dot (a backslash is an ordinary byte), a label over 63
  // bytes cut to 63, empty labels left out. Never compressed.
  void text_name(const char* dotted);
  // One label: its length byte and its bytes; 1 to 63 bytes, or the writer fails.
  void label(std::span<const std::uint8_t> l);
  void label(std::string_view l) { label({reinterpret_cast<const std::uint8_t*>(l.data()), l.size()}); }
  // The name at from, read by the cursor (pointers followed) and written out
  // uncompressed, root byte included; moves from past it. Fails the writer
  // when it does not fit, and both when it cannot be read.
  void copy_name(wire_cursor& from);

  // A 12-byte header with its four counts zero; set_u16 fills them in later.
  void header(std::uint16_t id, std::uint16_t flags) {
    if (std::uint8_t* p = extend(12)) {
      std::memset(p, 0, 12);
      store16(p, id);
      store16(p + 2, flags);
    }
  }
  // Record head: owner, type, class, TTL; then rdata_begin()/rdata_end() around the RDATA.
  void rr_head(const wire_name& owner, std::uint16_t type, std::uint16_t rclass, std::uint32_t ttl) {
    name(owner);
    if (std::uint8_t* p = extend(8)) {
      store16(p, type);
      store16(p + 2, rclass);
      store32(p + 4, ttl);
    }
  }
  std::size_t rdata_begin() {
    const std::size_t at = len_;
    u16(0);
    return at;
  }
  void rdata_end(std::size_t at) {
    if (!failed_ && at + 2 <= len_) store16(buf_ + at, static_cast<std::uint16_t>(len_ - at - 2));
  }
  // Both at once: the record head and its RDLENGTH to come, written in one
  // go; returns what rdata_end() takes.
  std::size_t rr_begin(const wire_name& owner, std::uint16_t type, std::uint16_t rclass, std::uint32_t ttl) {
    name(owner);
    const std::size_t at = len_ + 8;
    if (std::uint8_t* p = extend(10)) {
      store16(p, type);
      store16(p + 2, rclass);
      store32(p + 4, ttl);
      store16(p + 8, 0);
    }
    return at;
  }
  // Overwrites two bytes already written; fails the writer for any others.
  void set_u16(std::size_t at, std::uint16_t v) {
    if (failed_ || at > len_ || len_ - at < 2) {
      fail();
      return;
    }
    store16(buf_ + at, v);
  }

  // Compression of the names written from now on (RFC 1035, 4.1.4): off
  // unless asked for, so a message goes out uncompressed by default. The
  // table is the caller's, and lives as long as the writer writes.
  void compress(name_table& table) {
    names_ = &table;
    table.count = 0;
  }

  struct mark {
    std::size_t len;
    int names;
    bool failed;
  };
  mark here() const { return {len_, names_ != nullptr ? names_->count : 0, failed_}; }
  void rewind(const mark& m) {
    len_ = m.len;
    failed_ = m.failed;
    end_ = m.failed ? m.len : limit_;
    if (names_ != nullptr) names_->count = m.names;
  }

  bool ok() const { return !failed_; }
  // From now on nothing fits.
  void fail() {
    failed_ = true;
    end_ = len_;
  }
  std::size_t size() const { return len_; }

 private:
  // The next n bytes, the length moved past them; nullptr (and the writer
  // failed) when they do not fit. A failed writer has no room left at all
  // (end_ is its length), so one comparison serves both.
  std::uint8_t* extend(std::size_t n) {
    if (n > end_ - len_) {
      fail();
      return nullptr;
    }
    std::uint8_t* p = buf_ + len_;
    len_ += n;
    return p;
  }
  static void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  static void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  }
  void compressed_name(const wire_name& n);
  // Where a name equal to the labels of suffix (whose hash is given) begins
  // in the message, or -1.
  int find_suffix(const std::uint8_t* suffix, std::size_t n, std::uint32_t hash) const;

  std::uint8_t* buf_;
  std::size_t limit_;  // the buffer's size
  std::size_t len_;
  std::size_t end_;    // limit_, or len_ once failed
  bool failed_;
  name_table* names_ = nullptr;
};

// The name w wrote from the start of out->bytes, as out's length: false
// (len 0) when it did not fit.
bool close_name(const wire_writer& w, wire_name* out);

// Reads a possibly compressed name at *offset into out (at most 511 chars);
// 1 and *offset moved past the name, or 0 with *offset unchanged.
int dns_read_name(const std::uint8_t* msg, std::uint64_t len, std::uint64_t* offset, char (&out)[kNameText]);

// Addresses in network byte order, as they go into A and AAAA RDATA.
using ipv4_address = std::array<std::uint8_t, 4>;
using ipv6_address = std::array<std::uint8_t, 16>;

// Record writers: 1 when the whole record was appended, else 0 with the
// writer as it was. Unique records (RFC 6762, 10.2) carry the cache-flush bit
// unless the caller gives the class without it; a PTR is shared unless it is
// given with the bit (a reverse mapping).
int dns_add_a_record(wire_writer& w, const wire_name& owner, const ipv4_address& addr, std::uint32_t ttl,
                     std::uint16_t rclass = kClassInFlush);
int dns_add_aaaa_record(wire_writer& w, const wire_name& owner, const ipv6_address& addr, std::uint32_t ttl,
                        std::uint16_t rclass = kClassInFlush);
int dns_add_ptr_record(wire_writer& w, const wire_name& owner, const wire_name& target, std::uint32_t ttl,
                       std::uint16_t rclass = kClassIn);
int dns_add_srv_record(wire_writer& w, const wire_name& owner, std::int32_t port, const wire_name& target,
                       std::uint32_t ttl, std::uint16_t rclass = kClassInFlush);
// SRV RDATA before its target: priority, weight, port.
inline constexpr std::size_t kSrvFixed = 6;
int dns_add_txt_record(wire_writer& w, const wire_name& owner, const std::uint8_t* txt, std::uint64_t txt_len,
                       std::uint32_t ttl, std::uint16_t rclass = kClassInFlush);

// Turns a flat JSON object text into TXT RDATA; always leaves 1..1023 valid bytes.
void parse_txt_json(const char* json, std::uint8_t (&out)[kTxtBytes], std::uint64_t* out_len);

// Encodes a dotted text as wire_writer::text_name writes it; false (len 0)
// when it does not fit kWireName bytes.
bool dns_encode_name(const char* text, wire_name* out);

// "_services._dns-sd._udp.local" in wire form.
const wire_name& enumeration_wire_name();

// What the record-set builder compares service types by first: FNV-1a
// of the type with ASCII letters folded to lower case (at most 63 characters
// are read).
std::uint32_t type_fold_hash(const char* type);
// A hash of n bytes of a name in wire form with ASCII letters folded to
// lower case (length bytes are no letters and stay as they are), to pass
// over most names of ours before comparing them. lower_name_hash is the same
// for bytes already in lower case, eight at a time.
std::uint32_t wire_fold_hash(const std::uint8_t* bytes, std::size_t n);
std::uint32_t lower_name_hash(const std::uint8_t* bytes, std::size_t n);

}  // namespace qmdns
