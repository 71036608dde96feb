// Publishing the registry in a DNS zone, one exchange at a time.
#include "wide/wide_publish.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
    copy_text(s.type, e.type);
    copy_text(s.instance, e.name);
    s.port = static_cast<std::uint16_t>(e.port);
    s.txt_len = static_cast<std::uint16_t>(e.txt_len > kWideTxtMax ? 0 : e.txt_len);
    std::memcpy(s.txt, e.txt_wire, s.txt_len);
  }
}

bool same_host(const wide_host& a, const wide_host& b) {
  return std::strcmp(a.label, b.label) == 0 && a.has_addr4 == b.has_addr4 &&
         (!a.has_addr4 || std::memcmp(a.addr4, b.addr4, 4) == 0) && a.addr6_count == b.addr6_count &&
         std::memcmp(a.addr6, b.addr6, sizeof a.addr6) == 0;
}

bool same_records(const wide_service& a, const wide_service& b) {
  return a.port == b.port && a.txt_len == b.txt_len && std::memcmp(a.txt, b.txt, a.txt_len) == 0;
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

bool type_still_published(const zone_publisher& p, const char* type, int except) REQUIRES(g_loop_role) {
  for (int i = 0; i < kMaxServices; ++i)
    if (i != except && p.pub[i].used && std::strcmp(p.pub[i].svc.type, type) == 0) return true;
  return false;
}

// The update a step sends: a check is a refresh whose prerequisite is our own data.
update_kind update_kind_of(op_kind kind) {
  if (kind == op_kind::claim_host || kind == op_kind::claim_service) return update_kind::claim;
  if (kind == op_kind::release_host || kind == op_kind::release_service) return update_kind::release;
  return update_kind::refresh;
}

void send_host(zone_publisher& p, op_kind kind, const wide_host& host, const wide_host* previous)
    REQUIRES(g_loop_role) {
  p.op = kind;
  p.sent_host = host;
  channel_begin(*p.ch, build_host_update(p.ch->scratch.request, wide_random_id(), p.cfg->zone, host, previous,
                                         update_kind_of(kind)));
}

void send_service(zone_publisher& p, op_kind kind, int index, const wide_service& svc, const wide_service* previous)
    REQUIRES(g_loop_role) {
  p.op = kind;
  p.op_index = index;
  p.sent_svc = svc;
  channel_begin(*p.ch, build_service_update(p.ch->scratch.request, wide_random_id(), p.cfg->zone, p.host_pub, svc,
                                            previous, update_kind_of(kind)));
}

void send_type_cleanup(zone_publisher& p, const char* type) REQUIRES(g_loop_role) {
  p.op = op_kind::release_type;
  copy_text(p.sent_type, type);
  channel_begin(*p.ch, build_type_cleanup(p.ch->scratch.request, wide_random_id(), p.cfg->zone, type));
}

// The host's step of a round, if it needs one.
bool reconcile_host(zone_publisher& p) REQUIRES(g_loop_role) {
  if (p.host_live && std::strcmp(p.host_pub.label, p.want.host.label) != 0) {
    // A new host name: its services go first, since their SRV records name the old one.
    for (int i = 0; i < kMaxServices; ++i)
      if (p.pub[i].used && p.pub[i].live) {
        send_service(p, op_kind::release_service, i, p.pub[i].svc, nullptr);
        return true;
      }
    send_host(p, op_kind::release_host, p.host_pub, nullptr);
    return true;
  }
  if (!p.host_live) {
    send_host(p, op_kind::claim_host, p.want.host, nullptr);
    return true;
  }
  if (p.host_stale || !same_host(p.host_pub, p.want.host)) {
    send_host(p, op_kind::refresh_host, p.want.host, &p.host_pub);
    return true;
  }
  return false;
}

bool reconcile_services(zone_publisher& p) REQUIRES(g_loop_role) {
  for (int i = 0; i < kMaxServices; ++i) {
    published& pub = p.pub[i];
    if (!pub.used || find_wanted(p, pub) >= 0) continue;
    if (pub.live) {
      send_service(p, op_kind::release_service, i, pub.svc, nullptr);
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
      send_service(p, op_kind::claim_service, at, want, nullptr);
      return true;
    }
    if (pub.stale || !same_records(pub.svc, want)) {
      send_service(p, op_kind::refresh_service, at, want, &pub.svc);
      return true;
    }
  }
  return false;
}

// One step towards the zone holding what the registry holds; the answer's
// handler runs the next. With nothing left to do, the renewal is scheduled.
void publish_job(void* self, std::uint64_t) {
  loop_role_held();
  zone_publisher& p = *static_cast<zone_publisher*>(self);
  if (p.ch->busy || !p.on->load() || !responder_live(*p.r->sockets)) return;
  take_wanted(p);
  if (!p.want.host.has_addr4 && p.want.host.addr6_count == 0) {
    store_error("wide-area registration waits for an address that is not loopback or link-local");
    return;
  }
  if (reconcile_host(p) || reconcile_services(p)) return;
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
  for (published& pub : p.pub) pub.stale = pub.live;
  publish_job(self, 0);
}

void accept_lease(zone_publisher& p, const wide_result& r) REQUIRES(g_loop_role) {
  const std::uint32_t lease = r.lease != 0 ? r.lease : p.cfg->zone.lease;
  if (p.lease_s == 0 || lease < p.lease_s) p.lease_s = lease;
}

bool answered(const wide_result& r, std::uint16_t rcode) {
  return r.transport == exchange_status::answered && r.rcode == rcode &&
         r.tsig.outcome != tsig_outcome::forged && r.tsig.outcome != tsig_outcome::malformed;
}

// A claim answered YXDOMAIN is sent again as a refresh: it passes when the
// records there are ours (an earlier run, a lost answer), and fails NXRRSET
// when they are another host's.
bool handle_claim_conflict(zone_publisher& p, const wide_result& r) REQUIRES(g_loop_role) {
  if (p.op == op_kind::claim_host && answered(r, kRcodeYxDomain)) {
    send_host(p, op_kind::check_host, p.sent_host, nullptr);
    return true;
  }
  if (p.op == op_kind::claim_service && answered(r, kRcodeYxDomain)) {
    send_service(p, op_kind::check_service, p.op_index, p.sent_svc, nullptr);
    return true;
  }
  if (p.op == op_kind::check_host && answered(r, kRcodeNxRrset)) {
    p.host_suffix = p.host_suffix == 0 ? 2 : p.host_suffix + 1;
    store_errorf("wide-area: the host name %s is another host's in %s; trying %s-%d", p.sent_host.label,
                 p.cfg->domain_text, p.sent_host.label, p.host_suffix);
    schedule_publish(p, mono_ms());
    return true;
  }
  if (p.op == op_kind::check_service && answered(r, kRcodeNxRrset)) {
    published& pub = p.pub[p.op_index];
    pub.suffix = pub.suffix == 0 ? 2 : pub.suffix + 1;
    char next[64];
    instance_label(next, pub.key_name, pub.suffix);
    store_errorf("wide-area: the name '%s' is taken in %s; publishing it there as '%s'", p.sent_svc.instance,
                 p.cfg->domain_text, next);
    schedule_publish(p, mono_ms());
    return true;
  }
  return false;
}

void record_success(zone_publisher& p) REQUIRES(g_loop_role) {
  published* pub = p.op_index >= 0 && p.op_index < kMaxServices ? &p.pub[p.op_index] : nullptr;
  switch (p.op) {
    case op_kind::claim_host:
    case op_kind::check_host:
    case op_kind::refresh_host:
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
      pub->svc = p.sent_svc;
      pub->live = true;
      pub->stale = false;
      break;
    case op_kind::release_service: {
      pub->live = false;
      const bool last_of_type = !type_still_published(p, p.sent_svc.type, p.op_index);
      if (find_wanted(p, *pub) < 0) *pub = published{};
      if (last_of_type) {
        send_type_cleanup(p, p.sent_svc.type);
        return;
      }
      break;
    }
    case op_kind::release_type:
    case op_kind::none:
      break;
  }
  schedule_publish(p, mono_ms());
}

void publish_done(void* self, const wide_result& r) {
  loop_role_held();
  zone_publisher& p = *static_cast<zone_publisher*>(self);
  if (!p.on->load()) return;
  if (handle_claim_conflict(p, r)) return;
  const bool release = p.op == op_kind::release_host || p.op == op_kind::release_service;
  // A release whose prerequisite fails finds the records gone or not ours: done either way.
  // A type's PTR stays (YXDOMAIN) while another host publishes that type.
  const bool done = wide_ok(r) || (release && (answered(r, kRcodeNxRrset) || answered(r, kRcodeNxDomain))) ||
                    (p.op == op_kind::release_type && (answered(r, kRcodeYxDomain) || answered(r, kRcodeNxRrset)));
  if (done) {
    p.backoff = 0;
    if (!release && p.op != op_kind::release_type) accept_lease(p, r);
    record_success(p);
    return;
  }
  wide_report_failure(*p.cfg, "registration", r);
  schedule_publish(p, mono_ms() + wide_next_backoff(&p.backoff));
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

void publish_host_again(zone_publisher& p) { p.host_stale = true; }

void withdraw_blocking(zone_publisher& p) {
  channel_abort(*p.ch);
  loop_cancel(*p.loop, job_kind::wide_publish, 0);
  loop_cancel(*p.loop, job_kind::wide_refresh, 0);
  const bool claim_in_flight = p.op == op_kind::claim_host || p.op == op_kind::check_host;
  // A claim whose answer was lost may have landed: its release is harmless when it did not.
  if ((p.op == op_kind::claim_service || p.op == op_kind::check_service) && !p.pub[p.op_index].live)
    p.pub[p.op_index].svc = p.sent_svc;
  p.op = op_kind::none;
  if (!p.on->load()) return;
  wide_config& cfg = *p.cfg;
  wide_scratch& scratch = p.ch->scratch;
  const std::uint32_t timeout = cfg.timeout_ms;
  cfg.timeout_ms = kStopTimeoutMs;
  bool reachable = true;
  wide_result last{};
  const auto send = [&](wide_result r) {
    p.ch->sent += r.messages;
    last = r;
    reachable = r.transport == exchange_status::answered;
  };
  if (claim_in_flight && !p.host_live) p.host_pub = p.sent_host;
  const bool host_known = p.host_live || claim_in_flight;
  for (int i = 0; i < kMaxServices && reachable && host_known; ++i) {
    if (!p.pub[i].used) continue;
    if (p.pub[i].svc.type[0] == '\0') continue;
    send(wide_release_service(cfg, &scratch, p.host_pub, p.pub[i].svc));
    const bool last_of_type = !type_still_published(p, p.pub[i].svc.type, i);
    char type[64];
    copy_text(type, p.pub[i].svc.type);
    p.pub[i] = published{};
    if (reachable && last_of_type) send(wide_release_type(cfg, &scratch, type));
  }
  if (reachable && host_known) send(wide_release_host(cfg, &scratch, p.host_pub));
  if (!reachable) wide_report_failure(cfg, "withdrawal", last);
  cfg.timeout_ms = timeout;
  for (published& pub : p.pub) pub = published{};
  p.host_live = p.host_stale = false;
  p.host_suffix = 0;
  p.backoff = 0;
  p.lease_s = 0;
}

}  // namespace qmdns
