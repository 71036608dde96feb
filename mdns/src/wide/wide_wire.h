// SPDX-License-Identifier: MIT
// Unicast DNS messages (updates, TSIG, queries to a server): their header,
// records and names as presentation text, read with the one cursor and
// written with the one writer. Names are kept in wire form and built from
// labels, so an instance label may hold dots and spaces; nothing here
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wire/codec.h"
#include "wire/wire.h"

namespace qmdns {

// Where constants.h already names a value, the name here is that constant.
inline constexpr std::size_t kWideLabelMax = kMaxLabel;
inline constexpr std::size_t kWideMessageMax = 65535;  // the TCP length prefix bounds every message
inline constexpr std::size_t kWideHeader = kHeaderSize;

inline constexpr std::uint16_t kRrA = kTypeA;
inline constexpr std::uint16_t kRrSoa = 6;
inline constexpr std::uint16_t kRrPtr = kTypePtr;
inline constexpr std::uint16_t kRrTxt = kTypeTxt;
inline constexpr std::uint16_t kRrAaaa = kTypeAaaa;
inline constexpr std::uint16_t kRrSrv = kTypeSrv;
inline constexpr std::uint16_t kRrOpt = 41;
inline constexpr std::uint16_t kRrTsig = 250;
inline constexpr std::uint16_t kRrAny = kTypeAny;
inline constexpr std::uint16_t kClassIN = kClassIn;
inline constexpr std::uint16_t kClassNone = 254;
inline constexpr std::uint16_t kClassAny = 255;

inline constexpr std::uint8_t kOpQuery = 0;
inline constexpr std::uint8_t kOpUpdate = 5;

// Response codes (RFC 1035, RFC 2136 §2.2) and the TSIG errors (RFC 8945 §3).
inline constexpr std::uint16_t kRcodeNoError = 0;
inline constexpr std::uint16_t kRcodeFormErr = 1;
inline constexpr std::uint16_t kRcodeServFail = 2;
inline constexpr std::uint16_t kRcodeNxDomain = 3;
inline constexpr std::uint16_t kRcodeNotImp = 4;
inline constexpr std::uint16_t kRcodeRefused = 5;
inline constexpr std::uint16_t kRcodeYxDomain = 6;
inline constexpr std::uint16_t kRcodeYxRrset = 7;
inline constexpr std::uint16_t kRcodeNxRrset = 8;
inline constexpr std::uint16_t kRcodeNotAuth = 9;
inline constexpr std::uint16_t kRcodeNotZone = 10;
inline constexpr std::uint16_t kTsigBadSig = 16;
inline constexpr std::uint16_t kTsigBadKey = 17;
inline constexpr std::uint16_t kTsigBadTime = 18;
inline constexpr std::uint16_t kTsigBadTrunc = 22;

// Names are the library's one name type (wire_name, wire/codec.h), here
// read from and written as presentation text.
//
// Presentation text ("example.com", "_http._tcp.example.com.", "a\.b.example")
// to wire form; \. and \DDD escapes as in RFC 1035 §5.1. False (len 0) on an
// empty label, a label over 63 bytes or a name over 255.
bool wide_name_from_text(std::string_view text, wire_name* out);
// label + "." + suffix; the label is taken as raw bytes (one label, dots and
// all). False (len 0) when it is empty, too long or the result would be.
bool wide_name_prepend(std::span<const std::uint8_t> label, const wire_name& suffix, wire_name* out);
bool wide_name_prepend(std::string_view label, const wire_name& suffix, wire_name* out);
// Prepends the labels of a dotted text (such as "_http._tcp") to suffix.
bool wide_name_prepend_text(std::string_view dotted, const wire_name& suffix, wire_name* out);
// Lower-cases ASCII letters: the canonical form TSIG digests (RFC 8945 §4.3.3).
void wide_name_canonical(wire_name* name);
// True when name ends with the labels of suffix (or equals it).
bool wide_name_under(const wire_name& name, const wire_name& suffix);
// Presentation text with dots and backslashes inside labels escaped; cut at
// cap - 1, always terminated. Returns the length written.
std::size_t wide_name_to_text(const wire_name& name, char* out, std::size_t cap);

// Messages are written with the library's one writer (wire_writer,
// wire/codec.h), uncompressed: updates and TSIG digests name every owner in
// full.

// Reads a message with the library's one bounded cursor (wire.h), sticky
// like the writer: after a read past the end or a bad name, every later read
// returns zero and ok() stays false. Names are read by the stricter rules of
// replies from a server (wire_cursor::strict_labels).
class wire_reader {
 public:
  explicit wire_reader(std::span<const std::uint8_t> msg, std::size_t at = 0)
      : c_(msg.empty() ? &kNothing : msg.data(), msg.size(), at) {}
  std::uint8_t u8() { return c_.u8(); }
  std::uint16_t u16() { return c_.u16(); }
  std::uint32_t u32() { return c_.u32(); }
  std::uint64_t u48() {
    const std::uint64_t hi = c_.u16();
    return (hi << 32) | c_.u32();
  }
  // A span of n bytes at the cursor (empty after an error).
  std::span<const std::uint8_t> bytes(std::size_t n) {
    const std::uint8_t* p = c_.bytes(n);
    return p != nullptr ? std::span<const std::uint8_t>(p, n) : std::span<const std::uint8_t>();
  }
  // A name, following compression pointers (RFC 1035 §4.1.4); len 0 on failure.
  void name(wire_name* out) {
    std::size_t len = 0;
    c_.strict_labels(out->bytes, sizeof out->bytes, &len);
    out->len = static_cast<std::uint16_t>(len);
  }
  void skip(std::size_t n) { c_.skip(n); }
  bool ok() const { return c_.ok(); }
  std::size_t pos() const { return c_.pos(); }
  std::size_t remaining() const { return c_.remaining(); }
  void fail() { c_.fail(); }

 private:
  static constexpr std::uint8_t kNothing = 0;  // what an empty message points at
  wire_cursor c_;
};

// The fixed header of a message.
struct wide_header {
  std::uint16_t id, flags, qd, an, ns, ar;
  std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0xF); }
  std::uint8_t rcode() const { return static_cast<std::uint8_t>(flags & 0xF); }
  bool response() const { return (flags & 0x8000) != 0; }
  bool truncated() const { return (flags & 0x0200) != 0; }
};
bool wide_read_header(std::span<const std::uint8_t> msg, wide_header* out);
void wide_write_header(wire_writer& w, const wide_header& h);

// One resource record's fixed fields with its RDATA as offsets into the message.
struct wide_rr_head {
  wire_name owner;
  std::uint16_t type, rclass;
  std::uint32_t ttl;
  std::size_t at;  // where the record starts
  std::size_t rdata_at, rdata_len;
};
// Reads owner, type, class, TTL and RDLENGTH and steps over the RDATA.
bool wide_read_rr(wire_reader& r, wide_rr_head* out);
// Steps over one question (name, type, class).
bool wide_skip_question(wire_reader& r);

// Steps over the questions and calls f(rr, section) for each record of the
// answer, authority and additional sections in turn; f returns false to stop
// there. False when the header, a question or a record reached cannot be read.
template <class F>
bool wide_each_rr(std::span<const std::uint8_t> msg, F f) {
  wide_header h;
  if (!wide_read_header(msg, &h)) return false;
  wire_reader r(msg, kWideHeader);
  for (unsigned i = 0; i < h.qd; ++i)
    if (!wide_skip_question(r)) return false;
  const std::uint16_t counts[] = {h.an, h.ns, h.ar};
  const wire_section sections[] = {wire_section::answer, wire_section::authority, wire_section::additional};
  for (int s = 0; s < 3; ++s)
    for (unsigned i = 0; i < counts[s]; ++i) {
      wide_rr_head rr;
      if (!wide_read_rr(r, &rr)) return false;
      if (!f(rr, sections[s])) return true;
    }
  return true;
}

// A random message ID from the kernel's generator.
std::uint16_t wide_random_id();
// Overwrites a buffer so the compiler cannot drop the store (for secrets).
void wide_wipe(void* p, std::size_t n);

}  // namespace qmdns
