// The asker's copy of a reply for a conventional resolver (RFC 6762, section
// 6.7): a query from a source port other than 5353 comes from a stub resolver
// such as dig or the C library's, which expects a plain DNS answer to the
// question it asked.
#include "responder/legacy.h"

#include <cstring>

namespace qmdns {

namespace {

constexpr std::uint64_t kQuestionTail = 4;  // type, class
constexpr std::uint16_t kClassTopBit = 0x8000;  // unicast-response in a question, cache-flush in a record
constexpr std::uint8_t kLegacyTtlCap = 10;
constexpr std::uint16_t kFlagTruncated = 0x0200;  // TC

// Repeats the questions that the reply answers: those the parse could read,
// as the reply builder reads them. Compressed names come out spelled in full,
// label by label, since a label may hold a dot (RFC 6763, 4.3).
// Returns how many were written, or -1 when they do not all fit.
int repeat_questions(const message_view& query, packet_buffer* out) {
  int written = 0;
  for (std::uint16_t i = 0; i < query.question_count; ++i) {
    const question_view& q = query.questions[i];
    char name[kNameText];
    if (!view_name(query, q.name, name)) break;
    std::size_t n = 0;
    if (!view_labels(query, q.name, out->data + out->cursor, kMaxMessage - out->cursor, &n)) return -1;
    out->cursor += n;
    if (kMaxMessage - out->cursor < kQuestionTail) return -1;
    // Type and class as asked, the unicast-response bit included.
    const std::uint16_t qclass = q.unicast_response ? q.qclass | kClassTopBit : q.qclass;
    const std::uint8_t tail[kQuestionTail] = {static_cast<std::uint8_t>(q.qtype >> 8), static_cast<std::uint8_t>(q.qtype),
                                              static_cast<std::uint8_t>(qclass >> 8), static_cast<std::uint8_t>(qclass)};
    std::memcpy(out->data + out->cursor, tail, kQuestionTail);
    out->cursor += kQuestionTail;
    ++written;
  }
  return written;
}

// Where one record of the reply lies, and its TTL, which the copy may cap.
struct reply_record {
  std::size_t start;
  std::size_t fixed;  // offset of TYPE
  std::size_t end;
  std::uint32_t ttl;
};

// Reads the record at the cursor; false when it is not whole. The library
// writes names uncompressed, and a record copied into a message of another
// layout could not keep a pointer, so one is not taken.
bool next_record(wire_cursor& c, reply_record* r) {
  r->start = c.pos();
  c.skip_uncompressed_name();
  r->fixed = c.pos();
  c.skip(4);  // TYPE, CLASS
  r->ttl = c.u32();
  c.skip(c.u16());
  r->end = c.pos();
  return c.ok();
}

// Copies one record, cache-flush bit cleared and TTL capped.
void copy_record(const std::uint8_t* records, const reply_record& r, packet_buffer* out) {
  static constexpr std::uint8_t kCappedTtl[4] = {0, 0, 0, kLegacyTtlCap};
  std::uint8_t* at = out->data + out->cursor;
  std::memcpy(at, records + r.start, r.end - r.start);
  std::uint8_t* fixed = at + (r.fixed - r.start);
  fixed[2] = static_cast<std::uint8_t>(fixed[2] & ~(kClassTopBit >> 8));
  if (r.ttl > kLegacyTtlCap) std::memcpy(fixed + 4, kCappedTtl, sizeof kCappedTtl);
  out->cursor += r.end - r.start;
}

}  // namespace

std::uint64_t build_legacy_reply(const message_view& query, const query_reply& reply, packet_buffer* out) {
  out->cursor = 0;
  if (!query.header_ok || reply.pb.cursor < kHeaderSize || reply.pb.cursor > kMaxMessage) return 0;
  std::uint16_t flags = wire_cursor(reply.pb.data, reply.pb.cursor, 2).u16();
  dns_write_header(out, static_cast<std::uint8_t>(query.id >> 8), static_cast<std::uint8_t>(query.id), flags);
  const int questions = repeat_questions(query, out);
  if (questions < 0) {
    out->cursor = 0;
    return 0;
  }

  // Records that no longer fit beside the questions are dropped from the end,
  // additional ones first since they come last. A resolver takes one
  // message, so the answers of the reply's further messages are left out too.
  wire_cursor records(reply.pb.data, reply.pb.cursor, kHeaderSize);
  const unsigned total = static_cast<unsigned>(reply.answers) + reply.additionals;
  std::uint16_t answers = 0;
  std::uint16_t additionals = 0;
  for (unsigned i = 0; i < total; ++i) {
    reply_record r;
    if (!next_record(records, &r) || r.end - r.start > kMaxMessage - out->cursor) break;
    copy_record(reply.pb.data, r, out);
    if (i < reply.answers)
      ++answers;
    else
      ++additionals;
  }
  if (answers == 0) {
    out->cursor = 0;
    return 0;
  }
  // RFC 6762, section 6.7 (and RFC 2181, 9): an answer left out marks the
  // message as cut, so the resolver may ask again over another way; left-out
  // additional records do not.
  if (answers < reply.answers || reply.first.next < reply.answer_count) {
    flags = static_cast<std::uint16_t>(flags | kFlagTruncated);
    dns_set_u16(out, 2, flags);
  }
  dns_set_u16(out, 4, static_cast<std::uint16_t>(questions));
  dns_set_u16(out, 6, answers);
  dns_set_u16(out, 8, 0);
  dns_set_u16(out, 10, additionals);
  return out->cursor;
}

}  // namespace qmdns
