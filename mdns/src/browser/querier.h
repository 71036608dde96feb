// Active discovery while browsing (RFC 6762, section 5.2; RFC 6763): the
// questions the browser asks about what it has learnt, kept in a fixed table
// and sent by one timed job.
//   - every service type heard in an enumeration answer: PTR, continuously;
//   - every instance without SRV or TXT: the missing ones;
//   - every SRV target without an address: A and AAAA;
//   - every cached record: again at 80, 85, 90 and 95 % of its lifetime.
// Repeats of one name and type wait 1 s, then twice as long each time, up to
// an hour, and never come less than a second apart; the questions due
// together go out in as few messages as fit, with their known answers
// (section 7.1).
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/core.h"
#include "base/thread_safety.h"
#include "browser/browse_cache.h"
#include "loop/loop.h"
#include "records/heard.h"
#include "wire/codec.h"
#include "wire/names.h"

namespace qmdns {

// Room to follow every record of a full cache and what its records lack.
inline constexpr int kMaxQuestions = 2 * kMaxBrowse;
// A name that can be asked at all is at most 255 bytes on the wire (RFC
// 1035, section 3.1), so at most 253 characters as text.
inline constexpr std::size_t kQuestionName = 256;

struct question_slot {
  char name[kQuestionName];
  std::uint16_t type;
  std::uint8_t wants;         // 0: a free slot
  std::uint32_t gap_ms;       // after the next discovery ask; 0 before the first
  std::uint64_t ask_ms;       // next discovery or on-demand ask
  std::uint64_t refresh_ms;   // next look at the lifetimes of its records
  std::uint64_t sent_ms;      // last ask; 0 never
  std::uint64_t refreshed_ms; // last ask made for a refresh
};

struct querier_counts {
  std::uint64_t messages;       // query messages sent
  std::uint64_t questions;      // questions in them
  std::uint64_t known_answers;  // known-answer records in them
  int in_table;                 // names and types being followed now
};

// Where a finished query message goes: the browse socket in the library,
// a collector in tests. Called with g_lock held; false when it had nowhere to send.
using query_sink = bool (*)(void* self, const std::uint8_t* msg, std::size_t len);

// A message that fits one Ethernet frame (RFC 6762, section 17).
inline constexpr std::size_t kQueryCap = 1440;

// A query message, with names compressed against those already in it
// (RFC 1035, section 4.1.4; RFC 6762, section 18.14 for RDATA).
class query_writer {
 public:
  void begin() {
    dns_write_header(&pb_, 0, 0, 0);
    qd_ = an_ = 0;
    labels_ = 0;
    truncated_ = false;
  }
  bool empty() const { return qd_ == 0 && an_ == 0; }
  std::uint16_t questions() const { return qd_; }
  std::uint16_t answers() const { return an_; }

  bool question(const char* name, std::uint16_t type, bool unicast) {
    const mark m = save();
    if (!name_out(name) || !u16(type) || !u16(unicast ? kClassQu : kClassIn)) return undo(m);
    ++qd_;
    return true;
  }

  // One known answer with ttl seconds left; false when it does not fit.
  // Types whose data the cache cannot give back exactly are passed over.
  bool known_answer(const browse_entry& e, std::uint32_t ttl) {
    const mark m = save();
    if (!name_out(e.name) || !u16(e.rrtype) || !u16(kClassIn) || !u32(ttl) || !u16(0)) return undo(m);
    const std::size_t rdata = static_cast<std::size_t>(pb_.cursor);
    bool ok = false;
    switch (e.rrtype) {
      case kTypePtr:
        ok = name_out(e.target);
        break;
      case kTypeSrv:  // priority and weight are not kept; 0 is what publishers use
        ok = u16(0) && u16(0) && u16(static_cast<std::uint16_t>(e.port)) && name_out(e.target);
        break;
      case kTypeA:
        ok = address_out(AF_INET, e.ip, 4);
        break;
      case kTypeAaaa:
        ok = address_out(AF_INET6, e.ip, 16);
        break;
      default:
        break;
    }
    if (!ok) return undo(m);
    const std::size_t len = static_cast<std::size_t>(pb_.cursor) - rdata;
    pb_.data[rdata - 2] = static_cast<std::uint8_t>(len >> 8);
    pb_.data[rdata - 1] = static_cast<std::uint8_t>(len);
    ++an_;
    return true;
  }
  static bool writes_known_answer(std::uint16_t type) {
    return type == kTypePtr || type == kTypeSrv || type == kTypeA || type == kTypeAaaa;
  }

  // RFC 6762, section 7.2: more known answers follow in another message.
  void set_truncated() { truncated_ = true; }

  const std::uint8_t* finish(std::size_t* len) {
    dns_set_u16(&pb_, 2, truncated_ ? 0x0200 : 0);
    dns_set_u16(&pb_, 4, qd_);
    dns_set_u16(&pb_, 6, an_);
    *len = static_cast<std::size_t>(pb_.cursor);
    return pb_.data;
  }

 private:
  static constexpr std::uint16_t kClassQu = 0x8001;  // IN with the unicast-response bit
  static constexpr int kMaxLabels = 256;
  struct mark {
    std::uint64_t cursor;
    int labels;
  };
  mark save() const { return {pb_.cursor, labels_}; }
  bool undo(const mark& m) {
    pb_.cursor = m.cursor;
    labels_ = m.labels;
    return false;
  }
  bool room(std::size_t n) const { return pb_.cursor + n <= kQueryCap; }
  bool u16(std::uint16_t v) {
    if (!room(2)) return false;
    pb_.data[pb_.cursor++] = static_cast<std::uint8_t>(v >> 8);
    pb_.data[pb_.cursor++] = static_cast<std::uint8_t>(v);
    return true;
  }
  bool u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)) && u16(static_cast<std::uint16_t>(v)); }
  bool address_out(int family, const char* text, std::size_t n) {
    std::uint8_t bytes[16];
    if (!room(n) || inet_pton(family, text, bytes) != 1) return false;
    std::memcpy(pb_.data + pb_.cursor, bytes, n);
    pb_.cursor += n;
    return true;
  }

  // Whether the name written at offset equals the uncompressed labels of
  // suffix, letters compared without case.
  bool same_at(std::size_t offset, const std::uint8_t* suffix) const {
    std::size_t p = offset;
    for (int jumps = 0; jumps < 16;) {
      const std::uint8_t b = pb_.data[p];
      if ((b & 0xC0) == 0xC0) {
        p = (static_cast<std::size_t>(b & 0x3F) << 8) | pb_.data[p + 1];
        ++jumps;
        continue;
      }
      if (b != *suffix) return false;
      if (b == 0) return true;
      for (std::size_t i = 1; i <= b; ++i)
        if (fold(pb_.data[p + i]) != fold(suffix[i])) return false;
      p += 1 + b;
      suffix += 1 + b;
    }
    return false;
  }
  static std::uint8_t fold(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

  int find_suffix(const std::uint8_t* suffix) const {
    for (int i = 0; i < labels_; ++i)
      if (same_at(label_at_[i], suffix)) return static_cast<int>(label_at_[i]);
    return -1;
  }

  // The labels of text (escaped as the cache keeps names) up to the longest
  // suffix already in the message, then a pointer to it.
  bool name_out(const char* text) {
    wire_name w;
    if (!escaped_wire_name(text, &w)) return false;
    std::size_t keep = 0;  // bytes written out before the pointer
    int target = -1;
    for (; w.bytes[keep] != 0; keep += 1 + w.bytes[keep])
      if ((target = find_suffix(w.bytes + keep)) >= 0) break;
    const std::size_t n = target >= 0 ? keep + 2 : w.len;
    if (!room(n)) return false;
    const std::size_t start = static_cast<std::size_t>(pb_.cursor);
    for (std::size_t at = 0; at < keep; at += 1 + w.bytes[at])
      if (labels_ < kMaxLabels && start + at < 0x4000) label_at_[labels_++] = static_cast<std::uint16_t>(start + at);
    if (target >= 0) {
      std::memcpy(pb_.data + start, w.bytes, keep);
      pb_.data[start + keep] = static_cast<std::uint8_t>(0xC0 | (target >> 8));
      pb_.data[start + keep + 1] = static_cast<std::uint8_t>(target);
    } else {
      std::memcpy(pb_.data + start, w.bytes, w.len);
    }
    pb_.cursor += n;
    return true;
  }

  packet_buffer pb_;
  std::uint16_t qd_ = 0, an_ = 0;
  bool truncated_ = false;
  int labels_ = 0;
  std::uint16_t label_at_[kMaxLabels];
};

struct querier {
  // Whether it follows what the cache learns: while browsing.
  bool active GUARDED_BY(g_lock) = false;
  question_slot questions[kMaxQuestions] GUARDED_BY(g_lock) = {};
  int slots_used GUARDED_BY(g_lock) = 0;  // slots at and past this are free
  querier_counts counts GUARDED_BY(g_lock) = {};
  std::uint64_t window_ms GUARDED_BY(g_lock) = 0;  // start of the current second of sends
  int window_messages GUARDED_BY(g_lock) = 0;
  std::uint64_t jitter_state GUARDED_BY(g_lock) = 0;
  std::uint64_t last_sweep_ms GUARDED_BY(g_lock) = 0;
  query_writer writer GUARDED_BY(g_lock);
  int chosen[kMaxQuestions] GUARDED_BY(g_lock);   // the questions of one send
  bool refresh[kMaxQuestions] GUARDED_BY(g_lock);  // ... and which of them are refreshes
  // What it works with, wired once by the context: the cache it reads, the
  // loop that runs its job, and where its messages go.
  browse_cache* cache = nullptr;
  scheduler* loop = nullptr;
  query_sink sink = nullptr;
  void* sink_self = nullptr;
};

// The cache calls this for every record it stores or refreshes while
// browsing, so that what is missing is asked for and what is there is asked
// again before it expires.
void browse_learned_locked(querier& q, const browse_entry& e) REQUIRES(g_lock);

// Asks one name and type once, in the next message (within a few
// milliseconds); false when browsing is off or the table is full.
bool querier_ask_locked(querier& q, const char* name, std::uint16_t rrtype) REQUIRES(g_lock);

// Browsing begins: what the cache holds already is learnt as if just heard.
void querier_start_locked(querier& q) REQUIRES(g_lock);
// Browsing ends: the table empties and its job is cancelled.
void querier_stop_locked(querier& q) REQUIRES(g_lock);

// Sends the questions due at now through sink and plans the next run;
// returns the messages sent. The job calls it with mono_ms() and the
// querier's own sink; tests call it directly.
int querier_send_due_locked(querier& q, std::uint64_t now, query_sink sink, void* sink_self) REQUIRES(g_lock);

querier_counts querier_counts_locked(const querier& q) REQUIRES(g_lock);

}  // namespace qmdns
