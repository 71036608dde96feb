// SPDX-License-Identifier: MIT
// Publishing the registry in a DNS zone, one exchange at a time.
#include "wide/wide_publish.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qmdns {

namespace {

constexpr std::uint32_t kStopTimeoutMs = 1500;

void publish_job(void* self, std::uint64_t);
void refresh_job(void* self, std::uint64_t);

void schedule_publish(zone_publisher& p, std::uint64_t due) {
  loop_schedule_by(*p.loop, job_kind::wide_publish, 0, publish_job, &p, due);
}

// The host's name and the addresses it publishes on its links: the zone
// keeps those that mean something off the link.
void fill_host(wide_host* h, const host_identity& id, int suffix) {
  *h = wide_host{};
  if (suffix == 0)
    copy_text(h->label, id.label);
  else
    format_text(h->label, sizeof h->label, "%.50s-%d", id.label, suffix);
  // A loopback, link-local or unspecified address means nothing to another host.
  for (int i = 0; i < id.count4 && !h->has_addr4; ++i) {
    const ipv4_address& a4 = id.addr4[i];
    if (a4[0] == 127 || a4 == ipv4_address{} || (a4[0] == 169 && a4[1] == 254)) continue;
    h->has_addr4 = true;
    std::memcpy(h->addr4, a4.data(), 4);
  }
  for (int i = 0; i < id.count6 && h->addr6_count < kWideMaxAddr6; ++i) {
    in6_addr a6;
    std::memcpy(&a6, id.addr6[i].data(), 16);
    if (IN6_IS_ADDR_LINKLOCAL(&a6) || IN6_IS_ADDR_LOOPBACK(&a6)) continue;
    std::memcpy(h->addr6[h->addr6_count++], &a6, 16);
  }
}

void instance_label(char (&out)[64], const char* name, int suffix) {
  if (suffix == 0)
    copy_text(out, name);
  else
    format_text(out, sizeof out, "%.56s (%d)", name, suffix);
}

void take_wanted(zone_publisher& p) REQUIRES(g_loop_role) {
  responder& r = *p.r;
  lock_hold hold;
  host_identity published;
  published_addresses_locked(r, &published);
  fill_host(&p.want.host, published, p.host_suffix);
  p.want.count = r.services.count;
  for (int i = 0; i < r.services.count; ++i) {
    const service_entry& e = r.services.services[i];
    wide_service& s = p.want.svc[i];
    s = wide_service{};
    copy_text(s.type, e.type);
    copy_text(s.instance, e.name);
    s.port = static_cast<std::uint16_t>(e.port);
    s.txt_len = static_cast<std::uint16_t>(e.txt_len > kWideTxtMax ? 0 : e.txt_len);
    std::memcpy(s.txt, e.txt_wire, s.txt_len);
    s.subtype_count = std::clamp(e.subtype_count, 0, kMaxSubtypes);
    for (int k = 0; k < s.subtype_count; ++k) copy_text(s.subtypes[k], e.subtypes[k]);
  }
}

bool same_host(const wide_host& a, const wide_host& b) {
  return std::strcmp(a.label, b.label) == 0 && a.has_addr4 == b.has_addr4 &&
         (!a.has_addr4 || std::memcmp(a.addr4, b.addr4, 4) == 0) && a.addr6_count == b.addr6_count &&
         std::memcmp(a.addr6, b.addr6, sizeof a.addr6) == 0;
}

bool same_records(const wide_service& a, const wide_service& b) {
  if (a.port != b.port || a.txt_len != b.txt_len || std::memcmp(a.txt, b.txt, a.txt_len) != 0 ||
      a.subtype_count != b.subtype_count)
    return false;
  for (int i = 0; i < a.subtype_count && i < kMaxSubtypes; ++i)
    if (std::strcmp(a.subtypes[i], b.subtypes[i]) != 0) return false;
  return true;
}

int find_wanted(const zone_publisher& p, const published& pub) REQUIRES(g_loop_role) {
  for (int i = 0; i < p.want.count; ++i)
    if (std::strcmp(p.want.svc[i].type, pub.key_type) == 0 && std::strcmp(p.want.svc[i].instance, pub.key_name) == 0)
      return i;
  return -1;
}

int find_published(const zone_publisher& p, int want) REQUIRES(g_loop_role) {
  for (int i = 0; i < kMaxServices; ++i)
    if (p.pub[i].used && std::strcmp(p.want.svc[want].type, p.pub[i].key_type) == 0 &&
        std::strcmp(p.want.svc[want].instance, p.pub[i].key_name) == 0)
      return i;
  return -1;
}

// Whether a service of the type other than except is in the zone (or, with
// maybe, may be: the entry of an update left unanswered).
bool type_still_published(const zone_publisher& p, const char* type, int except, int maybe = -1)
    REQUIRES(g_loop_role) {
  for (int i = 0; i < kMaxServices; ++i)
    if (i != except && p.pub[i].used && (p.pub[i].live || i == maybe) && std::strcmp(p.pub[i].key_type, type) == 0)
      return true;
  return false;
}

bool is_host_op(op_kind k) {
  return k == op_kind::claim_host || k == op_kind::check_host || k == op_kind::refresh_host ||
         k == op_kind::recheck_host || k == op_kind::release_host;
}
bool is_service_op(op_kind k) {
  return k == op_kind::claim_service || k == op_kind::check_service || k == op_kind::refresh_service ||
         k == op_kind::recheck_service || k == op_kind::release_service;
}
bool is_browse_op(op_kind k) {
  return k == op_kind::claim_browse || k == op_kind::refresh_browse || k == op_kind::release_browse;
}
bool is_release(op_kind k) {
  return k == op_kind::release_host || k == op_kind::release_service || k == op_kind::release_type ||
         k == op_kind::release_browse;
}

// The update a step sends: a check or recheck is a refresh whose
// prerequisite is the data it sends.
update_kind update_kind_of(op_kind k) {
  if (k == op_kind::claim_host || k == op_kind::claim_service || k == op_kind::claim_browse) return update_kind::claim;
  if (is_release(k)) return update_kind::release;
  return update_kind::refresh;
}

// The message of the current step, made from what it sends; a refresh goes
// from what the server holds. Built again for each send.
std::size_t build_step(zone_publisher& p) REQUIRES(g_loop_role) {
  const std::span<std::uint8_t> buf(p.ch->scratch.request);
  const std::uint16_t id = wide_random_id();
  const wide_zone& zone = p.cfg->zone;
  const update_kind kind = update_kind_of(p.op);
  if (is_host_op(p.op))
    return build_host_update(buf, id, zone, p.sent_host, p.op == op_kind::refresh_host ? &p.host_pub : nullptr, kind);
  if (is_service_op(p.op)) {
    const wide_service* previous = p.op == op_kind::refresh_service ? &p.pub[p.op_index].svc : nullptr;
    return build_service_update(buf, id, zone, p.host_pub, p.sent_svc, previous, kind);
  }
  if (is_browse_op(p.op)) return build_browse_domain_update(buf, id, zone, kind);
  if (p.op == op_kind::release_type) return build_type_cleanup(buf, id, zone, p.sent_type);
  return 0;
}

void begin_host(zone_publisher& p, op_kind kind, const wide_host& host) REQUIRES(g_loop_role) {
  p.op = kind;
  p.op_index = -1;
  p.sent_host = host;
  channel_begin(*p.ch, build_step(p));
}

void begin_service(zone_publisher& p, op_kind kind, int index, const wide_service& svc) REQUIRES(g_loop_role) {
  p.op = kind;
  p.op_index = index;
  p.sent_svc = svc;
  channel_begin(*p.ch, build_step(p));
}

void begin_other(zone_publisher& p, op_kind kind, const char* type = "") REQUIRES(g_loop_role) {
  p.op = kind;
  p.op_index = -1;
  copy_text(p.sent_type, type);
  channel_begin(*p.ch, build_step(p));
}

// The host's step of a round, if it needs one.
bool reconcile_host(zone_publisher& p) REQUIRES(g_loop_role) {
  if (p.host_live && std::strcmp(p.host_pub.label, p.want.host.label) != 0) {
    // A new host name: its services go first, since their SRV records name the old one.
    for (int i = 0; i < kMaxServices; ++i)
      if (p.pub[i].used && p.pub[i].live) {
        begin_service(p, op_kind::release_service, i, p.pub[i].svc);
        return true;
      }
    begin_host(p, op_kind::release_host, p.host_pub);
    return true;
  }
  if (!p.host_live) {
    begin_host(p, op_kind::claim_host, p.want.host);
    return true;
  }
  if (p.host_stale || !same_host(p.host_pub, p.want.host)) {
    begin_host(p, op_kind::refresh_host, p.want.host);
    return true;
  }
  return false;
}

// The browsing-domain record's step, if it needs one: added when wanted,
// renewed with the lease while ours, released when no longer wanted.
bool reconcile_browse(zone_publisher& p) REQUIRES(g_loop_role) {
  const bool wanted = p.cfg->zone.browse_domain_ptr;
  switch (p.browse) {
    case browse_record::absent:
      if (!wanted) return false;
      begin_other(p, op_kind::claim_browse);
      return true;
    case browse_record::ours:
      if (wanted && p.browse_stale) {
        begin_other(p, op_kind::refresh_browse);
        return true;
      }
      if (wanted || p.browse_kept) return false;
      begin_other(p, op_kind::release_browse);
      return true;
    case browse_record::theirs:
      if (!wanted) p.browse = browse_record::absent;
      return false;
  }
  return false;
}

bool reconcile_services(zone_publisher& p) REQUIRES(g_loop_role) {
  for (int i = 0; i < kMaxServices; ++i) {
    published& pub = p.pub[i];
    if (!pub.used || find_wanted(p, pub) >= 0) continue;
    if (pub.live) {
      begin_service(p, op_kind::release_service, i, pub.svc);
      return true;
    }
    pub = published{};
  }
  for (int w = 0; w < p.want.count; ++w) {
    int at = find_published(p, w);
    if (at < 0) {
      for (at = 0; at < kMaxServices && p.pub[at].used; ++at) {
      }
      if (at == kMaxServices) return false;
      p.pub[at] = published{};
      p.pub[at].used = true;
      copy_text(p.pub[at].key_type, p.want.svc[w].type);
      copy_text(p.pub[at].key_name, p.want.svc[w].instance);
    }
    published& pub = p.pub[at];
    wide_service want = p.want.svc[w];
    instance_label(want.instance, p.want.svc[w].instance, pub.suffix);
    if (!pub.live) {
      begin_service(p, op_kind::claim_service, at, want);
      return true;
    }
    if (pub.stale || !same_records(pub.svc, want)) {
      begin_service(p, op_kind::refresh_service, at, want);
      return true;
    }
  }
  return false;
}

// One step towards the zone holding what the registry holds; the answer's
// handler runs the next. An update left unanswered goes again, unchanged,
// before any other. With nothing left to do, the renewal is scheduled.
void publish_job(void* self, std::uint64_t) {
  loop_role_held();
  zone_publisher& p = *static_cast<zone_publisher*>(self);
  if (p.ch->busy || !p.on->load() || !responder_live(*p.r->sockets)) return;
  if (p.resend) {
    channel_begin(*p.ch, build_step(p));
    return;
  }
  take_wanted(p);
  if (!p.want.host.has_addr4 && p.want.host.addr6_count == 0) {
    store_error("wide-area registration waits for an address that is not loopback or link-local");
    return;
  }
  if (reconcile_host(p) || reconcile_browse(p) || reconcile_services(p)) return;
  const std::uint32_t lease = p.lease_s != 0 ? p.lease_s : p.cfg->zone.lease;
  loop_cancel(*p.loop, job_kind::wide_refresh, 0);
  loop_schedule_by(*p.loop, job_kind::wide_refresh, 0, refresh_job, &p, mono_ms() + std::uint64_t{lease} * 800);
  p.lease_s = 0;
}

// RFC 9664 §4.3: renewed before the lease ends, at 80 % of it.
void refresh_job(void* self, std::uint64_t) {
  loop_role_held();
  zone_publisher& p = *static_cast<zone_publisher*>(self);
  p.host_stale = true;
  p.browse_stale = p.browse == browse_record::ours;
  for (published& pub : p.pub) pub.stale = pub.live;
  publish_job(self, 0);
}

void accept_lease(zone_publisher& p, const wide_result& r) REQUIRES(g_loop_role) {
  const std::uint32_t lease = r.lease != 0 ? r.lease : p.cfg->zone.lease;
  if (p.lease_s == 0 || lease < p.lease_s) p.lease_s = lease;
}

// An answer that tells what the server did: one came, and its signature
// (if any) is not forged. Without one the update may yet be applied.
bool trusted(const wide_result& r) {
  return r.transport == exchange_status::answered && r.tsig.outcome != tsig_outcome::forged &&
         r.tsig.outcome != tsig_outcome::malformed;
}

bool answered(const wide_result& r, std::uint16_t rcode) { return trusted(r) && r.rcode == rcode; }

int next_suffix(int suffix) { return suffix == 0 ? 2 : suffix + 1; }

// The answers that call for another step on the same name:
//   a claim answered YXDOMAIN is sent again as a check (a refresh whose
//   prerequisite is our own data): it passes when the records there are ours
//   (an earlier run, a lost answer), and fails NXRRSET when they are another
//   host's, which renames ours;
//   a refresh answered NXRRSET is checked with the data it sent (an earlier
//   copy of it was applied, its answer lost); a failed recheck means the
//   records are gone, and they are claimed again.
bool follow_up(zone_publisher& p, const wide_result& r) REQUIRES(g_loop_role) {
  switch (p.op) {
    case op_kind::claim_host:
    case op_kind::refresh_host:
      if (!answered(r, p.op == op_kind::claim_host ? kRcodeYxDomain : kRcodeNxRrset)) return false;
      begin_host(p, p.op == op_kind::claim_host ? op_kind::check_host : op_kind::recheck_host, p.sent_host);
      return true;
    case op_kind::claim_service:
    case op_kind::refresh_service:
      if (!answered(r, p.op == op_kind::claim_service ? kRcodeYxDomain : kRcodeNxRrset)) return false;
      begin_service(p, p.op == op_kind::claim_service ? op_kind::check_service : op_kind::recheck_service, p.op_index,
                    p.sent_svc);
      return true;
    case op_kind::check_host:
      if (!answered(r, kRcodeNxRrset)) return false;
      p.host_suffix = next_suffix(p.host_suffix);
      store_errorf("wide-area: the host name %s is another host's in %s; trying %s-%d", p.sent_host.label,
                   p.cfg->domain_text, p.sent_host.label, p.host_suffix);
      break;
    case op_kind::check_service: {
      if (!answered(r, kRcodeNxRrset)) return false;
      published& pub = p.pub[p.op_index];
      pub.suffix = next_suffix(pub.suffix);
      char next[64];
      instance_label(next, pub.key_name, pub.suffix);
      store_errorf("wide-area: the name '%s' is taken in %s; publishing it there as '%s'", p.sent_svc.instance,
                   p.cfg->domain_text, next);
      break;
    }
    case op_kind::recheck_host:
    case op_kind::recheck_service:
      if (!answered(r, kRcodeNxRrset)) return false;
      if (p.op == op_kind::recheck_host)
        p.host_live = false;
      else
        p.pub[p.op_index].live = false;
      store_errorf("wide-area: records of ours were gone from %s; registering them again", p.cfg->domain_text);
      break;
    default:
      return false;
  }
  schedule_publish(p, mono_ms());
  return true;
}

// The answers that finish a step: NOERROR, and for the deletions the
// answers that find nothing of ours to delete, or (for what several hosts
// share) records others still need.
bool finished(const zone_publisher& p, const wide_result& r) REQUIRES(g_loop_role) {
  if (wide_ok(r)) return true;
  switch (p.op) {
    case op_kind::release_host:
    case op_kind::release_service:
      return answered(r, kRcodeNxRrset) || answered(r, kRcodeNxDomain);
    case op_kind::release_type:
    case op_kind::release_browse:
      return answered(r, kRcodeYxDomain) || answered(r, kRcodeNxRrset);
    case op_kind::claim_browse:
      return answered(r, kRcodeYxRrset);
    default:
      return false;
  }
}

// What a finished step tells of the zone. True when the service it
// released was the last of its type, whose listing is to go next.
bool apply_step(zone_publisher& p, const wide_result& r) REQUIRES(g_loop_role) {
  published* pub = p.op_index >= 0 && p.op_index < kMaxServices ? &p.pub[p.op_index] : nullptr;
  switch (p.op) {
    case op_kind::claim_host:
    case op_kind::check_host:
    case op_kind::refresh_host:
    case op_kind::recheck_host:
      p.host_pub = p.sent_host;
      p.host_live = true;
      p.host_stale = false;
      break;
    case op_kind::release_host:
      p.host_live = false;
      break;
    case op_kind::claim_service:
    case op_kind::check_service:
    case op_kind::refresh_service:
    case op_kind::recheck_service:
      pub->svc = p.sent_svc;
      pub->live = true;
      pub->stale = false;
      break;
    case op_kind::release_service: {
      pub->live = false;
      const bool last_of_type = !type_still_published(p, pub->key_type, p.op_index);
      copy_text(p.sent_type, pub->key_type);
      if (find_wanted(p, *pub) < 0) *pub = published{};
      return last_of_type;
    }
    case op_kind::claim_browse:
      p.browse = r.rcode == kRcodeNoError ? browse_record::ours : browse_record::theirs;
      p.browse_stale = false;
      break;
    case op_kind::refresh_browse:
      p.browse_stale = false;
      break;
    case op_kind::release_browse:
      p.browse_kept = r.rcode == kRcodeYxDomain;
      if (!p.browse_kept) p.browse = browse_record::absent;
      break;
    case op_kind::release_type:
    case op_kind::none:
      break;
  }
  return false;
}

void publish_done(void* self, const wide_result& r) {
  loop_role_held();
  zone_publisher& p = *static_cast<zone_publisher*>(self);
  if (!p.on->load()) return;
  if (!trusted(r)) {
    // It may still be applied: nothing else goes before it has been answered.
    p.resend = true;
    wide_report_failure(*p.cfg, "registration", r);
    schedule_publish(p, mono_ms() + wide_next_backoff(&p.backoff));
    return;
  }
  p.resend = false;
  if (follow_up(p, r)) return;
  if (!finished(p, r)) {
    wide_report_failure(*p.cfg, "registration", r);
    schedule_publish(p, mono_ms() + wide_next_backoff(&p.backoff));
    return;
  }
  p.backoff = 0;
  if (!is_release(p.op)) accept_lease(p, r);
  if (apply_step(p, r)) {
    char type[kLabelText];
    copy_text(type, p.sent_type);
    begin_other(p, op_kind::release_type, type);
    return;
  }
  schedule_publish(p, mono_ms());
}

// ---- the withdrawal ---------------------------------------------------------------

// One deletion of the withdrawal, as the step the loop would send, run in
// this thread: waited for while the server answers; once it leaves one
// unanswered, sent without waiting, behind what went before.
struct zone_withdrawal {
  zone_publisher& p;
  bool answering = true;
  wide_result silence{};

  void run(op_kind kind) REQUIRES(g_loop_role) {
    p.op = kind;
    const wide_result r = channel_run_blocking(*p.ch, build_step(p), answering ? kStopTimeoutMs : 0);
    if (answering && !trusted(r)) {
      answering = false;
      silence = r;
    }
  }
  void service(int index, const wide_service& svc) REQUIRES(g_loop_role) {
    p.op_index = index;
    p.sent_svc = svc;
    run(op_kind::release_service);
  }
  void type(const char* t) REQUIRES(g_loop_role) {
    copy_text(p.sent_type, t);
    run(op_kind::release_type);
  }
  void host(const wide_host& h) REQUIRES(g_loop_role) {
    p.sent_host = h;
    run(op_kind::release_host);
  }
};

// The update in flight is waited for a moment: its answer tells what the
// zone holds. Returns the step whose data may be in the zone without our
// knowing (none when every update was answered and finished), or
// release_type when a service it released was the last of its type.
op_kind settle_in_flight(zone_publisher& p, zone_withdrawal& w) REQUIRES(g_loop_role) {
  if (!p.ch->busy) return p.resend ? p.op : op_kind::none;
  const wide_result r = channel_finish_blocking(*p.ch, kStopTimeoutMs);
  if (!trusted(r)) {
    w.answering = false;
    w.silence = r;
    return p.op;
  }
  if (finished(p, r)) return apply_step(p, r) ? op_kind::release_type : op_kind::none;
  // Refused, or answered as a claim of ours from an earlier run or a refresh
  // applied twice: the data sent may be there; deleting it is harmless when not.
  return p.op;
}

void forget_all(zone_publisher& p) REQUIRES(g_loop_role) {
  for (published& pub : p.pub) pub = published{};
  p.host_live = p.host_stale = false;
  p.host_suffix = 0;
  p.browse = browse_record::absent;
  p.browse_stale = p.browse_kept = false;
  p.op = op_kind::none;
  p.resend = false;
  p.backoff = 0;
  p.lease_s = 0;
}

}  // namespace

void publisher_wire(zone_publisher& p, wide_channel& ch, wide_config& cfg, std::atomic<bool>& on, responder& r,
                    scheduler& loop) {
  p.ch = &ch;
  p.cfg = &cfg;
  p.on = &on;
  p.r = &r;
  p.loop = &loop;
  ch.updates = true;
  ch.done = publish_done;
  ch.done_self = &p;
}

void publish_soon(zone_publisher& p) {
  if (p.on->load()) schedule_publish(p, mono_ms());
}

void browse_domain_changed(zone_publisher& p) { p.browse_kept = false; }

// Services first (their SRV records name the host), each followed by its
// type's listing when it was the last of the type, then the browsing-domain
// record, then the host. An update that may have landed unanswered has its
// data deleted too.
void withdraw_blocking(zone_publisher& p) {
  loop_cancel(*p.loop, job_kind::wide_publish, 0);
  loop_cancel(*p.loop, job_kind::wide_refresh, 0);
  if (!p.on->load()) {
    channel_abort(*p.ch);
    forget_all(p);
    return;
  }
  zone_withdrawal w{p};
  const op_kind maybe = settle_in_flight(p, w);
  const wide_host maybe_host = p.sent_host;
  const wide_service maybe_svc = p.sent_svc;
  const int maybe_index = p.op_index;
  char maybe_type[kLabelText];
  copy_text(maybe_type, p.sent_type);
  const int unsure_index = is_service_op(maybe) ? maybe_index : -1;
  for (int i = 0; i < kMaxServices; ++i) {
    published& pub = p.pub[i];
    const bool unsure = i == unsure_index;
    if (!pub.used || !(pub.live || unsure)) continue;
    if (pub.live) w.service(i, pub.svc);
    if (unsure && (!pub.live || !same_records(pub.svc, maybe_svc))) w.service(i, maybe_svc);
    char type[kLabelText];
    copy_text(type, pub.key_type);
    pub = published{};
    if (!type_still_published(p, type, i, unsure_index)) w.type(type);
  }
  if (maybe == op_kind::release_type) w.type(maybe_type);
  // Ours alone: an unanswered claim may have found it there already.
  if (p.browse == browse_record::ours) w.run(op_kind::release_browse);
  if (p.host_live) w.host(p.host_pub);
  if (is_host_op(maybe) && (!p.host_live || !same_host(p.host_pub, maybe_host))) w.host(maybe_host);
  if (!w.answering) wide_report_failure(*p.cfg, "withdrawal", w.silence);
  forget_all(p);
}

}  // namespace qmdns
