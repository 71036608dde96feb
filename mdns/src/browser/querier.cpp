// The question table and the query messages it becomes. One job, due at the
// earliest question, sends everything due within a short window, so that
// what one burst of answers taught goes out together.
#include "browser/querier.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "browser/browse_cache.h"
#include "browser/browser.h"
#include "wire/codec.h"
#include "loop/loop.h"
#include "wide/wide_link.h"

namespace qmdns {

namespace {

// Room to follow every record of a full cache and what its records lack.
constexpr int kMaxQuestions = 2 * kMaxBrowse;
// A name that can be asked at all is at most 255 bytes on the wire (RFC
// 1035, section 3.1), so at most 253 characters as text.
constexpr std::size_t kQuestionName = 256;
// A full table looks for slots that no longer serve at most this often.
constexpr std::uint64_t kSweepMs = 1000;
// A message that fits one Ethernet frame (RFC 6762, section 17).
constexpr std::size_t kQueryCap = 1440;
// A new question waits this long, so that the rest of a burst of answers
// can join it in one message.
constexpr std::uint64_t kGatherMs = 8;
// Questions due this soon after the one that is due go with it.
constexpr std::uint64_t kEarlyMs = 100;
constexpr std::uint32_t kFirstGapMs = 1000;     // RFC 6762, section 5.2
constexpr std::uint32_t kMaxGapMs = 3600000;    // an hour
constexpr std::uint64_t kMinGapMs = 1000;       // between two asks of one name and type
// Messages per second at most, whatever the link taught: a flood of junk
// answers cannot turn the browser into a flood of queries.
constexpr int kMessagesPerSecond = 20;
constexpr std::uint64_t kNever = UINT64_MAX;
constexpr std::uint16_t kClassQu = 0x8001;  // IN with the unicast-response bit

enum want : std::uint8_t {
  want_discover = 1,  // asked until answered (or, for a type, while browsing)
  want_once = 2,      // asked once, on demand
  want_refresh = 4,   // its cached records are asked again late in their lifetime
};

struct question {
  char name[kQuestionName];
  std::uint16_t type;
  std::uint8_t wants;         // 0: a free slot
  std::uint32_t gap_ms;       // after the next discovery ask; 0 before the first
  std::uint64_t ask_ms;       // next discovery or on-demand ask
  std::uint64_t refresh_ms;   // next look at the lifetimes of its records
  std::uint64_t sent_ms;      // last ask; 0 never
  std::uint64_t refreshed_ms; // last ask made for a refresh
};

question g_questions[kMaxQuestions] GUARDED_BY(g_lock);
int g_slots_used GUARDED_BY(g_lock) = 0;  // slots at and past this are free
querier_counts g_counts GUARDED_BY(g_lock) = {};
std::uint64_t g_window_ms GUARDED_BY(g_lock) = 0;  // start of the current second of sends
int g_window_messages GUARDED_BY(g_lock) = 0;
std::uint64_t g_jitter_state GUARDED_BY(g_lock) = 0;
std::uint64_t g_last_sweep_ms GUARDED_BY(g_lock) = 0;

bool same(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool ends_with(const char* text, const char* tail) {
  const std::size_t n = std::strlen(text), k = std::strlen(tail);
  return n >= k && same(text + n - k, tail);
}

// "<...>._tcp.local" or "<...>._udp.local": the owner of PTR records that
// point at service instances (subtypes included), unlike reverse names.
bool is_service_type(const char* name) {
  return !same(name, kEnumName) && (ends_with(name, "._tcp.local") || ends_with(name, "._udp.local"));
}

// 0 .. span-1, for the 0-2 % jitter of refreshes; xorshift is plenty here.
std::uint64_t jitter_locked(std::uint64_t span) REQUIRES(g_lock) {
  if (span == 0) return 0;
  if (g_jitter_state == 0) g_jitter_state = mono_ms() * 0x9E3779B97F4A7C15ull | 1;
  g_jitter_state ^= g_jitter_state << 13;
  g_jitter_state ^= g_jitter_state >> 7;
  g_jitter_state ^= g_jitter_state << 17;
  return g_jitter_state % span;
}

// ---- what the cache holds ---------------------------------------------------------

bool cached_locked(const char* name, std::uint16_t type) REQUIRES(g_lock) {
  for (int i = 0; i < g_browse_count; ++i)
    if (g_browse[i].rrtype == type && same(g_browse[i].name, name)) return true;
  return false;
}

bool has_address_locked(const char* host) REQUIRES(g_lock) {
  return cached_locked(host, kTypeA) || cached_locked(host, kTypeAaaa);
}

// Whether some cached record of this type points at target (PTR to an
// instance, SRV to a host); for PTR, enumeration records do not count.
bool pointed_at_locked(std::uint16_t type, const char* target) REQUIRES(g_lock) {
  for (int i = 0; i < g_browse_count; ++i) {
    const browse_entry& e = g_browse[i];
    if (e.rrtype != type || !same(e.target, target)) continue;
    if (type != kTypePtr || !same(e.name, kEnumName)) return true;
  }
  return false;
}

bool type_known_locked(const char* type) REQUIRES(g_lock) {
  for (int i = 0; i < g_browse_count; ++i) {
    const browse_entry& e = g_browse[i];
    if (e.rrtype == kTypePtr && (same(e.name, type) || (same(e.name, kEnumName) && same(e.target, type)))) return true;
  }
  return false;
}

// Whether a discovery question is still worth asking.
bool still_wanted_locked(const question& q) REQUIRES(g_lock) {
  switch (q.type) {
    case kTypePtr:
      return type_known_locked(q.name);
    case kTypeSrv:
    case kTypeTxt:
      return !cached_locked(q.name, q.type) && pointed_at_locked(kTypePtr, q.name);
    case kTypeA:
    case kTypeAaaa:
      return !has_address_locked(q.name) && pointed_at_locked(kTypeSrv, q.name);
    default:
      return false;
  }
}

// ---- the table ------------------------------------------------------------------

question* find_locked(const char* name, std::uint16_t type) REQUIRES(g_lock) {
  for (int i = 0; i < g_slots_used; ++i) {
    question& q = g_questions[i];
    if (q.wants != 0 && q.type == type && same(q.name, name)) return &q;
  }
  return nullptr;
}

// Whether the refresh of q still has records to look after.
bool has_records_locked(const question& q) REQUIRES(g_lock) { return cached_locked(q.name, q.type); }

// A full table (a flood of junk answers, say) gives up the slots whose
// reason has gone: what they asked for came or what they served left.
void sweep_locked(std::uint64_t now) REQUIRES(g_lock) {
  if (g_last_sweep_ms != 0 && now < g_last_sweep_ms + kSweepMs) return;
  g_last_sweep_ms = now;
  for (int i = 0; i < g_slots_used; ++i) {
    question& q = g_questions[i];
    if ((q.wants & want_discover) != 0 && !still_wanted_locked(q)) q.wants &= static_cast<std::uint8_t>(~want_discover);
    if ((q.wants & want_refresh) != 0 && !has_records_locked(q)) q.wants &= static_cast<std::uint8_t>(~want_refresh);
  }
  while (g_slots_used > 0 && g_questions[g_slots_used - 1].wants == 0) --g_slots_used;
}

int free_slot_locked() REQUIRES(g_lock) {
  int slot = 0;
  while (slot < g_slots_used && g_questions[slot].wants != 0) ++slot;
  return slot;
}

question* claim_locked(const char* name, std::uint16_t type) REQUIRES(g_lock) {
  if (question* q = find_locked(name, type)) return q;
  if (std::strlen(name) >= kQuestionName) return nullptr;
  int slot = free_slot_locked();
  if (slot == kMaxQuestions) {
    sweep_locked(mono_ms());
    slot = free_slot_locked();
  }
  if (slot == kMaxQuestions) return nullptr;
  if (slot == g_slots_used) ++g_slots_used;
  question& q = g_questions[slot];
  std::memset(&q, 0, sizeof q);
  copy_text(q.name, name);
  q.type = type;
  return &q;
}

void release_locked(question& q) REQUIRES(g_lock) {
  q.wants = 0;
  while (g_slots_used > 0 && g_questions[g_slots_used - 1].wants == 0) --g_slots_used;
}

std::uint64_t min_gap_end(const question& q) { return q.sent_ms != 0 ? q.sent_ms + kMinGapMs : 0; }

std::uint64_t due_of(const question& q) {
  std::uint64_t due = kNever;
  if ((q.wants & (want_discover | want_once)) != 0) due = q.ask_ms;
  if ((q.wants & want_refresh) != 0 && q.refresh_ms < due) due = q.refresh_ms;
  const std::uint64_t floor = min_gap_end(q);
  return due != kNever && due < floor ? floor : due;
}

void query_job(std::uint64_t);
void plan_by_locked(std::uint64_t due) REQUIRES(g_lock);

// One job, due at the earliest question or, with the second's budget
// spent, when the next second begins.
void plan_locked() REQUIRES(g_lock) {
  std::uint64_t due = kNever;
  for (int i = 0; i < g_slots_used; ++i)
    if (g_questions[i].wants != 0) {
      const std::uint64_t d = due_of(g_questions[i]);
      if (d < due) due = d;
    }
  plan_by_locked(due);
}

// The job is due at due at the latest: a question that became due earlier
// than the rest needs no scan of the table.
void plan_by_locked(std::uint64_t due) REQUIRES(g_lock) {
  if (due == kNever) return;
  if (g_window_messages >= kMessagesPerSecond && due < g_window_ms + 1000) due = g_window_ms + 1000;
  loop_schedule_by(job_kind::browse_query, 0, query_job, due);
}

// Returns when the new question is due (kNever when none was added).
std::uint64_t discover_locked(const char* name, std::uint16_t type, std::uint64_t now) REQUIRES(g_lock) {
  question* q = claim_locked(name, type);
  if (q == nullptr || (q->wants & want_discover) != 0) return kNever;
  q->wants |= want_discover;
  q->gap_ms = 0;
  q->ask_ms = now + kGatherMs;
  return due_of(*q);
}

// The refresh marks of a record (RFC 6762, section 5.2): 80, 85, 90 and 95 %
// of its lifetime. Sets *mark to the latest mark reached by horizon and
// *next to the first one after it (kNever for either when there is none).
void refresh_marks(const browse_entry& e, std::uint64_t horizon, std::uint64_t* mark, std::uint64_t* next) {
  *mark = *next = kNever;
  const std::uint64_t life = std::uint64_t{e.ttl} * 1000;
  if (life == 0 || e.expires_ms < life) return;
  const std::uint64_t born = e.expires_ms - life;
  for (int percent = 80; percent <= 95; percent += 5) {
    const std::uint64_t at = born + life * static_cast<std::uint64_t>(percent) / 100;
    if (at > horizon) {
      *next = at;
      return;
    }
    *mark = at;
  }
}

// Whether a refresh ask is due for q's records by horizon; moves
// q.refresh_ms on to the next mark (with its jitter of 0-2 % of the
// lifetime), or ends the refresh when no record is left.
bool refresh_due_locked(question& q, std::uint64_t horizon) REQUIRES(g_lock) {
  bool due = false, any = false;
  std::uint64_t next = kNever;
  for (int i = 0; i < g_browse_count; ++i) {
    const browse_entry& e = g_browse[i];
    if (e.rrtype != q.type || !same(e.name, q.name)) continue;
    any = true;
    std::uint64_t mark, after;
    refresh_marks(e, horizon, &mark, &after);
    if (mark != kNever && q.refreshed_ms < mark) due = true;
    if (after != kNever) {
      after += jitter_locked(std::uint64_t{e.ttl} * 20 + 1);
      if (after < next) next = after;
    }
  }
  if (!any) q.wants &= static_cast<std::uint8_t>(~want_refresh);
  q.refresh_ms = next;
  return due;
}

// ---- the messages ---------------------------------------------------------------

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

  // The labels of text up to the longest suffix already in the message,
  // then a pointer to it.
  bool name_out(const char* text) {
    wire_name w;
    if (!dns_encode_name(text, &w)) return false;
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

query_writer g_writer GUARDED_BY(g_lock);

void emit_locked(query_sink sink) REQUIRES(g_lock) {
  std::size_t len = 0;
  const std::uint8_t* msg = g_writer.finish(&len);
  g_counts.messages += 1;
  g_counts.questions += g_writer.questions();
  g_counts.known_answers += g_writer.answers();
  ++g_window_messages;
  sink(msg, len);
}

// The known answers of one question (RFC 6762, section 7.1: those with more
// than half their lifetime left), continued in further messages when they
// do not fit (section 7.2).
void add_known_answers_locked(const question& q, std::uint64_t now, query_sink sink) REQUIRES(g_lock) {
  if (!query_writer::writes_known_answer(q.type)) return;
  for (int i = 0; i < g_browse_count; ++i) {
    const browse_entry& e = g_browse[i];
    if (e.rrtype != q.type || !same(e.name, q.name) || !browse_known_answer(e, now)) continue;
    const auto ttl = static_cast<std::uint32_t>((e.expires_ms - now) / 1000);
    if (g_writer.known_answer(e, ttl)) continue;
    g_writer.set_truncated();
    emit_locked(sink);
    g_writer.begin();
    (void)g_writer.known_answer(e, ttl);  // one that fits no message alone is left out
  }
}

// Whether q goes out now, deciding on the way which of its wants still hold.
bool asks_now_locked(question& q, std::uint64_t now, bool* for_refresh) REQUIRES(g_lock) {
  const std::uint64_t horizon = now + kEarlyMs;
  if (now < min_gap_end(q)) return false;
  if ((q.wants & want_discover) != 0 && !still_wanted_locked(q)) q.wants &= static_cast<std::uint8_t>(~want_discover);
  const bool ask = (q.wants & (want_discover | want_once)) != 0 && q.ask_ms <= horizon;
  *for_refresh = (q.wants & want_refresh) != 0 && q.refresh_ms <= horizon && refresh_due_locked(q, horizon);
  return ask || *for_refresh;
}

// The first ask for something missing wants its answer by unicast (RFC
// 6762, section 5.4): a responder multicasts a record at most once a second
// (section 6), so one that has just sent it, as an additional record of
// another answer say, would otherwise leave the question unanswered for a
// second. Later asks, and refreshes, are answered by multicast, so that
// every cache on the link learns from them.
bool asks_unicast(const question& q) { return q.sent_ms == 0 && (q.wants & want_discover) != 0; }

void after_ask(question& q, std::uint64_t now, bool for_refresh) {
  q.sent_ms = now;
  if (for_refresh) q.refreshed_ms = now;
  q.wants &= static_cast<std::uint8_t>(~want_once);
  if ((q.wants & want_discover) != 0) {
    q.gap_ms = q.gap_ms == 0 ? kFirstGapMs : (q.gap_ms >= kMaxGapMs / 2 ? kMaxGapMs : q.gap_ms * 2);
    q.ask_ms = now + q.gap_ms;
  }
}

void query_job(std::uint64_t) {
  lock_hold hold;
  querier_send_due_locked(mono_ms(), browse_send_query_locked);
}

}  // namespace

void browse_learned_locked(const browse_entry& e) {
  if (g_browsing.load() == 0 || e.name[0] == '\0' || wide_link_off_link(e.name)) return;
  const std::uint64_t now = mono_ms();
  std::uint64_t due = kNever;
  const auto ask = [&](const char* name, std::uint16_t type) REQUIRES(g_lock) {
    const std::uint64_t d = discover_locked(name, type, now);
    if (d < due) due = d;
  };
  if (e.rrtype == kTypePtr && same(e.name, kEnumName) && e.target[0] != '\0') {
    ask(e.target, kTypePtr);
  } else if (e.rrtype == kTypePtr && is_service_type(e.name) && e.target[0] != '\0') {
    for (const std::uint16_t type : {kTypeSrv, kTypeTxt})
      if (!cached_locked(e.target, type)) ask(e.target, type);
  } else if (e.rrtype == kTypeSrv && e.target[0] != '\0' && !has_address_locked(e.target)) {
    ask(e.target, kTypeA);
    ask(e.target, kTypeAaaa);
  }
  if (question* q = claim_locked(e.name, e.rrtype)) {
    std::uint64_t mark, next;
    refresh_marks(e, now, &mark, &next);
    if (next != kNever) next += jitter_locked(std::uint64_t{e.ttl} * 20 + 1);
    if ((q->wants & want_refresh) == 0 || next < q->refresh_ms) q->refresh_ms = next;
    q->wants |= want_refresh;
    const std::uint64_t d = due_of(*q);
    if (d < due) due = d;
  }
  plan_by_locked(due);
}

bool querier_ask_locked(const char* name, std::uint16_t rrtype) {
  if (g_browsing.load() == 0 || name == nullptr || name[0] == '\0') return false;
  question* q = claim_locked(name, rrtype);
  if (q == nullptr) return false;
  q->wants |= want_once;
  q->ask_ms = mono_ms() + kGatherMs;
  plan_by_locked(due_of(*q));
  return true;
}

void querier_start_locked() {
  for (int i = 0; i < g_browse_count; ++i) browse_learned_locked(g_browse[i]);
}

void querier_stop_locked() {
  loop_cancel(job_kind::browse_query, 0);
  std::memset(g_questions, 0, sizeof g_questions);
  g_slots_used = 0;
  g_window_ms = 0;
  g_window_messages = 0;
}

int querier_send_due_locked(std::uint64_t now, query_sink sink) {
  if (g_browsing.load() == 0) return 0;
  if (now >= g_window_ms + 1000) {
    g_window_ms = now;
    g_window_messages = 0;
  }
  const std::uint64_t sent_before = g_counts.messages;
  static int chosen[kMaxQuestions];
  static bool refresh[kMaxQuestions];
  int n = 0;
  for (int i = 0; i < g_slots_used; ++i) {
    question& q = g_questions[i];
    if (q.wants == 0) continue;
    if (asks_now_locked(q, now, &refresh[n])) chosen[n++] = i;
    if (q.wants == 0) release_locked(q);  // release only shrinks the used range past i
  }
  for (int at = 0; at < n && g_window_messages < kMessagesPerSecond;) {
    g_writer.begin();
    const int first = at;
    while (at < n) {
      const question& q = g_questions[chosen[at]];
      if (!g_writer.question(q.name, q.type, asks_unicast(q))) break;
      ++at;
    }
    if (at == first) {  // a name that no message holds is dropped
      release_locked(g_questions[chosen[at++]]);
      continue;
    }
    for (int k = first; k < at; ++k) add_known_answers_locked(g_questions[chosen[k]], now, sink);
    emit_locked(sink);
    for (int k = first; k < at; ++k) {
      after_ask(g_questions[chosen[k]], now, refresh[k]);
      // What a full cache keeps: records asked about that answer.
      browse_asked_locked(g_questions[chosen[k]].name, g_questions[chosen[k]].type, now);
    }
  }
  plan_locked();
  return static_cast<int>(g_counts.messages - sent_before);
}

querier_counts querier_counts_locked() {
  querier_counts c = g_counts;
  c.in_table = 0;
  for (int i = 0; i < g_slots_used; ++i)
    if (g_questions[i].wants != 0) ++c.in_table;
  return c;
}

}  // namespace qmdns
