// SPDX-License-Identifier: MIT
#include "wide/wide_area.h"

#include "base/core.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qmdns {

// Runs update and lookup exchanges with the server of a wide_config, using a wide_scratch for
// request and response. Updates go from a message builder through build_and_send to wide_exchange,
// which signs if there is a key, sends, waits and verifies; lookups go unsigned through
// wide_query. Both also exist as begin and end halves for callers that poll themselves, and a
// begin must be followed by its end. The scratch is reused by the next message, so it serves one
// exchange at a time and results must be copied out first. The skew below shifts the wall clock
// used for signatures, not the monotonic deadlines.
std::atomic<std::int64_t> g_wide_clock_skew_s{0};

namespace {

// The starting point of each result: no rcode, no signature, no lease, no messages. The
// initializers are positional and must follow the field order of wide_result.
wide_result transport_only(exchange_status s) { return {s, 0, {tsig_outcome::unsigned_, 0, 0}, 0, false, 0}; }

// Everything but the message count comes from the later result, since that one decided the
// outcome.
wide_result add_messages(wide_result later, const wide_result& earlier) {
  later.messages = static_cast<std::uint16_t>(later.messages + earlier.messages);
  return later;
}

// Wipes the config so that a half-filled one, perhaps with a key in it, is not left behind.
// Returns false so that a caller can return the call itself.
bool fail_config(wide_config* cfg, const char** why, const char* message) {
  wide_config_wipe(cfg);
  *why = message;
  return false;
}

template <class Build>
wide_result build_and_send(const wide_config& cfg, wide_scratch* s, Build build) {
  // Each message gets its own random ID, so the refresh after a claim does not reuse the claim's.
  const std::size_t len = build(std::span<std::uint8_t>(s->request), wide_random_id());
  // The builder refused, so nothing was sent: the transport is failed and messages stays 0.
  if (len == 0) return transport_only(exchange_status::failed);
  return wide_exchange(cfg, s, len);
}

// Claims a name with build(buf, id, kind); a claim answered YXDOMAIN is sent
// again as a refresh, and NXRRSET there means the name is another host's.
template <class Build>
wide_result claim_or_take_back(const wide_config& cfg, wide_scratch* s, Build build) {
  const wide_result claim = build_and_send(cfg, s, [&](std::span<std::uint8_t> buf, std::uint16_t id) {
    return build(buf, id, update_kind::claim);
  });
  // Only YXDOMAIN leads to a second message. Success, a timeout or any other refusal of the claim
  // is final and returned as it is.
  if (!(claim.transport == exchange_status::answered && claim.rcode == kRcodeYxDomain)) return claim;
  // Our own records from an earlier run, or a lost answer to a resent claim, pass this check.
  const wide_result refresh = build_and_send(cfg, s, [&](std::span<std::uint8_t> buf, std::uint16_t id) {
    return build(buf, id, update_kind::refresh);
  });
  // The two messages each had their own timeout, so a claim can block for up to twice
  // cfg.timeout_ms.
  wide_result ours = add_messages(refresh, claim);
  // Callers thus see one code for a taken name: claim YXDOMAIN, then refresh NXRRSET, is reported
  // as YXDOMAIN.
  if (ours.transport == exchange_status::answered && ours.rcode == kRcodeNxRrset) ours.rcode = kRcodeYxDomain;
  return ours;
}

}  // namespace

std::uint64_t wide_wall_seconds() {
  const std::int64_t now = static_cast<std::int64_t>(time(nullptr)) + g_wide_clock_skew_s.load();
  // A large negative skew could push the sum below zero, which would wrap to a huge unsigned time.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

bool wide_config_set(wide_config* cfg, const char* domain, const char* server, const char* key, const char** why) {
  // Wiped before the arguments are read, so none of the strings may point into cfg. A caller that
  // wants another TTL, lease or timeout must set it after this call, which puts the defaults back.
  wide_config_wipe(cfg);
  // A text shorter than the array leaves room for the terminator copied below. An encoded length
  // of 1 is the root name, a lone zero byte, and is refused as a zone.
  if (domain == nullptr || std::strlen(domain) >= sizeof cfg->domain_text ||
      !wide_name_from_text(domain, &cfg->zone.domain) || cfg->zone.domain.len <= 1)
    return fail_config(cfg, why, "the domain is not a valid domain name");
  std::memcpy(cfg->domain_text, domain, std::strlen(domain) + 1);
  if (server == nullptr || !unicast_parse_server(server, kDnsPort, &cfg->server))
    return fail_config(cfg, why, "the server must be an IPv4 or IPv6 address, optionally with :PORT");
  // A null key is valid and leaves have_key clear, so updates go out unsigned. A key that does not
  // parse fails the whole call with the parser's own reason.
  if (key != nullptr) {
    const char* key_why = nullptr;
    if (!tsig_parse_key(key, &cfg->key, &key_why)) return fail_config(cfg, why, key_why);
    cfg->have_key = true;
  }
  cfg->zone.ttl = kWideDefaultTtl;
  cfg->zone.lease = kWideDefaultLease;
  cfg->timeout_ms = kWideTimeoutMs;
  *why = nullptr;
  return true;
}

// Overwrites the raw bytes of the whole struct, key included, so wide_config must stay plain data
// without members that own memory.
void wide_config_wipe(wide_config* cfg) { wide_wipe(cfg, sizeof *cfg); }

// unsigned_ passes for exchanges without a key. With a key, wide_exchange_end has already turned
// an unsigned NOERROR into forged, so it does not pass here.
bool wide_ok(const wide_result& r) {
  return r.transport == exchange_status::answered && r.rcode == kRcodeNoError &&
         (r.tsig.outcome == tsig_outcome::verified || r.tsig.outcome == tsig_outcome::unsigned_);
}

exchange_status wide_exchange_begin(const wide_config& cfg, wide_scratch* s, std::size_t len, wide_pending* p,
                                    std::uint64_t now_ms, std::uint32_t timeout_ms, int udp_fd) {
  p->tsig = tsig_request{};
  // Cleared first, so that a failure does not leave the length of an earlier answer behind.
  s->response_len = 0;
  // Signing lengthens the message and covers its contents, ID included, so the request must not be
  // changed after this point.
  if (cfg.have_key) len = tsig_sign(s->request, len, cfg.key, wide_wall_seconds(), &p->tsig);
  if (len == 0) {
    // No socket was opened. A fresh exchange has fd -1, so the wide_exchange_end that still
    // follows finds no descriptor of an earlier run.
    p->x = unicast_exchange{};
    return exchange_status::failed;
  }
  // The exchange keeps views of both buffers, so s must stay in place and unchanged by others
  // until wide_exchange_end.
  return unicast_begin(&p->x, cfg.server, {s->request, len}, s->response, now_ms, timeout_ms, udp_fd);
}

wide_result wide_exchange_end(const wide_config& cfg, wide_scratch* s, wide_pending* p, exchange_status status) {
  // used_tcp and response_len are read from the exchange after this call, so unicast_end must
  // leave them as they are.
  unicast_end(&p->x);
  wide_result r = transport_only(status);
  r.messages = 1;
  r.used_tcp = p->x.used_tcp;
  s->response_len = status == exchange_status::answered ? p->x.response_len : 0;
  if (status == exchange_status::answered) {
    const auto response = std::span<const std::uint8_t>(s->response, s->response_len);
    wide_header h;
    wide_read_header(response, &h);
    r.rcode = h.rcode();
    // Read before the signature is judged, so the lease counts only when wide_ok accepts the
    // result.
    r.lease = wide_granted_lease(response);
    if (cfg.have_key) {
      // Verification needs the state that signing left in p->tsig, and the same key, so cfg must
      // not change between begin and end.
      r.tsig = tsig_verify(response, cfg.key, p->tsig, wide_wall_seconds());
      // An answer to a signed request that comes back unsigned and NOERROR is not to be trusted.
      if (r.tsig.outcome == tsig_outcome::unsigned_ && r.rcode == kRcodeNoError) r.tsig.outcome = tsig_outcome::forged;
    }
  }
  // Must come after the verification, and means that end can run only once for each begin.
  wide_wipe(&p->tsig, sizeof p->tsig);
  return r;
}

wide_result wide_exchange(const wide_config& cfg, wide_scratch* s, std::size_t len) {
  wide_pending p;
  const exchange_status status =
      unicast_wait(&p.x, wide_exchange_begin(cfg, s, len, &p, wide_monotonic_ms(), cfg.timeout_ms));
  return wide_exchange_end(cfg, s, &p, status);
}

// NXRRSET comes back unchanged here, unlike from a claim: the zone no longer holds what previous
// describes.
wide_result wide_refresh_host(const wide_config& cfg, wide_scratch* s, const wide_host& host, const wide_host* previous) {
  return build_and_send(cfg, s, [&](std::span<std::uint8_t> buf, std::uint16_t id) {
    return build_host_update(buf, id, cfg.zone, host, previous, update_kind::refresh);
  });
}

// With no previous, the take-back compares the zone with the present addresses. A host whose
// anchor address has changed since its last run gets YXDOMAIN; wide_refresh_host with the old
// addresses as previous covers that case.
wide_result wide_claim_host(const wide_config& cfg, wide_scratch* s, const wide_host& host) {
  return claim_or_take_back(cfg, s, [&](std::span<std::uint8_t> buf, std::uint16_t id, update_kind kind) {
    return build_host_update(buf, id, cfg.zone, host, nullptr, kind);
  });
}

wide_result wide_refresh_service(const wide_config& cfg, wide_scratch* s, const wide_host& host,
                                 const wide_service& service, const wide_service* previous) {
  return build_and_send(cfg, s, [&](std::span<std::uint8_t> buf, std::uint16_t id) {
    return build_service_update(buf, id, cfg.zone, host, service, previous, update_kind::refresh);
  });
}

// The take-back checks only the SRV, so it succeeds with a changed TXT as long as port and host
// name are the same.
wide_result wide_claim_service(const wide_config& cfg, wide_scratch* s, const wide_host& host,
                               const wide_service& service) {
  return claim_or_take_back(cfg, s, [&](std::span<std::uint8_t> buf, std::uint16_t id, update_kind kind) {
    return build_service_update(buf, id, cfg.zone, host, service, nullptr, kind);
  });
}

// host must hold the addresses as last published, because they form the prerequisite; with newer
// ones the server answers NXRRSET and keeps the records.
wide_result wide_release_host(const wide_config& cfg, wide_scratch* s, const wide_host& host) {
  return build_and_send(cfg, s, [&](std::span<std::uint8_t> buf, std::uint16_t id) {
    return build_host_update(buf, id, cfg.zone, host, nullptr, update_kind::release);
  });
}

// The port, host label and subtypes must be those last published: the first two form the
// prerequisite, and only the subtypes listed here have their PTRs deleted.
wide_result wide_release_service(const wide_config& cfg, wide_scratch* s, const wide_host& host,
                                 const wide_service& service) {
  return build_and_send(cfg, s, [&](std::span<std::uint8_t> buf, std::uint16_t id) {
    return build_service_update(buf, id, cfg.zone, host, service, nullptr, update_kind::release);
  });
}

// To be sent after the release of our own last instance, whose PTR would otherwise keep the type
// name in use. YXDOMAIN is a normal answer here, though wide_ok is false for it.
wide_result wide_release_type(const wide_config& cfg, wide_scratch* s, const char* type) {
  return build_and_send(cfg, s, [&](std::span<std::uint8_t> buf, std::uint16_t id) {
    return build_type_cleanup(buf, id, cfg.zone, type);
  });
}

// The query goes out as built, without a signature even when cfg has a key.
exchange_status wide_query_begin(const wide_config& cfg, wide_scratch* s, std::size_t len, unicast_exchange* x,
                                 std::uint64_t now_ms) {
  return unicast_begin(x, cfg.server, {s->request, len}, s->response, now_ms, cfg.timeout_ms);
}

wide_result wide_query_end(wide_scratch* s, unicast_exchange* x, exchange_status status) {
  unicast_end(x);
  wide_result r = transport_only(status);
  r.used_tcp = x->used_tcp;
  s->response_len = status == exchange_status::answered ? x->response_len : 0;
  wide_header h;
  // Without an answer the length is 0 and rcode stays 0, so callers must look at transport before
  // rcode. The messages count also stays 0 for queries.
  if (s->response_len > 0 && wide_read_header({s->response, s->response_len}, &h)) r.rcode = h.rcode();
  return r;
}

wide_result wide_query(const wide_config& cfg, wide_scratch* s, const wire_name& name, std::uint16_t type) {
  const std::size_t len = build_query(s->request, wide_random_id(), name, type);
  if (len == 0) return transport_only(exchange_status::failed);
  unicast_exchange x;
  // Runs from the inside out: begin, wait, end. x lives on this stack frame, so the exchange must
  // be over before the return.
  return wide_query_end(s, &x, unicast_wait(&x, wide_query_begin(cfg, s, len, &x, wide_monotonic_ms())));
}

namespace {

// Asks for name/type and hands each matching record of the answer to take.
template <class Take>
bool query_records(const wide_config& cfg, wide_scratch* s, const wire_name& name, std::uint16_t type,
                   wide_result* r, Take take) {
  *r = wide_query(cfg, s, name, type);
  if (r->transport != exchange_status::answered) return false;
  const std::span<const std::uint8_t> msg(s->response, s->response_len);
  // A first pass that takes nothing checks the whole message, so take is not handed records from a
  // response that proves malformed further on.
  if (!wide_each_record(msg, [](const wide_record&) {})) return false;
  wide_each_record(msg, [&](const wide_record& rec) {
    // Records of the additional section come through here too, so both type and owner are
    // compared.
    if (rec.type == type && wire_name_equal(rec.owner, name)) take(rec, msg);
  });
  // True also when nothing matched. An NXDOMAIN answer without matching records gives true and no
  // call of take; the code is in r.
  return true;
}

void keep_smaller(std::uint32_t* ttl, std::uint32_t t) {
  if (t < *ttl) *ttl = t;
}

}  // namespace

int wide_browse(const wide_config& cfg, wide_scratch* s, const wire_name& owner, std::span<wire_name> out,
                wide_result* r) {
  std::size_t n = 0;
  const bool ok = query_records(cfg, s, owner, kRrPtr, r, [&](const wide_record& rec, std::span<const std::uint8_t>) {
    // Targets beyond the capacity are dropped without a sign, so a return equal to out.size() may
    // mean there were more.
    if (n < out.size()) out[n++] = rec.target;
  });
  return ok ? static_cast<int>(n) : -1;
}

bool wide_resolve(const wide_config& cfg, wide_scratch* s, const wire_name& instance, wide_resolved* out,
                  wide_result* r) {
  *out = wide_resolved{};
  // Starts at the maximum so that the first record sets it, and the smallest TTL wins: SRV 120,
  // TXT 4500 and A 60 give 60. The SRV is required, so a successful result has a real TTL.
  out->ttl = UINT32_MAX;
  bool have_srv = false;
  if (!query_records(cfg, s, instance, kRrSrv, r, [&](const wide_record& rec, std::span<const std::uint8_t>) {
        if (have_srv) return;  // one target is enough; the lowest priority would be a refinement
        have_srv = true;
        out->target = rec.target;
        out->port = rec.port;
        out->priority = rec.priority;
        out->weight = rec.weight;
        keep_smaller(&out->ttl, rec.ttl);
      }) || !have_srv)
    return false;
  // From here on the return values are ignored: a service without TXT or addresses still resolves.
  // r is overwritten by each query and ends up describing the AAAA one.
  query_records(cfg, s, instance, kRrTxt, r, [&](const wide_record& rec, std::span<const std::uint8_t> msg) {
    // The first non-empty TXT that fits is kept. txt_at is an offset into the scratch response, so
    // the bytes are copied before the next query replaces them.
    if (out->txt_len != 0 || rec.txt_len > sizeof out->txt) return;
    std::memcpy(out->txt, msg.data() + rec.txt_at, rec.txt_len);
    out->txt_len = static_cast<std::uint16_t>(rec.txt_len);
    keep_smaller(&out->ttl, rec.ttl);
  });
  query_records(cfg, s, out->target, kRrA, r, [&](const wide_record& rec, std::span<const std::uint8_t>) {
    // Addresses beyond the array are skipped, and their TTLs do not count either.
    if (out->addr4_count == kWideMaxAddr4) return;
    std::memcpy(out->addr4[out->addr4_count++], rec.addr, 4);
    keep_smaller(&out->ttl, rec.ttl);
  });
  query_records(cfg, s, out->target, kRrAaaa, r, [&](const wide_record& rec, std::span<const std::uint8_t>) {
    if (out->addr6_count == kWideMaxAddr6) return;
    std::memcpy(out->addr6[out->addr6_count++], rec.addr, 16);
    keep_smaller(&out->ttl, rec.ttl);
  });
  return true;
}

const char* wide_rcode_text(std::uint16_t rcode) {
  static constexpr const char* kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                           "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
  // The table is indexed by the code itself, so its order is fixed: 6 gives YXDOMAIN, 10 NOTZONE,
  // and 11 falls outside.
  return rcode < sizeof kNames / sizeof kNames[0] ? kNames[rcode] : "unknown response code";
}

std::size_t wide_describe(const wide_result& r, const wide_config& cfg, char* out, std::size_t cap) {
  char server[64];
  unicast_server_text(cfg.server, server, sizeof server);
  char key[256];
  wide_name_to_text(cfg.key.name, key, sizeof key);
  const char* alg = tsig_algorithm_name(cfg.key.algorithm);
  // The order of the tests matters. Without an answer no other field means anything, and signature
  // errors come with rcode NOTAUTH, so testing rcode first would blame the zone for a key or clock
  // problem.
  if (r.transport != exchange_status::answered) {
    format_text(out, cap, "DNS server %s: %s; check the address and port and that the server runs", server,
                      exchange_status_text(r.transport));
  } else if (r.tsig.outcome == tsig_outcome::bad_key) {
    format_text(out, cap, "DNS server %s refused the update: %s (BADKEY): it does not know the key \"%s\" (%s) "
                      "or does not let it update the zone; check the key name and algorithm in the server's "
                      "configuration and the zone's update ACL", server,
                      wide_rcode_text(r.rcode), key, alg);
  } else if (r.tsig.outcome == tsig_outcome::bad_sig) {
    format_text(out, cap, "DNS server %s refused the update: %s (BADSIG): the key \"%s\" has another secret "
                      "there; check the secret", server, wide_rcode_text(r.rcode), key);
  } else if (r.tsig.outcome == tsig_outcome::bad_time) {
    // Both times are made signed before subtracting, so the sign shows the direction: ours 1000
    // and the server's 1400 give -400, a clock that is behind.
    const long long skew = static_cast<long long>(wide_wall_seconds()) - static_cast<long long>(r.tsig.server_time);
    format_text(out, cap, "DNS server %s refused the update: BADTIME: our clock differs from the server's by "
                      "%lld s (at most %u s allowed); check the clocks (NTP)", server, skew, kTsigFudge);
  } else if (r.tsig.outcome == tsig_outcome::forged || r.tsig.outcome == tsig_outcome::malformed ||
             r.tsig.outcome == tsig_outcome::bad_trunc) {
    format_text(out, cap, "DNS server %s: the answer's signature does not check (%s); check that the key "
                      "\"%s\" is the server's", server, tsig_outcome_text(r.tsig.outcome), key);
  } else if (r.rcode == kRcodeNotAuth) {
    format_text(out, cap, "DNS server %s refused the update: NOTAUTH: it is not authoritative for %s or does "
                      "not accept the key; check the zone and the key", server, cfg.domain_text);
  } else if (r.rcode == kRcodeRefused) {
    format_text(out, cap, "DNS server %s refused the update: REFUSED: the zone %s does not allow updates with "
                      "this key; check the zone's update policy (ACL)", server, cfg.domain_text);
  } else if (r.rcode == kRcodeYxDomain) {
    format_text(out, cap, "DNS server %s: the name is already taken in %s by another host", server,
                      cfg.domain_text);
  } else if (r.rcode == kRcodeNotZone) {
    format_text(out, cap, "DNS server %s: %s is not a zone there; check the domain", server, cfg.domain_text);
  } else {
    format_text(out, cap, "DNS server %s answered %s for %s", server, wide_rcode_text(r.rcode),
                      cfg.domain_text);
  }
  // Gives the length of the text actually stored, after any cut. With cap 0 there is no terminator
  // to find, so out is not read.
  return cap == 0 ? 0 : std::strlen(out);
}

}  // namespace qmdns
