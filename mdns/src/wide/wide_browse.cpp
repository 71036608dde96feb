// SPDX-License-Identifier: MIT
// Browsing a DNS zone: see wide_browse.h.
#include "wide/wide_browse.h"

#include <arpa/inet.h>

#include "browser/browser.h"
#include "wire/names.h"

namespace qmdns {

namespace {

constexpr std::uint32_t kSweepMinMs = 10000;
constexpr std::uint32_t kSweepMaxMs = 3600 * 1000;

void browse_job(void* self, std::uint64_t);

void schedule_sweep(zone_browser& z, std::uint64_t due) {
  loop_schedule_by(*z.loop, job_kind::wide_browse, 0, browse_job, &z, due);
}

bool same_question(const zone_question& a, const wire_name& name, std::uint16_t type) {
  return a.type == type && wire_name_equal(a.name, name);
}

void ask(zone_browser& z, const wire_name& name, std::uint16_t type) REQUIRES(g_loop_role) {
  for (int i = 0; i < z.sweep_len; ++i)
    if (same_question(z.sweep[i], name, type)) return;
  if (z.sweep_len < kSweepQuestions)
    z.sweep[z.sweep_len++] = zone_question{name, type};
  else
    z.sweep_cut = true;
}

// A name as the cache keeps names, read as a name from the link is: labels
// joined by dots, a dot or backslash inside a label escaped, no final dot.
void plain_name(const wire_name& n, char (&out)[kNameText]) { wire_cursor(n.bytes, n.len).name_escaped(out); }

void server_ip(const wide_config& cfg, char (&out)[kLabelText]) {
  out[0] = '\0';
  const auto& a = cfg.server.addr;
  if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, out, sizeof out);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, out, sizeof out);
}

// Records of the zone's server may fill the cache, beyond a link host's share.
void store_locked(zone_browser& z, std::uint16_t type, const char* ip, std::int32_t port, const char* target,
                  txt_bytes txt, const char* from, std::uint32_t ttl) REQUIRES(g_lock, g_loop_role) {
  browser_take_locked(*z.b, z.owner, type, ip, port, target, txt, from, ttl, false, heard_on{}, sender_limit::whole);
}

void take_record_locked(zone_browser& z, const wide_record& rec, std::span<const std::uint8_t> msg, const char* from,
                        const wire_name& enumeration) REQUIRES(g_lock, g_loop_role) {
  char ip[kLabelText] = "";
  char (&target)[kNameText] = z.target;
  plain_name(rec.owner, z.owner);
  switch (rec.type) {
    case kRrPtr:
      plain_name(rec.target, target);
      store_locked(z, kTypePtr, nullptr, 0, target, nullptr, from, rec.ttl);
      if (wire_name_equal(rec.owner, enumeration)) {
        ask(z, rec.target, kRrPtr);
      } else {
        ask(z, rec.target, kRrSrv);
        ask(z, rec.target, kRrTxt);
      }
      break;
    case kRrSrv:
      plain_name(rec.target, target);
      store_locked(z, kTypeSrv, nullptr, rec.port, target, nullptr, from, rec.ttl);
      // The target may lie in another zone (RFC 2782): its addresses are asked all the same.
      ask(z, rec.target, kRrA);
      ask(z, rec.target, kRrAaaa);
      break;
    case kRrTxt:
      store_locked(z, kTypeTxt, nullptr, 0, nullptr, txt_bytes(msg.data() + rec.txt_at, rec.txt_len), from, rec.ttl);
      break;
    case kRrA:
      inet_ntop(AF_INET, rec.addr, ip, sizeof ip);
      store_locked(z, kTypeA, ip, 0, nullptr, nullptr, from, rec.ttl);
      break;
    case kRrAaaa:
      inet_ntop(AF_INET6, rec.addr, ip, sizeof ip);
      store_locked(z, kTypeAaaa, ip, 0, nullptr, nullptr, from, rec.ttl);
      break;
    default:
      return;
  }
  if (rec.ttl < z.sweep_ttl) z.sweep_ttl = rec.ttl;
}

// What the server says of names of its zone is taken, and of a name of
// another zone only the answer to the question asked about it (the address
// of an SRV target there), never what came beside it.
bool taken(const zone_browser& z, const wide_record& rec) REQUIRES(g_loop_role) {
  if (rec.ttl == 0) return false;
  return wide_name_under(rec.owner, z.cfg->zone.domain) || same_question(z.asking, rec.owner, rec.type);
}

void take_answer(zone_browser& z) REQUIRES(g_loop_role) {
  wide_scratch& s = z.ch->scratch;
  const std::span<const std::uint8_t> msg(s.response, s.response_len);
  // An answer is taken whole or not at all: a fault anywhere in it drops it.
  if (!wide_each_record(msg, [](const wide_record&) {})) return;
  wire_name enumeration;
  enumeration_name(z.cfg->zone, &enumeration);
  char from[kLabelText];
  server_ip(*z.cfg, from);
  lock_hold hold;
  wide_each_record(msg, [&](const wide_record& rec) NO_THREAD_SAFETY_ANALYSIS {  // called here, under both
    if (taken(z, rec)) take_record_locked(z, rec, msg, from, enumeration);
  });
}

void ask_next(zone_browser& z) REQUIRES(g_loop_role) {
  z.asking = z.sweep[z.sweep_at++];
  const bool other_zone = !wide_name_under(z.asking.name, z.cfg->zone.domain);
  channel_begin(*z.ch,
                build_query(z.ch->scratch.request, wide_random_id(), z.asking.name, z.asking.type, other_zone));
}

void begin_sweep(zone_browser& z, bool whole) REQUIRES(g_loop_role) {
  z.sweep_len = z.sweep_at = 0;
  z.sweep_ttl = UINT32_MAX;
  z.sweep_live = true;
  z.sweep_whole = whole;
  z.sweep_cut = false;
}

// The application's questions, from the inbox into the followed ones; those
// of the zone that are new are also asked in the sweep, or make one of
// their own when none is under way. Returns how many were new.
int take_asked(zone_browser& z) REQUIRES(g_loop_role) {
  zone_question fresh[kZoneAsked];
  int n = 0;
  {
    lock_hold hold;
    for (int i = 0; i < z.inbox_len; ++i) fresh[n++] = z.inbox[i];
    z.inbox_len = 0;
  }
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const zone_question& q = fresh[i];
    if (!wide_name_under(q.name, z.cfg->zone.domain)) continue;
    bool known = false;
    for (int f = 0; f < z.followed_len && !known; ++f) known = same_question(z.followed[f], q.name, q.type);
    if (known) continue;
    if (z.followed_len < kZoneAsked) {
      z.followed[z.followed_len++] = q;
    } else {
      z.followed[z.followed_oldest] = q;
      z.followed_oldest = (z.followed_oldest + 1) % kZoneAsked;
    }
    fresh[kept++] = q;
  }
  if (kept == 0) return 0;
  if (!z.sweep_live) begin_sweep(z, false);
  for (int i = 0; i < kept; ++i) ask(z, fresh[i].name, fresh[i].type);
  return kept;
}

// A whole sweep asks for the domain's types, their instances, and each
// instance's SRV, TXT and addresses, then what the application asked, one
// question at a time; it starts again at 80 % of the shortest TTL heard, as
// a cache refreshes (RFC 6762 §5.2 by analogy). A sweep of the application's
// new questions alone runs between two whole ones.
void browse_job(void* self, std::uint64_t) {
  loop_role_held();
  zone_browser& z = *static_cast<zone_browser*>(self);
  if (!z.on->load() || z.b->browsing.load() == 0) return;
  const bool whole = z.whole_due.exchange(false) || mono_ms() >= z.next_whole_ms;
  if (z.ch->busy) {
    take_asked(z);  // the sweep under way asks them in turn
    if (whole) z.whole_due.store(true);
    return;
  }
  if (whole) {
    wire_name enumeration;
    if (!enumeration_name(z.cfg->zone, &enumeration)) return;
    begin_sweep(z, true);
    ask(z, enumeration, kRrPtr);
    for (int i = 0; i < z.followed_len; ++i) ask(z, z.followed[i].name, z.followed[i].type);
  }
  take_asked(z);
  if (z.sweep_live && z.sweep_at < z.sweep_len) ask_next(z);
}

void end_sweep(zone_browser& z) REQUIRES(g_loop_role) {
  z.sweep_live = false;
  if (z.sweep_cut)
    store_errorf("wide-area browsing: %s holds more names than one sweep asks (%d); the rest are not followed",
                 z.cfg->domain_text, kSweepQuestions);
  if (z.sweep_whole) {
    std::uint64_t every = z.sweep_ttl == UINT32_MAX ? kSweepMaxMs : std::uint64_t{z.sweep_ttl} * 800;
    if (every < kSweepMinMs) every = kSweepMinMs;
    if (every > kSweepMaxMs) every = kSweepMaxMs;
    z.next_whole_ms = mono_ms() + every;
  }
  // After a sweep of questions alone, the whole one keeps its time (or runs now, if it fell due meanwhile).
  schedule_sweep(z, z.whole_due.load() ? mono_ms() : z.next_whole_ms);
}

void browse_done(void* self, const wide_result& r) {
  loop_role_held();
  zone_browser& z = *static_cast<zone_browser*>(self);
  if (!z.on->load()) return;
  if (r.transport != exchange_status::answered) {
    wide_report_failure(*z.cfg, "browsing", r);
    z.sweep_live = false;
    z.next_whole_ms = mono_ms() + wide_next_backoff(&z.backoff);
    schedule_sweep(z, z.next_whole_ms);
    return;
  }
  z.backoff = 0;
  take_answer(z);
  take_asked(z);
  if (z.sweep_at < z.sweep_len && z.b->browsing.load() != 0) {
    ask_next(z);
    return;
  }
  end_sweep(z);
}

}  // namespace

void zone_browser_wire(zone_browser& z, wide_channel& ch, const wide_config& cfg, std::atomic<bool>& on, browser& b,
                       scheduler& loop) {
  z.ch = &ch;
  z.cfg = &cfg;
  z.on = &on;
  z.b = &b;
  z.loop = &loop;
  ch.updates = false;
  ch.done = browse_done;
  ch.done_self = &z;
}

void sweep_soon(zone_browser& z) {
  if (!z.on->load() || z.b->browsing.load() == 0) return;
  z.whole_due.store(true);
  schedule_sweep(z, mono_ms());
}

void zone_ask_locked(zone_browser& z, const char* name, std::uint16_t type) {
  zone_question q{};
  q.type = type;
  if (!z.on->load() || !escaped_wire_name(name, &q.name)) return;
  for (int i = 0; i < z.inbox_len; ++i)
    if (same_question(z.inbox[i], q.name, type)) return;
  if (z.inbox_len == kZoneAsked) return;  // the loop takes them within moments; a flood keeps the first
  z.inbox[z.inbox_len++] = q;
  schedule_sweep(z, mono_ms());
}

void stop_sweeping(zone_browser& z) {
  channel_abort(*z.ch);
  loop_cancel(*z.loop, job_kind::wide_browse, 0);
  z.sweep_live = false;
  z.backoff = 0;
  z.next_whole_ms = 0;
  z.followed_len = z.followed_oldest = 0;
  z.whole_due.store(false);
  lock_hold hold;
  z.inbox_len = 0;
}

}  // namespace qmdns
