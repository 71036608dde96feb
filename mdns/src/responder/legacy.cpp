// SPDX-License-Identifier: MIT
// The asker's copy of a reply for a conventional resolver (RFC 6762, section
// 6.7): a query from a source port other than 5353 comes from a stub resolver
// such as dig or the C library's, which expects a plain DNS answer to the
// question it asked.
#include "responder/legacy.h"

#include <algorithm>

namespace qmdns {

namespace {

constexpr std::uint16_t kClassTopBit = 0x8000;  // unicast-response in a question
constexpr std::uint32_t kLegacyTtlCap = 10;
constexpr std::uint16_t kFlagTruncated = 0x0200;  // TC

// Repeats the questions that the reply answers: those the parse could read,
// as the reply builder reads them. Compressed names come out spelled in full,
// label by label, since a label may hold a dot (RFC 6763, 4.3).
// Returns how many were written, or -1 when they do not all fit.
int repeat_questions(const message_view& query, wire_writer& w) {
  int written = 0;
  for (std::uint16_t i = 0; i < query.question_count; ++i) {
    const question_view& q = query.questions[i];
    char name[kNameText];
    if (!view_name(query, q.name, name)) break;
    wire_cursor at(query.msg, query.len, q.name);
    w.copy_name(at);
    // Type and class as asked, the unicast-response bit included.
    w.u16(q.qtype);
    w.u16(q.unicast_response ? q.qclass | kClassTopBit : q.qclass);
    if (!w.ok()) return -1;
    ++written;
  }
  return written;
}

// The reply's TTLs at most cap, and no cache-flush bit.
constexpr record_ttls plain_capped(const record_ttls& t, std::uint32_t cap) {
  return {std::min(t.a, cap), std::min(t.aaaa, cap), std::min(t.ptr, cap), std::min(t.srv, cap),
          std::min(t.txt, cap), flush_bit::clear};
}

}  // namespace

std::uint64_t build_legacy_reply(const message_view& query, const query_reply& reply, const host_identity& host,
                                 std::span<const service_entry> services, packet_buffer* out) {
  out->cursor = 0;
  if (!query.header_ok) return 0;
  wire_writer w(out->data);
  w.header(query.id, kFlagsResponse);
  const int questions = repeat_questions(query, w);
  if (questions < 0) return 0;

  // The records of the reply's first message, in its order, written again.
  // Those that no longer fit beside the questions are dropped from the end,
  // additional ones first since they come last. A resolver takes one
  // message, so the answers of the reply's further messages are left out too.
  const record_ttls ttls = plain_capped(reply.ttls, kLegacyTtlCap);
  const reply_progress& first = reply.first;
  std::uint16_t answers = 0;
  std::uint16_t additionals = 0;
  bool room = true;
  for (std::uint16_t i = 0; room && i < first.next; ++i) {
    if (!first.answers_held.test(i)) continue;
    const int written = write_record(w, host, services, reply.answer_keys[i], ttls);
    room = written != 0;
    answers = static_cast<std::uint16_t>(answers + written);
  }
  for (std::uint16_t e = 0; room && e < reply.extra_count; ++e) {
    const record_key key = reply.extras[e].key;
    if (!first.written.test(key)) continue;
    const int written = write_record(w, host, services, key, ttls);
    room = written != 0;
    additionals = static_cast<std::uint16_t>(additionals + written);
  }
  if (answers == 0) return 0;
  // RFC 6762, section 6.7 (and RFC 2181, 9): an answer left out marks the
  // message as cut, so the resolver may ask again over another way; left-out
  // additional records do not.
  if (answers < reply.answers || first.next < reply.answer_count)
    w.set_u16(2, static_cast<std::uint16_t>(kFlagsResponse | kFlagTruncated));
  w.set_u16(kQdcountOffset, static_cast<std::uint16_t>(questions));
  w.set_u16(kAncountOffset, answers);
  w.set_u16(kArcountOffset, additionals);
  out->cursor = w.size();
  return out->cursor;
}

}  // namespace qmdns
