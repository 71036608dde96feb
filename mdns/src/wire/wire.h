// SPDX-License-Identifier: MIT
// Reading DNS messages (RFC 1035 4.1): a bounded cursor with a sticky error,
// and the parse of a whole datagram into a fixed-capacity view that every
// consumer reads instead of walking the bytes again. No globals, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/constants.h"

namespace qmdns {

// Reads big-endian fields, names and byte runs from a message. A read that
// does not fit fails the cursor, and every read after a failure does nothing
// and yields zero, so a caller reads a whole structure and checks ok() once.
class wire_cursor {
 public:
  wire_cursor(const std::uint8_t* msg, std::size_t len, std::size_t pos = 0)
      : msg_(msg), len_(len), pos_(pos), failed_(msg == nullptr || pos > len) {}

  std::uint8_t u8() { return take(1) ? msg_[pos_++] : 0; }
  std::uint16_t u16() {
    if (!take(2)) return 0;
    const std::uint16_t v = static_cast<std::uint16_t>((msg_[pos_] << 8) | msg_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    const std::uint8_t* p = msg_ + pos_;
    pos_ += 4;
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
  }
  void skip(std::size_t n) {
    if (take(n)) pos_ += n;
  }
  // The next n bytes, or nullptr (and the cursor failed) when they are not all there.
  const std::uint8_t* bytes(std::size_t n) {
    if (!take(n)) return nullptr;
    const std::uint8_t* p = msg_ + pos_;
    pos_ += n;
    return p;
  }
  // A possibly compressed name, as text (cut at 511 characters, as
  // dns_read_name cuts it) or only stepped over. A name must start before
  // the end of the message: reading at the end is a failure, not an empty name.
  void name(char (&out)[kNameText]);
  // The same with the dots and backslashes inside a label escaped (RFC 6763,
  // 4.3), as names heard from other hosts are kept and reported; cut at 511
  // characters without splitting an escape.
  void name_escaped(char (&out)[kNameText]);
  // The same text with ASCII letters in lower case (names compare without
  // regard to case, RFC 1035 2.3.3), and its length.
  void name_lower(char (&out)[kNameText], std::size_t* length);
  // The name as uncompressed labels, root byte included: a name whose labels
  // may hold dots, copied or (in lower case) matched. Fails the cursor when
  // it does not fit cap bytes.
  void labels(std::uint8_t* out, std::size_t cap, std::size_t* length);
  void labels_lower(std::uint8_t* out, std::size_t cap, std::size_t* length);
  // The same under the stricter rules a reply from a DNS server is read by:
  // pointers lead only backwards (so no chain loops) and the root byte must
  // be there.
  void strict_labels(std::uint8_t* out, std::size_t cap, std::size_t* length);
  void skip_name();
  // Whether the name at the cursor is the uncompressed labels of want (n
  // bytes, root byte included), ASCII letters compared without case, read by
  // the strict rules: what a writer checks its own message by. The cursor
  // moves past the name when it is, and fails when it is not.
  bool same_labels(const std::uint8_t* want, std::size_t n);

  bool ok() const { return !failed_; }
  void fail() { failed_ = true; }
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= len_; }
  std::size_t remaining() const { return failed_ ? 0 : len_ - pos_; }

  // How a name may be laid out.
  struct name_rules {
    int max_jumps;       // compression pointers followed at most
    bool backward_only;  // a pointer must lead to an earlier byte
    bool root_required;  // no last label running to the end of the message
  };

 private:
  // True when n more bytes are there; fails the cursor otherwise.
  bool take(std::size_t n) {
    if (!failed_ && n <= len_ - pos_) return true;
    failed_ = true;
    return false;
  }
  template <class Text>
  void walk_name(Text& text, name_rules rules);
  template <bool lower>
  void walk_labels(std::uint8_t* out, std::size_t cap, std::size_t* length, name_rules rules);

  const std::uint8_t* msg_;
  std::size_t len_;
  std::size_t pos_;
  bool failed_;
};

// ---- the view of one datagram ---------------------------------------------------

enum class wire_section : std::uint8_t { question, answer, authority, additional, none };

struct question_view {
  std::uint16_t name;  // offset of the name in the message
  std::uint16_t qtype;
  std::uint16_t qclass;  // without the unicast-response bit
  bool unicast_response;  // RFC 6762, section 5.4: top bit of QCLASS
};

struct record_view {
  std::uint16_t owner;  // offset of the owner name in the message
  std::uint16_t type;
  std::uint16_t rclass;  // without the cache-flush bit
  std::uint16_t rdata;   // offset of the first RDATA byte
  std::uint16_t rdlength;
  bool cache_flush;  // RFC 6762, section 10.2: top bit of CLASS
  wire_section section;
  std::uint32_t ttl;
};

// One datagram, parsed once. The sections are read in order; the first
// question or record that cannot be read (or no longer fits the arrays) ends
// the reading, and `stopped` names the section it was in, so each consumer
// decides whether what came before stands. The arrays are not cleared: only
// the first question_count and record_count entries are written.
struct message_view {
  const std::uint8_t* msg;
  std::size_t len;
  bool header_ok;  // the message holds a whole header; nothing else is read otherwise
  std::uint16_t id, flags;
  std::uint16_t qdcount, ancount, nscount, arcount;  // as the header states them
  wire_section stopped;  // none when every counted entry was read
  bool over_capacity;    // the reading stopped because an array was full
  std::uint16_t question_count;
  std::uint16_t record_count;                // all three sections, in message order
  std::uint16_t section_records[3];          // answers, authority, additional read
  question_view questions[kMaxViewQuestions];
  record_view records[kMaxViewRecords];

  bool is_response() const { return (flags & 0x8000) != 0; }
  bool questions_complete() const { return question_count == qdcount; }
  std::uint16_t answer_count() const { return section_records[0]; }
  // The answers are the first records.
  const record_view* answers() const { return records; }
};

// Parses msg into *out; false only when the message is shorter than a header.
bool parse_message(const std::uint8_t* msg, std::size_t len, message_view* out);

// The text of the name at offset (a question's name, a record's owner, or a
// name in RDATA), as dns_read_name spells it; false when it cannot be read.
bool view_name(const message_view& view, std::size_t offset, char (&out)[kNameText]);
// The same, escaped as wire_cursor::name_escaped escapes it.
bool view_name_escaped(const message_view& view, std::size_t offset, char (&out)[kNameText]);
// The same, in lower case, with its length: what a name is matched by.
bool view_name_lower(const message_view& view, std::size_t offset, char (&out)[kNameText], std::size_t* length);
// The same as labels (see wire_cursor::labels and labels_lower).
bool view_labels(const message_view& view, std::size_t offset, std::uint8_t* out, std::size_t cap,
                 std::size_t* length);
bool view_labels_lower(const message_view& view, std::size_t offset, std::uint8_t* out, std::size_t cap,
                       std::size_t* length);

// The name at *offset as dns_read_name reads it, moving *offset past it; the
// shared walk behind the cursor and the codec's reader.
bool read_name_at(const std::uint8_t* msg, std::size_t len, std::size_t* offset, char (&out)[kNameText]);

}  // namespace qmdns
