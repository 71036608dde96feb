// The asker's copy of a reply for a conventional resolver (RFC 6762, section
// 6.7): a query from a source port other than 5353 comes from a stub resolver
// such as dig or the C library's, which expects a plain DNS answer to the
// question it asked.
#include <cstring>

#include "responder.h"

namespace qmdns {

namespace {

constexpr std::uint64_t kHeaderSize = 12;
constexpr std::uint64_t kQuestionTail = 4;   // type, class
constexpr std::uint64_t kRecordFixed = 10;   // type, class, TTL, RDLENGTH
constexpr std::uint8_t kCacheFlushBit = 0x80;  // top bit of the class
constexpr std::uint32_t kLegacyTtlCap = 10;

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t read_u32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

void write_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Repeats the questions that the reply answers, read the way the reply builder
// reads them: up to QDCOUNT, up to the end of the message, up to the first one
// that cannot be read. Compressed names come out spelled in full. Returns how
// many were written, or -1 when they do not all fit.
int repeat_questions(const std::uint8_t* query, std::size_t query_len, packet_buffer* out) {
  const std::uint16_t qdcount = read_u16(query + 4);
  std::uint64_t pos = kHeaderSize;
  int written = 0;
  while (written < qdcount && pos < query_len) {
    char name[kNameText];
    if (dns_read_name(query, query_len, &pos, name) == 0) break;
    if (pos > query_len || query_len - pos < kQuestionTail) break;
    if (dns_write_name(out->data, kMaxMessage, &out->cursor, name) == 0) return -1;
    if (kMaxMessage - out->cursor < kQuestionTail) return -1;
    std::memcpy(out->data + out->cursor, query + pos, kQuestionTail);  // type and class as asked
    out->cursor += kQuestionTail;
    pos += kQuestionTail;
    ++written;
  }
  return written;
}

// Bytes of the record at pos, or 0 when it is not whole before end. The
// library writes names uncompressed, so a length byte above 63 is not ours.
std::uint64_t record_size(const std::uint8_t* msg, std::uint64_t end, std::uint64_t pos) {
  std::uint64_t p = pos;
  while (p < end && msg[p] != 0) {
    if (msg[p] > kMaxLabel) return 0;
    p += 1 + msg[p];
  }
  if (p >= end || end - (p + 1) < kRecordFixed) return 0;
  const std::uint64_t fixed = p + 1;
  const std::uint64_t rdlength = read_u16(msg + fixed + 8);
  if (end - (fixed + kRecordFixed) < rdlength) return 0;
  return fixed + kRecordFixed + rdlength - pos;
}

// Copies one record, cache-flush bit cleared and TTL capped.
void copy_record(const std::uint8_t* record, std::uint64_t size, packet_buffer* out) {
  std::uint8_t* at = out->data + out->cursor;
  std::memcpy(at, record, size);
  std::uint64_t fixed = 0;
  while (at[fixed] != 0) fixed += 1 + at[fixed];
  fixed += 1;
  at[fixed + 2] = static_cast<std::uint8_t>(at[fixed + 2] & ~kCacheFlushBit);
  if (read_u32(at + fixed + 4) > kLegacyTtlCap) write_u32(at + fixed + 4, kLegacyTtlCap);
  out->cursor += size;
}

}  // namespace

std::uint64_t build_legacy_reply(const std::uint8_t* query, std::size_t query_len, const query_reply& reply,
                                 packet_buffer* out) {
  out->cursor = 0;
  if (query == nullptr || query_len < kHeaderSize || reply.pb.cursor < kHeaderSize ||
      reply.pb.cursor > kMaxMessage)
    return 0;
  dns_write_header(out, query[0], query[1], read_u16(reply.pb.data + 2));
  const int questions = repeat_questions(query, query_len, out);
  if (questions < 0) {
    out->cursor = 0;
    return 0;
  }

  // Records that no longer fit beside the questions are dropped from the end,
  // additional ones first since they come last.
  const std::uint8_t* records = reply.pb.data;
  const std::uint64_t end = reply.pb.cursor;
  const unsigned total = static_cast<unsigned>(reply.answers) + reply.additionals;
  std::uint16_t answers = 0;
  std::uint16_t additionals = 0;
  std::uint64_t pos = kHeaderSize;
  for (unsigned i = 0; i < total; ++i) {
    const std::uint64_t size = record_size(records, end, pos);
    if (size == 0 || size > kMaxMessage - out->cursor) break;
    copy_record(records + pos, size, out);
    pos += size;
    if (i < reply.answers)
      ++answers;
    else
      ++additionals;
  }
  if (answers == 0) {
    out->cursor = 0;
    return 0;
  }
  dns_set_u16(out, 4, static_cast<std::uint16_t>(questions));
  dns_set_u16(out, 6, answers);
  dns_set_u16(out, 8, 0);
  dns_set_u16(out, 10, additionals);
  return out->cursor;
}

}  // namespace qmdns
