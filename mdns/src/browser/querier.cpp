// SPDX-License-Identifier: MIT
// The question table and the query messages it becomes. One job, due at the
// earliest question, sends everything due within a short window, so that
// what one burst of answers taught goes out together.
#include "browser/querier.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "wire/names.h"

namespace qmdns {

namespace {

// A full table looks for slots that no longer serve at most this often.
constexpr std::uint64_t kSweepMs = 1000;
// A new question waits this long, so that the rest of a burst of answers
// can join it in one message.
constexpr std::uint64_t kGatherMs = 8;
// Questions due this soon after the one that is due go with it.
constexpr std::uint64_t kEarlyMs = 100;
constexpr std::uint32_t kFirstGapMs = 1000;     // RFC 6762, section 5.2
constexpr std::uint32_t kMaxGapMs = 3600000;    // an hour
constexpr std::uint64_t kMinGapMs = 1000;       // between two asks of one name and type
// A question of ours due this soon counts as asked when another host asks it
// (RFC 6762, 7.3): the answers it draws are the ones ours would draw.
constexpr std::uint64_t kDuplicateWindowMs = 1000;
// Messages per second at most, whatever the link taught: a flood of junk
// answers cannot turn the browser into a flood of queries.
constexpr int kMessagesPerSecond = 20;
constexpr std::uint64_t kNever = UINT64_MAX;

enum want : std::uint8_t {
  want_discover = 1,  // asked until answered (or, for a type, while browsing)
  want_once = 2,      // asked once, on demand
  want_refresh = 4,   // its cached records are asked again late in their lifetime
};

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
std::uint64_t jitter_locked(querier& q, std::uint64_t span) REQUIRES(g_lock) {
  if (span == 0) return 0;
  std::uint64_t& state = q.jitter_state;
  if (state == 0) state = mono_ms() * 0x9E3779B97F4A7C15ull | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state % span;
}

// ---- what the cache holds ---------------------------------------------------------

bool cached_locked(const browse_cache& c, const char* name, std::uint16_t type) REQUIRES(g_lock) {
  for (int i = 0; i < c.count; ++i)
    if (c.entries[i].rrtype == type && same(c.entries[i].name, name)) return true;
  return false;
}

bool has_address_locked(const browse_cache& c, const char* host) REQUIRES(g_lock) {
  return cached_locked(c, host, kTypeA) || cached_locked(c, host, kTypeAaaa);
}

// Whether some cached record of this type points at target (PTR to an
// instance, SRV to a host); for PTR, enumeration records do not count.
bool pointed_at_locked(const browse_cache& c, std::uint16_t type, const char* target) REQUIRES(g_lock) {
  for (int i = 0; i < c.count; ++i) {
    const browse_entry& e = c.entries[i];
    if (e.rrtype != type || !same(e.target, target)) continue;
    if (type != kTypePtr || !same(e.name, kEnumName)) return true;
  }
  return false;
}

bool type_known_locked(const browse_cache& c, const char* type) REQUIRES(g_lock) {
  for (int i = 0; i < c.count; ++i) {
    const browse_entry& e = c.entries[i];
    if (e.rrtype == kTypePtr && (same(e.name, type) || (same(e.name, kEnumName) && same(e.target, type)))) return true;
  }
  return false;
}

// Whether a discovery question is still worth asking.
bool still_wanted_locked(const browse_cache& c, const question_slot& q) REQUIRES(g_lock) {
  switch (q.type) {
    case kTypePtr:
      return same(q.name, kEnumName) || type_known_locked(c, q.name);
    case kTypeSrv:
    case kTypeTxt:
      return !cached_locked(c, q.name, q.type) && pointed_at_locked(c, kTypePtr, q.name);
    case kTypeA:
    case kTypeAaaa:
      return !has_address_locked(c, q.name) && pointed_at_locked(c, kTypeSrv, q.name);
    default:
      return false;
  }
}

// ---- the table ------------------------------------------------------------------

question_slot* find_locked(querier& qr, const char* name, std::uint16_t type) REQUIRES(g_lock) {
  for (int i = 0; i < qr.slots_used; ++i) {
    question_slot& q = qr.questions[i];
    if (q.wants != 0 && q.type == type && same(q.name, name)) return &q;
  }
  return nullptr;
}

// Whether the refresh of q still has records to look after.
bool has_records_locked(const browse_cache& c, const question_slot& q) REQUIRES(g_lock) {
  return cached_locked(c, q.name, q.type);
}

// A full table (a flood of junk answers, say) gives up the slots whose
// reason has gone: what they asked for came or what they served left.
void sweep_locked(querier& qr, std::uint64_t now) REQUIRES(g_lock) {
  if (qr.last_sweep_ms != 0 && now < qr.last_sweep_ms + kSweepMs) return;
  qr.last_sweep_ms = now;
  const browse_cache& c = *qr.cache;
  for (int i = 0; i < qr.slots_used; ++i) {
    question_slot& q = qr.questions[i];
    if ((q.wants & want_discover) != 0 && !still_wanted_locked(c, q))
      q.wants &= static_cast<std::uint8_t>(~want_discover);
    if ((q.wants & want_refresh) != 0 && !has_records_locked(c, q)) q.wants &= static_cast<std::uint8_t>(~want_refresh);
  }
  while (qr.slots_used > 0 && qr.questions[qr.slots_used - 1].wants == 0) --qr.slots_used;
}

int free_slot_locked(const querier& qr) REQUIRES(g_lock) {
  int slot = 0;
  while (slot < qr.slots_used && qr.questions[slot].wants != 0) ++slot;
  return slot;
}

question_slot* claim_locked(querier& qr, const char* name, std::uint16_t type) REQUIRES(g_lock) {
  if (question_slot* q = find_locked(qr, name, type)) return q;
  if (std::strlen(name) >= kQuestionName) return nullptr;
  int slot = free_slot_locked(qr);
  if (slot == qr.capacity) {
    sweep_locked(qr, mono_ms());
    slot = free_slot_locked(qr);
  }
  if (slot == qr.capacity) return nullptr;
  if (slot == qr.slots_used) ++qr.slots_used;
  question_slot& q = qr.questions[slot];
  std::memset(&q, 0, sizeof q);
  copy_text(q.name, name);
  q.type = type;
  return &q;
}

void release_locked(querier& qr, question_slot& q) REQUIRES(g_lock) {
  q.wants = 0;
  while (qr.slots_used > 0 && qr.questions[qr.slots_used - 1].wants == 0) --qr.slots_used;
}

std::uint64_t min_gap_end(const question_slot& q) { return q.sent_ms != 0 ? q.sent_ms + kMinGapMs : 0; }

std::uint64_t due_of(const question_slot& q) {
  std::uint64_t due = kNever;
  if ((q.wants & (want_discover | want_once)) != 0) due = q.ask_ms;
  if ((q.wants & want_refresh) != 0 && q.refresh_ms < due) due = q.refresh_ms;
  const std::uint64_t floor = min_gap_end(q);
  return due != kNever && due < floor ? floor : due;
}

void query_job(void* self, std::uint64_t);
void plan_by_locked(querier& qr, std::uint64_t due) REQUIRES(g_lock);

// One job, due at the earliest question or, with the second's budget
// spent, when the next second begins.
void plan_locked(querier& qr) REQUIRES(g_lock) {
  std::uint64_t due = kNever;
  for (int i = 0; i < qr.slots_used; ++i)
    if (qr.questions[i].wants != 0) {
      const std::uint64_t d = due_of(qr.questions[i]);
      if (d < due) due = d;
    }
  plan_by_locked(qr, due);
}

// The job is due at due at the latest: a question that became due earlier
// than the rest needs no scan of the table.
void plan_by_locked(querier& qr, std::uint64_t due) REQUIRES(g_lock) {
  if (due == kNever || qr.loop == nullptr) return;
  if (qr.window_messages >= kMessagesPerSecond && due < qr.window_ms + 1000) due = qr.window_ms + 1000;
  loop_schedule_by(*qr.loop, job_kind::browse_query, 0, query_job, &qr, due);
}

// Returns when the new question is due (kNever when none was added).
std::uint64_t discover_locked(querier& qr, const char* name, std::uint16_t type, std::uint64_t now) REQUIRES(g_lock) {
  question_slot* q = claim_locked(qr, name, type);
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
bool refresh_due_locked(querier& qr, question_slot& q, std::uint64_t horizon) REQUIRES(g_lock) {
  bool due = false, any = false;
  std::uint64_t next = kNever;
  const browse_cache& c = *qr.cache;
  for (int i = 0; i < c.count; ++i) {
    const browse_entry& e = c.entries[i];
    if (e.rrtype != q.type || !same(e.name, q.name)) continue;
    any = true;
    std::uint64_t mark, after;
    refresh_marks(e, horizon, &mark, &after);
    if (mark != kNever && q.refreshed_ms < mark) due = true;
    if (after != kNever) {
      after += jitter_locked(qr, std::uint64_t{e.ttl} * 20 + 1);
      if (after < next) next = after;
    }
  }
  if (!any) q.wants &= static_cast<std::uint8_t>(~want_refresh);
  q.refresh_ms = next;
  return due;
}

// ---- the messages ---------------------------------------------------------------



bool asks_unicast(const question_slot& q);

// Where the messages of one send go: a link of the table (its slot and
// interface index), or every link with every known answer (slot -1).
struct query_target {
  query_sink sink;
  void* self;
  int slot;
  std::uint32_t ifindex;
  bool counted;  // its messages count against the budget: those of the first target of a send
};

void emit_locked(querier& qr, const query_target& to) REQUIRES(g_lock) {
  std::size_t len = 0;
  const std::uint8_t* msg = qr.writer.finish(&len);
  qr.counts.messages += 1;
  qr.counts.questions += qr.writer.questions();
  qr.counts.known_answers += qr.writer.answers();
  if (to.counted) ++qr.window_messages;
  to.sink(to.self, to.slot, msg, len);
}

// The known answers of one question heard on the target's link (RFC 6762,
// section 7.1: those with more than half their lifetime left), continued in
// further messages when they do not fit (section 7.2).
void add_known_answers_locked(querier& qr, const question_slot& q, std::uint64_t now, const query_target& to)
    REQUIRES(g_lock) {
  if (!query_writer::writes_known_answer(q.type)) return;
  const browse_cache& c = *qr.cache;
  for (int i = 0; i < c.count; ++i) {
    const browse_entry& e = c.entries[i];
    if (e.rrtype != q.type || !same(e.name, q.name) || !browse_known_answer(e, now)) continue;
    if (to.slot >= 0 && e.ifindex != to.ifindex) continue;
    const auto ttl = static_cast<std::uint32_t>((e.expires_ms - now) / 1000);
    if (qr.writer.known_answer(e, ttl)) continue;
    qr.writer.set_truncated();
    emit_locked(qr, to);
    qr.writer.begin();
    (void)qr.writer.known_answer(e, ttl);  // one that fits no message alone is left out
  }
}

// The questions chosen[first, end) as one message, with their known answers,
// to one target; false when the first question fits no message.
bool send_questions_locked(querier& qr, int first, int end, std::uint64_t now, const query_target& to)
    REQUIRES(g_lock) {
  qr.writer.begin();
  for (int k = first; k < end; ++k) {
    const question_slot& q = qr.questions[qr.chosen[k]];
    if (!qr.writer.question(q.name, q.type, asks_unicast(q))) return false;
  }
  for (int k = first; k < end; ++k) add_known_answers_locked(qr, qr.questions[qr.chosen[k]], now, to);
  emit_locked(qr, to);
  return true;
}

// How many of chosen[first, n) fit one message with their names.
int questions_that_fit_locked(querier& qr, int first, int n) REQUIRES(g_lock) {
  qr.writer.begin();
  int at = first;
  while (at < n) {
    const question_slot& q = qr.questions[qr.chosen[at]];
    if (!qr.writer.question(q.name, q.type, asks_unicast(q))) break;
    ++at;
  }
  return at;
}

// Whether q goes out now, deciding on the way which of its wants still hold.
bool asks_now_locked(querier& qr, question_slot& q, std::uint64_t now, bool* for_refresh) REQUIRES(g_lock) {
  const std::uint64_t horizon = now + kEarlyMs;
  if (now < min_gap_end(q)) return false;
  if ((q.wants & want_discover) != 0 && !still_wanted_locked(*qr.cache, q))
    q.wants &= static_cast<std::uint8_t>(~want_discover);
  const bool ask = (q.wants & (want_discover | want_once)) != 0 && q.ask_ms <= horizon;
  *for_refresh = (q.wants & want_refresh) != 0 && q.refresh_ms <= horizon && refresh_due_locked(qr, q, horizon);
  return ask || *for_refresh;
}

// The first ask for something missing wants its answer by unicast (RFC
// 6762, section 5.4): a responder multicasts a record at most once a second
// (section 6), so one that has just sent it, as an additional record of
// another answer say, would otherwise leave the question unanswered for a
// second. Later asks, and refreshes, are answered by multicast, so that
// every cache on the link learns from them.
bool asks_unicast(const question_slot& q) { return q.sent_ms == 0 && (q.wants & want_discover) != 0; }

void after_ask(question_slot& q, std::uint64_t now, bool for_refresh) {
  q.sent_ms = now;
  if (for_refresh) q.refreshed_ms = now;
  q.wants &= static_cast<std::uint8_t>(~want_once);
  if ((q.wants & want_discover) != 0) {
    q.gap_ms = q.gap_ms == 0 ? kFirstGapMs : (q.gap_ms >= kMaxGapMs / 2 ? kMaxGapMs : q.gap_ms * 2);
    q.ask_ms = now + q.gap_ms;
  }
}

void query_job(void* self, std::uint64_t) {
  querier& qr = *static_cast<querier*>(self);
  lock_hold hold;
  if (qr.sink != nullptr) querier_send_due_locked(qr, mono_ms(), qr.sink, qr.sink_self);
}

bool owned_locked(const querier& qr, const char* name) REQUIRES(g_lock) {
  return qr.owned != nullptr && qr.owned(qr.owned_self, name);
}

// News (a new type, an application's question): the enumeration's repeats
// start over from a second apart.
void restart_enumeration_locked(querier& qr, std::uint64_t now) REQUIRES(g_lock) {
  question_slot* q = find_locked(qr, kEnumName, kTypePtr);
  if (q == nullptr || (q->wants & want_discover) == 0 || q->gap_ms <= kFirstGapMs) return;
  q->gap_ms = kFirstGapMs;
  q->ask_ms = std::max(now, q->sent_ms) + kFirstGapMs;
  plan_by_locked(qr, due_of(*q));
}

// Whether the cache holds this known answer of another host's query for q's
// name and type, as a known answer of ours (RFC 6762, 7.3).
bool holds_known_answer_locked(const querier& qr, const message_view& query, const record_view& rv,
                               const question_slot& q, std::uint32_t ifindex, std::uint64_t now) REQUIRES(g_lock) {
  char target[kNameText] = "";
  char ip[INET6_ADDRSTRLEN] = "";
  std::uint16_t port = 0;
  if (rv.type == kTypePtr) {
    if (!view_name_escaped(query, rv.rdata, target)) return false;
  } else if (rv.type == kTypeSrv) {
    if (rv.rdlength < kSrvFixed || !view_name_escaped(query, rv.rdata + kSrvFixed, target)) return false;
    port = static_cast<std::uint16_t>(query.msg[rv.rdata + 4] << 8 | query.msg[rv.rdata + 5]);
  } else if ((rv.type == kTypeA && rv.rdlength == 4) || (rv.type == kTypeAaaa && rv.rdlength == 16)) {
    inet_ntop(rv.type == kTypeA ? AF_INET : AF_INET6, query.msg + rv.rdata, ip, sizeof ip);
  } else {
    return false;
  }
  const browse_cache& c = *qr.cache;
  for (int i = 0; i < c.count; ++i) {
    const browse_entry& e = c.entries[i];
    if (e.rrtype != q.type || !same(e.name, q.name) || e.ifindex != ifindex || !browse_known_answer(e, now)) continue;
    if (rv.type == kTypePtr ? same(e.target, target)
        : rv.type == kTypeSrv ? same(e.target, target) && e.port == port
                              : std::strcmp(e.ip, ip) == 0)
      return true;
  }
  return false;
}

// Whether every known answer the query lists for q's name and type is one
// we would list too: then the answers it draws are the ones we would draw.
bool known_answers_covered_locked(const querier& qr, const message_view& query, const question_slot& q,
                                  std::uint32_t ifindex, std::uint64_t now) REQUIRES(g_lock) {
  for (std::uint16_t i = 0; i < query.answer_count(); ++i) {
    const record_view& rv = query.records[i];
    if (rv.type != q.type) continue;
    char owner[kNameText];
    if (!view_name_escaped(query, rv.owner, owner) || !same(owner, q.name)) continue;
    if (!holds_known_answer_locked(qr, query, rv, q, ifindex, now)) return false;
  }
  return true;
}

}  // namespace

void browse_learned_locked(querier& qr, const browse_entry& e) {
  if (!qr.active || e.name[0] == '\0' || outside_local(e.name)) return;
  // What our own responder publishes is never asked of the link: it is
  // answered here, and the question would only hold back that answer to a
  // peer that asks the same.
  if (owned_locked(qr, e.name)) return;
  const browse_cache& c = *qr.cache;
  const std::uint64_t now = mono_ms();
  std::uint64_t due = kNever;
  const auto ask = [&](const char* name, std::uint16_t type) REQUIRES(g_lock) {
    if (owned_locked(qr, name)) return;
    const std::uint64_t d = discover_locked(qr, name, type, now);
    if (d < due) due = d;
  };
  if (e.rrtype == kTypePtr && same(e.name, kEnumName) && e.target[0] != '\0') {
    const std::uint64_t d = discover_locked(qr, e.target, kTypePtr, now);
    if (d < due) due = d;
    if (d != kNever) restart_enumeration_locked(qr, now);  // news: a new type
  } else if (e.rrtype == kTypePtr && is_service_type(e.name) && e.target[0] != '\0') {
    for (const std::uint16_t type : {kTypeSrv, kTypeTxt})
      if (!cached_locked(c, e.target, type)) ask(e.target, type);
  } else if (e.rrtype == kTypeSrv && e.target[0] != '\0' && !has_address_locked(c, e.target)) {
    ask(e.target, kTypeA);
    ask(e.target, kTypeAaaa);
  }
  if (question_slot* q = claim_locked(qr, e.name, e.rrtype)) {
    std::uint64_t mark, next;
    refresh_marks(e, now, &mark, &next);
    if (next != kNever) next += jitter_locked(qr, std::uint64_t{e.ttl} * 20 + 1);
    if ((q->wants & want_refresh) == 0 || next < q->refresh_ms) q->refresh_ms = next;
    q->wants |= want_refresh;
    const std::uint64_t d = due_of(*q);
    if (d < due) due = d;
  }
  plan_by_locked(qr, due);
}

bool querier_ask_locked(querier& qr, const char* name, std::uint16_t rrtype) {
  if (!qr.active || name == nullptr || name[0] == '\0') return false;
  question_slot* q = claim_locked(qr, name, rrtype);
  if (q == nullptr) return false;
  q->wants |= want_once;
  q->ask_ms = mono_ms() + kGatherMs;
  plan_by_locked(qr, due_of(*q));
  restart_enumeration_locked(qr, mono_ms());  // news: an application asks
  return true;
}

void querier_heard_query_locked(querier& qr, const message_view& query, std::uint32_t ifindex) {
  if (!qr.active || query.question_count == 0) return;
  const std::uint64_t now = mono_ms();
  for (std::uint16_t i = 0; i < query.question_count; ++i) {
    const question_view& qv = query.questions[i];
    if (qv.unicast_response || qv.qclass != kClassIn) continue;
    char name[kNameText];
    if (!view_name_escaped(query, qv.name, name)) continue;
    question_slot* q = find_locked(qr, name, qv.qtype);
    // Our own query comes back to us too: a question asked within the last
    // second is never taken as asked again.
    if (q == nullptr || now < min_gap_end(*q)) continue;
    const std::uint64_t due = due_of(*q);
    if (due == kNever || due > now + kDuplicateWindowMs || !known_answers_covered_locked(qr, query, *q, ifindex, now))
      continue;
    after_ask(*q, now, (q->wants & want_refresh) != 0 && q->refresh_ms <= now + kDuplicateWindowMs);
    if (q->wants == 0) release_locked(qr, *q);
  }
}

void querier_ask_again_locked(querier& qr) {
  if (!qr.active) return;
  const std::uint64_t now = mono_ms();
  for (int i = 0; i < qr.slots_used; ++i) {
    question_slot& q = qr.questions[i];
    if ((q.wants & want_discover) == 0) continue;
    q.gap_ms = 0;
    q.ask_ms = now + kGatherMs;
  }
  plan_locked(qr);
}

void querier_start_locked(querier& qr) {
  qr.active = true;
  // The enumeration question is asked for as long as browsing lasts: its
  // first copy goes with the start (browse_send_seed), the repeats from one
  // second on, each gap twice the one before, up to an hour (RFC 6762,
  // 5.2), with every type known as a known answer.
  if (question_slot* q = claim_locked(qr, kEnumName, kTypePtr)) {
    const std::uint64_t now = mono_ms();
    q->wants |= want_discover;
    q->sent_ms = now;
    q->gap_ms = kFirstGapMs;
    q->ask_ms = now + kFirstGapMs;
  }
  const browse_cache& c = *qr.cache;
  for (int i = 0; i < c.count; ++i) browse_learned_locked(qr, c.entries[i]);
  plan_locked(qr);
}

void querier_stop_locked(querier& qr) {
  qr.active = false;
  if (qr.loop != nullptr) loop_cancel(*qr.loop, job_kind::browse_query, 0);
  if (qr.slots_used > 0) std::memset(qr.questions, 0, sizeof(question_slot) * static_cast<std::size_t>(qr.slots_used));
  qr.slots_used = 0;
  qr.window_ms = 0;
  qr.window_messages = 0;
}

int querier_send_due_locked(querier& qr, std::uint64_t now, query_sink sink, void* sink_self) {
  if (!qr.active) return 0;
  if (now >= qr.window_ms + 1000) {
    qr.window_ms = now;
    qr.window_messages = 0;
  }
  const std::uint64_t sent_before = qr.counts.messages;
  int* chosen = qr.chosen;
  bool* refresh = qr.refresh;
  int n = 0;
  for (int i = 0; i < qr.slots_used; ++i) {
    question_slot& q = qr.questions[i];
    if (q.wants == 0) continue;
    if (asks_now_locked(qr, q, now, &refresh[n])) chosen[n++] = i;
    if (q.wants == 0) release_locked(qr, q);  // release only shrinks the used range past i
  }
  const link_set live = qr.links != nullptr ? qr.links->live : 0;
  for (int at = 0; at < n && qr.window_messages < kMessagesPerSecond;) {
    const int first = at;
    at = questions_that_fit_locked(qr, first, n);
    if (at == first) {  // a name that no message holds is dropped
      release_locked(qr, qr.questions[chosen[at++]]);
      continue;
    }
    // The budget counts what one link hears.
    if (live == 0) send_questions_locked(qr, first, at, now, query_target{sink, sink_self, -1, 0, true});
    bool counted = true;
    for (int slot = 0; slot < kMaxLinks; ++slot)
      if ((live & link_bit(slot)) != 0) {
        send_questions_locked(qr, first, at, now,
                              query_target{sink, sink_self, slot, qr.links->links[slot].index, counted});
        counted = false;
      }
    for (int k = first; k < at; ++k) {
      after_ask(qr.questions[chosen[k]], now, refresh[k]);
      // What a full cache keeps: records asked about that answer.
      browse_asked_locked(*qr.cache, qr.questions[chosen[k]].name, qr.questions[chosen[k]].type, now);
    }
  }
  plan_locked(qr);
  return static_cast<int>(qr.counts.messages - sent_before);
}

querier_counts querier_counts_locked(const querier& qr) {
  querier_counts c = qr.counts;
  c.in_table = 0;
  for (int i = 0; i < qr.slots_used; ++i)
    if (qr.questions[i].wants != 0) ++c.in_table;
  return c;
}

std::size_t querier_storage_bytes(int n) {
  const auto count = static_cast<std::size_t>(n);
  return ((count * sizeof(question_slot) + 63) & ~std::size_t{63}) + ((count * sizeof(int) + 63) & ~std::size_t{63}) +
         count * sizeof(bool);
}

void querier_use_locked(querier& qr, void* room, int n) {
  const auto count = static_cast<std::size_t>(n);
  char* at = static_cast<char*>(room);
  qr.questions = reinterpret_cast<question_slot*>(at);
  at += (count * sizeof(question_slot) + 63) & ~std::size_t{63};
  qr.chosen = reinterpret_cast<int*>(at);
  at += (count * sizeof(int) + 63) & ~std::size_t{63};
  qr.refresh = reinterpret_cast<bool*>(at);
  qr.capacity = n;
  qr.slots_used = 0;
}

}  // namespace qmdns
