// Browsing a DNS zone: see wide_browse.h.
#include "wide/wide_browse.h"

#include <arpa/inet.h>

#include "browser/browser.h"

namespace qmdns {

namespace {

constexpr std::uint32_t kSweepMinMs = 10000;
constexpr std::uint32_t kSweepMaxMs = 3600 * 1000;

void browse_job(void* self, std::uint64_t);

void schedule_sweep(zone_browser& z, std::uint64_t due) {
  loop_schedule_by(*z.loop, job_kind::wide_browse, 0, browse_job, &z, due);
}

void ask(zone_browser& z, const wire_name& name, std::uint16_t type) REQUIRES(g_loop_role) {
  for (int i = 0; i < z.sweep_len; ++i)
    if (z.sweep[i].type == type && wire_name_equal(z.sweep[i].name, name)) return;
  if (z.sweep_len < kSweepQuestions) z.sweep[z.sweep_len++] = zone_question{name, type};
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

void take_record_locked(zone_browser& z, const wide_record& rec, std::span<const std::uint8_t> msg, const char* from,
                        const wire_name& enumeration) REQUIRES(g_lock, g_loop_role) {
  char ip[kLabelText] = "";
  char (&owner)[kNameText] = z.owner;
  char (&target)[kNameText] = z.target;
  browser& b = *z.b;
  plain_name(rec.owner, owner);
  switch (rec.type) {
    case kRrPtr:
      plain_name(rec.target, target);
      browser_take_locked(b, owner, kTypePtr, nullptr, 0, target, nullptr, from, rec.ttl);
      if (wire_name_equal(rec.owner, enumeration)) {
        ask(z, rec.target, kRrPtr);
      } else {
        ask(z, rec.target, kRrSrv);
        ask(z, rec.target, kRrTxt);
      }
      break;
    case kRrSrv:
      plain_name(rec.target, target);
      browser_take_locked(b, owner, kTypeSrv, nullptr, rec.port, target, nullptr, from, rec.ttl);
      ask(z, rec.target, kRrA);
      ask(z, rec.target, kRrAaaa);
      break;
    case kRrTxt:
      browser_take_locked(b, owner, kTypeTxt, nullptr, 0, nullptr, txt_bytes(msg.data() + rec.txt_at, rec.txt_len),
                          from, rec.ttl);
      break;
    case kRrA:
      inet_ntop(AF_INET, rec.addr, ip, sizeof ip);
      browser_take_locked(b, owner, kTypeA, ip, 0, nullptr, nullptr, from, rec.ttl);
      break;
    case kRrAaaa:
      inet_ntop(AF_INET6, rec.addr, ip, sizeof ip);
      browser_take_locked(b, owner, kTypeAaaa, ip, 0, nullptr, nullptr, from, rec.ttl);
      break;
    default:
      return;
  }
  if (rec.ttl < z.sweep_ttl) z.sweep_ttl = rec.ttl;
}

void take_answer(zone_browser& z) REQUIRES(g_loop_role) {
  wide_scratch& s = z.ch->scratch;
  const std::span<const std::uint8_t> msg(s.response, s.response_len);
  const int n = wide_parse_records(msg, s.records);
  wire_name enumeration;
  enumeration_name(z.cfg->zone, &enumeration);
  char from[kLabelText];
  server_ip(*z.cfg, from);
  lock_hold hold;
  for (int i = 0; i < n; ++i)
    if (wide_name_under(s.records[i].owner, z.cfg->zone.domain) && s.records[i].ttl != 0)
      take_record_locked(z, s.records[i], msg, from, enumeration);
}

void ask_next(zone_browser& z) REQUIRES(g_loop_role) {
  const zone_question& q = z.sweep[z.sweep_at++];
  channel_begin(*z.ch, build_query(z.ch->scratch.request, wide_random_id(), q.name, q.type));
}

// A sweep asks for the domain's types, their instances, and each instance's
// SRV, TXT and addresses, one question at a time; it starts again at 80 % of
// the shortest TTL heard, as a cache refreshes (RFC 6762 §5.2 by analogy).
void browse_job(void* self, std::uint64_t) {
  loop_role_held();
  zone_browser& z = *static_cast<zone_browser*>(self);
  if (z.ch->busy || !z.on->load() || z.b->browsing.load() == 0) return;
  if (!z.sweep_live) {
    z.sweep_len = z.sweep_at = 0;
    z.sweep_ttl = UINT32_MAX;
    wire_name enumeration;
    if (!enumeration_name(z.cfg->zone, &enumeration)) return;
    ask(z, enumeration, kRrPtr);
    z.sweep_live = true;
  }
  ask_next(z);
}

void browse_done(void* self, const wide_result& r) {
  loop_role_held();
  zone_browser& z = *static_cast<zone_browser*>(self);
  if (!z.on->load()) return;
  if (r.transport != exchange_status::answered) {
    wide_report_failure(*z.cfg, "browsing", r);
    z.sweep_live = false;
    schedule_sweep(z, mono_ms() + wide_next_backoff(&z.backoff));
    return;
  }
  z.backoff = 0;
  take_answer(z);
  if (z.sweep_at < z.sweep_len && z.b->browsing.load() != 0) {
    ask_next(z);
    return;
  }
  z.sweep_live = false;
  std::uint64_t every = z.sweep_ttl == UINT32_MAX ? kSweepMaxMs : std::uint64_t{z.sweep_ttl} * 800;
  if (every < kSweepMinMs) every = kSweepMinMs;
  if (every > kSweepMaxMs) every = kSweepMaxMs;
  schedule_sweep(z, mono_ms() + every);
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
  if (z.on->load() && z.b->browsing.load() != 0) schedule_sweep(z, mono_ms());
}

void stop_sweeping(zone_browser& z) {
  channel_abort(*z.ch);
  loop_cancel(*z.loop, job_kind::wide_browse, 0);
  z.sweep_live = false;
  z.backoff = 0;
}

}  // namespace qmdns
