// SPDX-License-Identifier: MIT
// parse_message on arbitrary bytes. After every input the view must hold
// together: the header fields as the bytes state them; every offset and
// length inside the message; the counts within the arrays and within what
// the header claims; the entries back to back in message order, each field
// as the bytes at its place state it; every name at an offset readable; and
// where the reading stopped consistent with what was read. A message of at
// most 4096 bytes never fills an array.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wire/wire.h"

using namespace qmdns;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "parse_message: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(be16(p)) << 16) | be16(p + 2);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The name at offset reads, terminated, and its lower-case form matches it;
// returns the offset just past the name where it stands.
std::size_t check_name(const message_view& v, std::size_t offset) {
  check(offset < v.len, "name offset outside the message");
  char text[kNameText];
  std::memset(text, 0x5A, sizeof text);
  std::size_t end = offset;
  check(read_name_at(v.msg, v.len, &end, text), "name at an offset in the view does not read");
  check(std::memchr(text, '\0', sizeof text) != nullptr, "name not terminated");
  check(end > offset && end <= v.len, "name ends outside the message");
  char folded[kNameText];
  std::size_t folded_len = 0;
  check(view_name_lower(v, offset, folded, &folded_len), "lower-case reading fails where the reading does not");
  // Labels may hold zero bytes, so lengths are not strlen's.
  check(folded_len < kNameText && folded[folded_len] == '\0' && text[folded_len] == '\0', "lower-case length differs");
  for (std::size_t i = 0; i < folded_len; ++i) check(folded[i] == lower(text[i]), "lower-case text differs");
  return end;
}

std::uint16_t section_count(const message_view& v, int index) {
  return index == 0 ? v.ancount : index == 1 ? v.nscount : v.arcount;
}

// Where the reading stopped agrees with what was read in each part.
void check_stop(const message_view& v) {
  const int stop = static_cast<int>(v.stopped);  // 0 question .. 3 additional, 4 none
  check(stop <= static_cast<int>(wire_section::none), "stopping point out of range");
  check(stop == 0 ? v.question_count < v.qdcount : v.question_count == v.qdcount,
        "questions read disagree with the stopping point");
  for (int i = 0; i < 3; ++i) {
    const int section = i + 1;
    const std::uint16_t read = v.section_records[i];
    if (section < stop) check(read == section_count(v, i), "a section before the stop is not whole");
    if (section == stop) check(read < section_count(v, i), "the section of the stop is whole");
    if (section > stop) check(read == 0, "records read after the stop");
  }
  if (v.over_capacity) check(v.stopped != wire_section::none, "over capacity without a stop");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of its own, exactly as long as the message, so that a read past
  // its end is caught.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  const std::uint8_t* msg = bytes.get();
  static message_view v;
  std::memset(&v, 0xA5, sizeof v);  // nothing may be left unwritten that is read
  const bool parsed = parse_message(msg, size, &v);

  check(parsed == (size >= kHeaderSize) && v.header_ok == parsed, "verdict differs from the header size");
  if (!parsed) return 0;
  check(v.msg == msg && v.len == (size < kMaxViewBytes ? size : kMaxViewBytes), "message not kept as given");
  check(v.id == be16(msg) && v.flags == be16(msg + 2) && v.qdcount == be16(msg + 4) && v.ancount == be16(msg + 6) &&
            v.nscount == be16(msg + 8) && v.arcount == be16(msg + 10),
        "header fields differ from the bytes");
  check(v.question_count <= kMaxViewQuestions && v.record_count <= kMaxViewRecords, "counts beyond capacity");
  check(v.section_records[0] + v.section_records[1] + v.section_records[2] == v.record_count,
        "section counts do not add up");
  check(!v.over_capacity || size > kMaxMessage, "a message of at most 4096 bytes filled an array");
  check_stop(v);

  // Entries back to back from the header on, each field as its bytes state it.
  std::size_t at = kHeaderSize;
  for (std::uint16_t i = 0; i < v.question_count; ++i) {
    const question_view& q = v.questions[i];
    check(q.name == at, "question not where the one before ended");
    at = check_name(v, q.name);
    check(at + 4 <= v.len, "question fields outside the message");
    check(q.qtype == be16(msg + at), "QTYPE differs from the bytes");
    const std::uint16_t qclass = be16(msg + at + 2);
    check(q.qclass == (qclass & 0x7FFF) && q.unicast_response == ((qclass & 0x8000) != 0),
          "QCLASS or its unicast-response bit differs from the bytes");
    at += 4;
  }
  int last_section = 1;
  for (std::uint16_t i = 0; i < v.record_count; ++i) {
    const record_view& r = v.records[i];
    check(r.owner == at, "record not where the one before ended");
    const std::size_t fixed = check_name(v, r.owner);
    check(fixed + 10 == r.rdata, "RDATA does not follow the fixed fields");
    check(static_cast<std::size_t>(r.rdata) + r.rdlength <= v.len, "RDATA runs past the message");
    const std::uint16_t rclass = be16(msg + fixed + 2);
    check(r.type == be16(msg + fixed) && r.rclass == (rclass & 0x7FFF) &&
              r.cache_flush == ((rclass & 0x8000) != 0) && r.ttl == be32(msg + fixed + 4) &&
              r.rdlength == be16(msg + fixed + 8),
          "record fields differ from the bytes");
    const int section = static_cast<int>(r.section);
    check(section >= last_section && section <= 3, "records out of section order");
    last_section = section;
    at = r.rdata + r.rdlength;
  }
  for (int s = 1, first = 0; s <= 3; first += v.section_records[s - 1], ++s)
    for (std::uint16_t k = 0; k < v.section_records[s - 1]; ++k)
      check(static_cast<int>(v.records[first + k].section) == s, "a record carries another section");
  return 0;
}
