// Publishing the registry in a DNS zone and browsing the zone, driven by the
// receive loop (see wide_link.h for who runs what, and wide_area.h for the
// sequence of updates).
//
// The state here (configuration, what the server accepted, the browse sweep)
// is touched by the loop thread, and by the exported setters and the stop
// only while the loop is halted under g_lifecycle_lock; g_wide_on is the one
// flag other threads read. The secret lives in g_cfg alone while a domain is
// set and is wiped when it is turned off, replaced, or the library unloads.
#include "wide/wide_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "browser/browser.h"
#include "loop/loop.h"
#include "mdns.h"
#include "records/records.h"
#include "responder/response.h"

#if QMDNS_WIDE_AREA
#include "wide/wide_area.h"
#endif

namespace qmdns {

std::atomic<std::uint64_t> g_wide_updates_sent{0};

namespace {

char g_wide_domain[256] GUARDED_BY(g_lock) = "";
char g_wide_server[64] GUARDED_BY(g_lock) = "";

}  // namespace

bool wide_link_off_link(const char* name) {
  std::size_t n = std::strlen(name);
  while (n > 0 && name[n - 1] == '.') --n;
  if (n < 5 || (n > 5 && name[n - 6] != '.')) return true;
  return strncasecmp(name + n - 5, "local", 5) != 0;
}

void wide_link_stats_locked(json_out& doc) REQUIRES(g_lock) {
  doc.raw(",\"wide_domain\":");
  doc.str(g_wide_domain);
  doc.raw(",\"wide_server\":");
  doc.str(g_wide_server);
}

#if QMDNS_WIDE_AREA

namespace {

std::atomic<bool> g_wide_on{false};
wide_config g_cfg;
wide_config g_next;    // a setting being checked, before it replaces g_cfg
tsig_key g_file_key;   // a key read from a file, on its way into g_next
char g_file_text[8192];

constexpr std::uint32_t kFirstBackoffMs = 1000;
constexpr std::uint32_t kLastBackoffMs = 15 * 60 * 1000;
constexpr std::uint32_t kStopTimeoutMs = 1500;
constexpr std::uint32_t kSweepMinMs = 10000;
constexpr std::uint32_t kSweepMaxMs = 3600 * 1000;

// ---- exchanges in flight: one per direction ----------------------------------
enum channel : int { kPublish = 0, kBrowse = 1 };
wide_scratch g_scratch[2];
wide_pending g_pending[2];
bool g_busy[2];

void publish_done(const wide_result& r);
void browse_done(const wide_result& r);

std::uint64_t loop_due_of(std::uint64_t wide_ms) {
  const std::uint64_t now = wide_monotonic_ms();
  return mono_ms() + (wide_ms > now ? wide_ms - now : 0);
}

void step_job(std::uint64_t ch);

void schedule_step(int ch) {
  loop_cancel(job_kind::wide_step, static_cast<std::uint64_t>(ch));
  loop_schedule_by(job_kind::wide_step, static_cast<std::uint64_t>(ch), step_job,
                   loop_due_of(unicast_wake_ms(g_pending[ch].x)));
}

void finish(int ch, exchange_status st) {
  g_busy[ch] = false;
  loop_cancel(job_kind::wide_step, static_cast<std::uint64_t>(ch));
  const wide_result r = ch == kPublish ? wide_exchange_end(g_cfg, &g_scratch[ch], &g_pending[ch], st)
                                       : wide_query_end(&g_scratch[ch], &g_pending[ch].x, st);
  if (ch == kPublish)
    publish_done(r);
  else
    browse_done(r);
}

void advance(int ch, short revents) {
  const exchange_status st = unicast_step(&g_pending[ch].x, revents, wide_monotonic_ms());
  if (st == exchange_status::pending)
    schedule_step(ch);
  else
    finish(ch, st);
}

void step_job(std::uint64_t ch) {
  if (ch < 2 && g_busy[ch]) advance(static_cast<int>(ch), 0);
}

// Sends the message built in the channel's request buffer.
void begin(int ch, std::size_t len) {
  if (len == 0) {
    finish(ch, exchange_status::failed);
    return;
  }
  if (ch == kPublish) ++g_wide_updates_sent;
  const exchange_status st = ch == kPublish
                                 ? wide_exchange_begin(g_cfg, &g_scratch[ch], len, &g_pending[ch], wide_monotonic_ms())
                                 : wide_query_begin(g_cfg, &g_scratch[ch], len, &g_pending[ch].x, wide_monotonic_ms());
  g_busy[ch] = true;
  if (st == exchange_status::pending)
    schedule_step(ch);
  else
    finish(ch, st);
}

void abort_channel(int ch) {
  loop_cancel(job_kind::wide_step, static_cast<std::uint64_t>(ch));
  if (!g_busy[ch]) return;
  unicast_end(&g_pending[ch].x);
  wide_wipe(&g_pending[ch].tsig, sizeof g_pending[ch].tsig);
  g_busy[ch] = false;
}

std::uint32_t next_backoff(std::uint32_t* backoff) {
  const std::uint32_t now = *backoff == 0 ? kFirstBackoffMs : *backoff;
  *backoff = now >= kLastBackoffMs / 2 ? kLastBackoffMs : now * 2;
  return now;
}

void report_failure(const char* what, const wide_result& r) {
  char text[kErrorText - 32];
  wide_describe(r, g_cfg, text, sizeof text);
  store_errorf("wide-area %s: %s", what, text);
}

// ---- publishing ----------------------------------------------------------------
struct wanted {
  wide_host host;
  int count;
  wide_service svc[kMaxServices];  // type and instance as the registry's own texts, to match entries
};

struct published {
  bool used;          // an entry of the registry we publish (or tried to)
  bool live;          // the server accepted its records
  bool stale;         // the lease is to be renewed
  int suffix;         // "Name (suffix)" after a conflict in the zone; 0 for none
  char key_type[kLabelText], key_name[kLabelText];
  wide_service svc;   // what the server holds
};

enum class op_kind : std::uint8_t {
  none, claim_host, check_host, refresh_host, release_host,
  claim_service, check_service, refresh_service, release_service, release_type
};

wanted g_want;
published g_pub[kMaxServices];
wide_host g_host_pub;   // what the server holds for the host
bool g_host_live, g_host_stale;
int g_host_suffix;
op_kind g_op;
int g_op_index;
wide_host g_sent_host;
wide_service g_sent_svc;
char g_sent_type[kLabelText];
std::uint32_t g_pub_backoff;
std::uint32_t g_lease_s;  // the shortest lease granted or asked for in this round

void publish_job(std::uint64_t);
void refresh_job(std::uint64_t);

bool responder_open() { return g_running.load() != 0 && g_sock.load() >= 0; }

void schedule_publish(std::uint64_t due) { loop_schedule_by(job_kind::wide_publish, 0, publish_job, due); }

void fill_host(wide_host* h, const host_identity& id, int suffix) {
  *h = wide_host{};
  if (suffix == 0)
    copy_text(h->label, id.label);
  else
    format_text(h->label, sizeof h->label, "%.50s-%d", id.label, suffix);
  // A loopback or unspecified address means nothing to another host.
  if (id.has_addr4 && id.addr4[0] != 127 && id.addr4 != ipv4_address{}) {
    h->has_addr4 = true;
    std::memcpy(h->addr4, id.addr4.data(), 4);
  }
  in6_addr a6;
  std::memcpy(&a6, id.addr6.data(), 16);
  if (id.has_addr6 && !IN6_IS_ADDR_LINKLOCAL(&a6) && !IN6_IS_ADDR_LOOPBACK(&a6)) {
    std::memcpy(h->addr6[0], &a6, 16);
    h->addr6_count = 1;
  }
}

void instance_label(char (&out)[64], const char* name, int suffix) {
  if (suffix == 0)
    copy_text(out, name);
  else
    format_text(out, sizeof out, "%.56s (%d)", name, suffix);
}

void take_wanted() {
  lock_hold hold;
  fill_host(&g_want.host, host_identity_locked(), g_host_suffix);
  g_want.count = g_service_count;
  for (int i = 0; i < g_service_count; ++i) {
    const service_entry& e = g_services[i];
    wide_service& s = g_want.svc[i];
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

int find_wanted(const published& p) {
  for (int i = 0; i < g_want.count; ++i)
    if (std::strcmp(g_want.svc[i].type, p.key_type) == 0 && std::strcmp(g_want.svc[i].instance, p.key_name) == 0)
      return i;
  return -1;
}

int find_published(int want) {
  for (int i = 0; i < kMaxServices; ++i)
    if (g_pub[i].used && std::strcmp(g_want.svc[want].type, g_pub[i].key_type) == 0 &&
        std::strcmp(g_want.svc[want].instance, g_pub[i].key_name) == 0)
      return i;
  return -1;
}

bool type_still_published(const char* type, int except) {
  for (int i = 0; i < kMaxServices; ++i)
    if (i != except && g_pub[i].used && std::strcmp(g_pub[i].svc.type, type) == 0) return true;
  return false;
}

// The update a step sends: a check is a refresh whose prerequisite is our own data.
update_kind update_kind_of(op_kind kind) {
  if (kind == op_kind::claim_host || kind == op_kind::claim_service) return update_kind::claim;
  if (kind == op_kind::release_host || kind == op_kind::release_service) return update_kind::release;
  return update_kind::refresh;
}

void send_host(op_kind kind, const wide_host& host, const wide_host* previous) {
  g_op = kind;
  g_sent_host = host;
  begin(kPublish, build_host_update(g_scratch[kPublish].request, wide_random_id(), g_cfg.zone, host, previous,
                                    update_kind_of(kind)));
}

void send_service(op_kind kind, int index, const wide_service& svc, const wide_service* previous) {
  g_op = kind;
  g_op_index = index;
  g_sent_svc = svc;
  begin(kPublish, build_service_update(g_scratch[kPublish].request, wide_random_id(), g_cfg.zone, g_host_pub, svc,
                                       previous, update_kind_of(kind)));
}

void send_type_cleanup(const char* type) {
  g_op = op_kind::release_type;
  copy_text(g_sent_type, type);
  begin(kPublish, build_type_cleanup(g_scratch[kPublish].request, wide_random_id(), g_cfg.zone, type));
}

// The host's step of a round, if it needs one.
bool reconcile_host() {
  if (g_host_live && std::strcmp(g_host_pub.label, g_want.host.label) != 0) {
    // A new host name: its services go first, since their SRV records name the old one.
    for (int i = 0; i < kMaxServices; ++i)
      if (g_pub[i].used && g_pub[i].live) {
        send_service(op_kind::release_service, i, g_pub[i].svc, nullptr);
        return true;
      }
    send_host(op_kind::release_host, g_host_pub, nullptr);
    return true;
  }
  if (!g_host_live) {
    send_host(op_kind::claim_host, g_want.host, nullptr);
    return true;
  }
  if (g_host_stale || !same_host(g_host_pub, g_want.host)) {
    send_host(op_kind::refresh_host, g_want.host, &g_host_pub);
    return true;
  }
  return false;
}

bool reconcile_services() {
  for (int i = 0; i < kMaxServices; ++i) {
    published& p = g_pub[i];
    if (!p.used || find_wanted(p) >= 0) continue;
    if (p.live) {
      send_service(op_kind::release_service, i, p.svc, nullptr);
      return true;
    }
    p = published{};
  }
  for (int w = 0; w < g_want.count; ++w) {
    int at = find_published(w);
    if (at < 0) {
      for (at = 0; at < kMaxServices && g_pub[at].used; ++at) {
      }
      if (at == kMaxServices) return false;
      g_pub[at] = published{};
      g_pub[at].used = true;
      copy_text(g_pub[at].key_type, g_want.svc[w].type);
      copy_text(g_pub[at].key_name, g_want.svc[w].instance);
    }
    published& p = g_pub[at];
    wide_service want = g_want.svc[w];
    instance_label(want.instance, g_want.svc[w].instance, p.suffix);
    if (!p.live) {
      send_service(op_kind::claim_service, at, want, nullptr);
      return true;
    }
    if (p.stale || !same_records(p.svc, want)) {
      send_service(op_kind::refresh_service, at, want, &p.svc);
      return true;
    }
  }
  return false;
}

// One step towards the zone holding what the registry holds; the answer's
// handler runs the next. With nothing left to do, the renewal is scheduled.
void publish_job(std::uint64_t) {
  if (g_busy[kPublish] || !g_wide_on.load() || !responder_open()) return;
  take_wanted();
  if (!g_want.host.has_addr4 && g_want.host.addr6_count == 0) {
    store_error("wide-area registration waits for an address that is not loopback or link-local");
    return;
  }
  if (reconcile_host() || reconcile_services()) return;
  const std::uint32_t lease = g_lease_s != 0 ? g_lease_s : g_cfg.zone.lease;
  loop_cancel(job_kind::wide_refresh, 0);
  loop_schedule_by(job_kind::wide_refresh, 0, refresh_job, mono_ms() + std::uint64_t{lease} * 800);
  g_lease_s = 0;
}

// RFC 9664 §4.3: renewed before the lease ends, at 80 % of it.
void refresh_job(std::uint64_t) {
  g_host_stale = true;
  for (published& p : g_pub) p.stale = p.live;
  publish_job(0);
}

void accept_lease(const wide_result& r) {
  const std::uint32_t lease = r.lease != 0 ? r.lease : g_cfg.zone.lease;
  if (g_lease_s == 0 || lease < g_lease_s) g_lease_s = lease;
}

bool answered(const wide_result& r, std::uint16_t rcode) {
  return r.transport == exchange_status::answered && r.rcode == rcode &&
         r.tsig.outcome != tsig_outcome::forged && r.tsig.outcome != tsig_outcome::malformed;
}

// A claim answered YXDOMAIN is sent again as a refresh: it passes when the
// records there are ours (an earlier run, a lost answer), and fails NXRRSET
// when they are another host's.
bool handle_claim_conflict(const wide_result& r) {
  if (g_op == op_kind::claim_host && answered(r, kRcodeYxDomain)) {
    send_host(op_kind::check_host, g_sent_host, nullptr);
    return true;
  }
  if (g_op == op_kind::claim_service && answered(r, kRcodeYxDomain)) {
    send_service(op_kind::check_service, g_op_index, g_sent_svc, nullptr);
    return true;
  }
  if (g_op == op_kind::check_host && answered(r, kRcodeNxRrset)) {
    g_host_suffix = g_host_suffix == 0 ? 2 : g_host_suffix + 1;
    store_errorf("wide-area: the host name %s is another host's in %s; trying %s-%d", g_sent_host.label,
                 g_cfg.domain_text, g_sent_host.label, g_host_suffix);
    schedule_publish(mono_ms());
    return true;
  }
  if (g_op == op_kind::check_service && answered(r, kRcodeNxRrset)) {
    published& p = g_pub[g_op_index];
    p.suffix = p.suffix == 0 ? 2 : p.suffix + 1;
    char next[64];
    instance_label(next, p.key_name, p.suffix);
    store_errorf("wide-area: the name '%s' is taken in %s; publishing it there as '%s'", g_sent_svc.instance,
                 g_cfg.domain_text, next);
    schedule_publish(mono_ms());
    return true;
  }
  return false;
}

void record_success() {
  published* p = g_op_index >= 0 && g_op_index < kMaxServices ? &g_pub[g_op_index] : nullptr;
  switch (g_op) {
    case op_kind::claim_host:
    case op_kind::check_host:
    case op_kind::refresh_host:
      g_host_pub = g_sent_host;
      g_host_live = true;
      g_host_stale = false;
      break;
    case op_kind::release_host:
      g_host_live = false;
      break;
    case op_kind::claim_service:
    case op_kind::check_service:
    case op_kind::refresh_service:
      p->svc = g_sent_svc;
      p->live = true;
      p->stale = false;
      break;
    case op_kind::release_service: {
      p->live = false;
      const bool last_of_type = !type_still_published(g_sent_svc.type, g_op_index);
      if (find_wanted(*p) < 0) *p = published{};
      if (last_of_type) {
        send_type_cleanup(g_sent_svc.type);
        return;
      }
      break;
    }
    case op_kind::release_type:
    case op_kind::none:
      break;
  }
  schedule_publish(mono_ms());
}

void publish_done(const wide_result& r) {
  if (!g_wide_on.load()) return;
  if (handle_claim_conflict(r)) return;
  const bool release = g_op == op_kind::release_host || g_op == op_kind::release_service;
  // A release whose prerequisite fails finds the records gone or not ours: done either way.
  // A type's PTR stays (YXDOMAIN) while another host publishes that type.
  const bool done = wide_ok(r) || (release && (answered(r, kRcodeNxRrset) || answered(r, kRcodeNxDomain))) ||
                    (g_op == op_kind::release_type && (answered(r, kRcodeYxDomain) || answered(r, kRcodeNxRrset)));
  if (done) {
    g_pub_backoff = 0;
    if (!release && g_op != op_kind::release_type) accept_lease(r);
    record_success();
    return;
  }
  report_failure("registration", r);
  schedule_publish(mono_ms() + next_backoff(&g_pub_backoff));
}

// With the loop halted: every record we may hold in the zone is deleted,
// services first, each exchange with a short deadline.
void withdraw_blocking() {
  abort_channel(kPublish);
  loop_cancel(job_kind::wide_publish, 0);
  loop_cancel(job_kind::wide_refresh, 0);
  const bool claim_in_flight = g_op == op_kind::claim_host || g_op == op_kind::check_host;
  // A claim whose answer was lost may have landed: its release is harmless when it did not.
  if ((g_op == op_kind::claim_service || g_op == op_kind::check_service) && !g_pub[g_op_index].live)
    g_pub[g_op_index].svc = g_sent_svc;
  g_op = op_kind::none;
  if (!g_wide_on.load()) return;
  const std::uint32_t timeout = g_cfg.timeout_ms;
  g_cfg.timeout_ms = kStopTimeoutMs;
  bool reachable = true;
  wide_result last{};
  const auto send = [&](wide_result r) {
    g_wide_updates_sent += r.messages;
    last = r;
    reachable = r.transport == exchange_status::answered;
  };
  if (claim_in_flight && !g_host_live) g_host_pub = g_sent_host;
  const bool host_known = g_host_live || claim_in_flight;
  for (int i = 0; i < kMaxServices && reachable && host_known; ++i) {
    if (!g_pub[i].used) continue;
    if (g_pub[i].svc.type[0] == '\0') continue;
    send(wide_release_service(g_cfg, &g_scratch[kPublish], g_host_pub, g_pub[i].svc));
    const bool last_of_type = !type_still_published(g_pub[i].svc.type, i);
    char type[64];
    copy_text(type, g_pub[i].svc.type);
    g_pub[i] = published{};
    if (reachable && last_of_type) send(wide_release_type(g_cfg, &g_scratch[kPublish], type));
  }
  if (reachable && host_known) send(wide_release_host(g_cfg, &g_scratch[kPublish], g_host_pub));
  if (!reachable) report_failure("withdrawal", last);
  g_cfg.timeout_ms = timeout;
  for (published& p : g_pub) p = published{};
  g_host_live = g_host_stale = false;
  g_host_suffix = 0;
  g_pub_backoff = 0;
}

// ---- browsing ------------------------------------------------------------------
struct question {
  wide_name name;
  std::uint16_t type;
};
constexpr int kSweepQuestions = 3 * kMaxBrowse / 2;
question g_sweep[kSweepQuestions];
int g_sweep_len, g_sweep_at;
bool g_sweep_live;
std::uint32_t g_sweep_ttl;
std::uint32_t g_browse_backoff;

void browse_job(std::uint64_t);

void schedule_sweep(std::uint64_t due) { loop_schedule_by(job_kind::wide_browse, 0, browse_job, due); }

void ask(const wide_name& name, std::uint16_t type) {
  for (int i = 0; i < g_sweep_len; ++i)
    if (g_sweep[i].type == type && wide_name_equal(g_sweep[i].name, name)) return;
  if (g_sweep_len < kSweepQuestions) g_sweep[g_sweep_len++] = question{name, type};
}

// A name as the cache keeps names, read as a name from the link is: labels
// joined by dots, nothing escaped, no final dot (an instance label keeps its
// own dots; the report splits from the right).
void plain_name(const wide_name& n, char (&out)[kNameText]) { wire_cursor(n.bytes, n.len).name(out); }

void server_ip(char (&out)[kLabelText]) {
  out[0] = '\0';
  const auto& a = g_cfg.server.addr;
  if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, out, sizeof out);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, out, sizeof out);
}

void take_record_locked(const wide_record& rec, std::span<const std::uint8_t> msg, const char* from,
                        const wide_name& enumeration) REQUIRES(g_lock) {
  static char owner[kNameText], target[kNameText], text[kTxtBytes];  // loop thread only, under g_lock
  char ip[kLabelText] = "";
  plain_name(rec.owner, owner);
  switch (rec.type) {
    case kRrPtr:
      plain_name(rec.target, target);
      browse_upsert(owner, kTypePtr, nullptr, 0, target, nullptr, from, rec.ttl);
      if (wide_name_equal(rec.owner, enumeration)) {
        ask(rec.target, kRrPtr);
      } else {
        ask(rec.target, kRrSrv);
        ask(rec.target, kRrTxt);
      }
      break;
    case kRrSrv:
      plain_name(rec.target, target);
      browse_upsert(owner, kTypeSrv, nullptr, rec.port, target, nullptr, from, rec.ttl);
      ask(rec.target, kRrA);
      ask(rec.target, kRrAaaa);
      break;
    case kRrTxt:
      join_txt(msg.data() + rec.txt_at, static_cast<std::uint16_t>(rec.txt_len), text);
      browse_upsert(owner, kTypeTxt, nullptr, 0, nullptr, text, from, rec.ttl);
      break;
    case kRrA:
      inet_ntop(AF_INET, rec.addr, ip, sizeof ip);
      browse_upsert(owner, kTypeA, ip, 0, nullptr, nullptr, from, rec.ttl);
      break;
    case kRrAaaa:
      inet_ntop(AF_INET6, rec.addr, ip, sizeof ip);
      browse_upsert(owner, kTypeAaaa, ip, 0, nullptr, nullptr, from, rec.ttl);
      break;
    default:
      return;
  }
  if (rec.ttl < g_sweep_ttl) g_sweep_ttl = rec.ttl;
}

void take_answer() {
  wide_scratch& s = g_scratch[kBrowse];
  const std::span<const std::uint8_t> msg(s.response, s.response_len);
  const int n = wide_parse_records(msg, s.records);
  wide_name enumeration;
  enumeration_name(g_cfg.zone, &enumeration);
  char from[kLabelText];
  server_ip(from);
  lock_hold hold;
  for (int i = 0; i < n; ++i)
    if (wide_name_under(s.records[i].owner, g_cfg.zone.domain) && s.records[i].ttl != 0)
      take_record_locked(s.records[i], msg, from, enumeration);
}

void ask_next() {
  const question& q = g_sweep[g_sweep_at++];
  begin(kBrowse, build_query(g_scratch[kBrowse].request, wide_random_id(), q.name, q.type));
}

// A sweep asks for the domain's types, their instances, and each instance's
// SRV, TXT and addresses, one question at a time; it starts again at 80 % of
// the shortest TTL heard, as a cache refreshes (RFC 6762 §5.2 by analogy).
void browse_job(std::uint64_t) {
  if (g_busy[kBrowse] || !g_wide_on.load() || g_browsing.load() == 0) return;
  if (!g_sweep_live) {
    g_sweep_len = g_sweep_at = 0;
    g_sweep_ttl = UINT32_MAX;
    wide_name enumeration;
    if (!enumeration_name(g_cfg.zone, &enumeration)) return;
    ask(enumeration, kRrPtr);
    g_sweep_live = true;
  }
  ask_next();
}

void browse_done(const wide_result& r) {
  if (!g_wide_on.load()) return;
  if (r.transport != exchange_status::answered) {
    report_failure("browsing", r);
    g_sweep_live = false;
    schedule_sweep(mono_ms() + next_backoff(&g_browse_backoff));
    return;
  }
  g_browse_backoff = 0;
  take_answer();
  if (g_sweep_at < g_sweep_len && g_browsing.load() != 0) {
    ask_next();
    return;
  }
  g_sweep_live = false;
  std::uint64_t every = g_sweep_ttl == UINT32_MAX ? kSweepMaxMs : std::uint64_t{g_sweep_ttl} * 800;
  if (every < kSweepMinMs) every = kSweepMinMs;
  if (every > kSweepMaxMs) every = kSweepMaxMs;
  schedule_sweep(mono_ms() + every);
}

void stop_browsing_zone() {
  abort_channel(kBrowse);
  loop_cancel(job_kind::wide_browse, 0);
  g_sweep_live = false;
  g_browse_backoff = 0;
}

// ---- settings ------------------------------------------------------------------
void show_setting(bool on) {
  lock_hold hold;
  if (!on) {
    g_wide_domain[0] = g_wide_server[0] = '\0';
    return;
  }
  copy_text(g_wide_domain, g_cfg.domain_text);
  unicast_server_text(g_cfg.server, g_wide_server, sizeof g_wide_server);
}

// Replaces the setting with g_next (turned off when !on); g_next is wiped.
std::int32_t apply_next(bool on) {
  pthread_mutex_lock(&g_lifecycle_lock);
  loop_halt();
  const bool browse_ptr = g_cfg.zone.browse_domain_ptr;
  withdraw_blocking();
  stop_browsing_zone();
  wide_config_wipe(&g_cfg);
  g_wide_on.store(false);
  if (on) {
    g_cfg = g_next;
    g_cfg.zone.browse_domain_ptr = browse_ptr;
    g_wide_on.store(true);
  }
  wide_config_wipe(&g_next);
  show_setting(on);
  loop_update();
  pthread_mutex_unlock(&g_lifecycle_lock);
  wide_link_changed();
  wide_link_browse_started();
  return 0;
}

bool check_next(const char* domain, const char* server, const char* key) {
  const char* why = nullptr;
  if (wide_config_set(&g_next, domain, server, key != nullptr && key[0] != '\0' ? key : nullptr, &why)) return true;
  store_errorf("Invalid wide-area setting: %s", why);
  return false;
}

// The file's text in g_file_text (wiped after use); false with the error stored.
bool read_key_file(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    store_error("Invalid wide-area setting: no key file given");
    return false;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    store_errorf("Cannot open the key file %s: %s", path, std::strerror(errno));
    return false;
  }
  std::size_t len = 0;
  ssize_t n;
  while ((n = read(fd, g_file_text + len, sizeof g_file_text - 1 - len)) > 0) len += static_cast<std::size_t>(n);
  close(fd);
  g_file_text[len] = '\0';
  if (n < 0 || len == sizeof g_file_text - 1) {
    wide_wipe(g_file_text, sizeof g_file_text);
    store_errorf("Cannot read the key file %s: %s", path, n < 0 ? std::strerror(errno) : "too large for a key");
    return false;
  }
  return true;
}

}  // namespace

void wide_link_changed() {
  if (g_wide_on.load()) schedule_publish(mono_ms());
}

void wide_link_browse_started() {
  if (g_wide_on.load() && g_browsing.load() != 0) schedule_sweep(mono_ms());
}

void wide_link_stopping() {
  withdraw_blocking();
  g_lease_s = 0;
}

int wide_link_poll_fds(pollfd* out) {
  int n = 0;
  for (int ch = 0; ch < 2; ++ch)
    if (g_busy[ch] && g_pending[ch].x.fd >= 0)
      out[n++] = pollfd{g_pending[ch].x.fd, unicast_poll_events(g_pending[ch].x), 0};
  return n;
}

void wide_link_ready(const pollfd* fds, int n) {
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    for (int ch = 0; ch < 2; ++ch)
      if (g_busy[ch] && g_pending[ch].x.fd == fds[i].fd) advance(ch, fds[i].revents);
  }
}

// The secret does not outlive the library.
__attribute__((destructor)) void wide_link_unload() {
  wide_config_wipe(&g_cfg);
  wide_config_wipe(&g_next);
}

#else  // built without the wide-area component

void wide_link_changed() {}
void wide_link_browse_started() {}
void wide_link_stopping() {}
int wide_link_poll_fds(pollfd*) { return 0; }
void wide_link_ready(const pollfd*, int) {}

#endif

}  // namespace qmdns

using namespace qmdns;

#if QMDNS_WIDE_AREA

extern "C" int32_t mdns_set_wide_area(const char* domain, const char* server, const char* key) {
  lock_frame();
  if (domain == nullptr || domain[0] == '\0') return apply_next(false);
  if (!check_next(domain, server, key)) return -1;
  return apply_next(true);
}

extern "C" int32_t mdns_set_wide_area_key_file(const char* domain, const char* server, const char* path) {
  lock_frame();
  if (domain == nullptr || domain[0] == '\0') return apply_next(false);
  if (!read_key_file(path)) return -1;
  const char* why = nullptr;
  const bool parsed = tsig_parse_key_file(g_file_text, &g_file_key, &why);
  wide_wipe(g_file_text, sizeof g_file_text);
  if (!parsed) {
    store_errorf("Invalid key file %s: %s", path, why);
    return -1;
  }
  const bool checked = check_next(domain, server, nullptr);
  if (checked) {
    g_next.key = g_file_key;
    g_next.have_key = true;
  }
  tsig_key_wipe(&g_file_key);
  if (!checked) return -1;
  return apply_next(true);
}

extern "C" int32_t mdns_set_wide_area_browse_domain(int32_t enable) {
  lock_frame();
  pthread_mutex_lock(&g_lifecycle_lock);
  loop_halt();
  g_cfg.zone.browse_domain_ptr = enable != 0;
  g_host_stale = true;
  loop_update();
  pthread_mutex_unlock(&g_lifecycle_lock);
  wide_link_changed();
  return 0;
}

#else

namespace {
int32_t not_built(const char* domain) {
  if (domain == nullptr || domain[0] == '\0') return 0;
  store_error("This library was built without wide-area DNS-SD (it needs nettle)");
  return -1;
}
}  // namespace

extern "C" int32_t mdns_set_wide_area(const char* domain, const char*, const char*) {
  lock_frame();
  return not_built(domain);
}
extern "C" int32_t mdns_set_wide_area_key_file(const char* domain, const char*, const char*) {
  lock_frame();
  return not_built(domain);
}
extern "C" int32_t mdns_set_wide_area_browse_domain(int32_t) { return 0; }

#endif
