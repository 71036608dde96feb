// SPDX-License-Identifier: MIT
// Wide-area DNS-SD: the host and its services published in a unicast DNS
// zone by signed updates (RFC 2136, RFC 8945, leases per RFC 9664), and the
// zone browsed by unicast queries (RFC 6763 §11).
//
// How the responder drives it. The application names a domain, a server and
// a key; the context keeps one wide_config (the key wiped on clear and at
// unload) and, per published name, what was last accepted by the server (the
// `previous` of update.h), mapped from the registry onto wide_host and
// wide_service.
//  - Start (mdns_start, or the domain being set while running): a job of the
//    receive loop's scheduler claims the host, then each service, one
//    exchange at a time (wide_claim_host / wide_claim_service). The exchange's
//    descriptor is polled by the loop beside the multicast sockets
//    (unicast_begin / unicast_step); no thread waits on the server.
//  - Refresh: a job at 80 % of the lease the server granted (wide_result.lease),
//    or of the lease asked for when it grants none (Knot DNS and BIND 9 keep
//    no leases: records stay until deleted), sends wide_refresh_* for every
//    published name.
//  - Change of a service's TXT, port or subtypes, or of an automatic address:
//    one refresh with the old record as previous. A rename is a release of
//    the old name and a claim of the new one.
//  - A conflict (YXDOMAIN on a claim whose records are not ours) renames the
//    instance as on the link and claims again.
//  - Stop, removal, clearing: the release of each service (and of its
//    type's listing when it was the last of its type), of the
//    browsing-domain record when this host added it, then of the host.
//  - An unreachable server or a timeout is retried with back-off (1 s
//    doubling to 15 min), the same update first (wide_publish.h), and shown
//    in the last error, which names domain and server only, never the key.
//  - Browsing: with a domain set, browse jobs ask the server for
//    _services._dns-sd._udp.DOMAIN PTR, each type's PTR, each instance's
//    SRV/TXT and its target's A/AAAA, and what the application asked
//    (wide_browse.h), feeding the cache with the server as sender, re-asked
//    at 80 % of the shortest TTL heard.
// The claim, refresh and release functions below are the blocking form of
// one step each, for the tests; the loop builds the same messages with
// update.h and runs them through wide_exchange_begin/end, following the same
// sequence (a claim answered YXDOMAIN is retried once as a refresh; NXRRSET
// there means the name is another host's). Nothing here allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wide/tsig.h"
#include "wide/unicast.h"
#include "wide/update.h"

namespace qmdns {

inline constexpr std::uint32_t kWideDefaultTtl = 120;
inline constexpr std::uint32_t kWideDefaultLease = 7200;  // RFC 9664 §4.1: two hours
inline constexpr std::uint32_t kWideTimeoutMs = 5000;
// The largest update: one service of a zone of 255-byte names, with 1023
// bytes of TXT and its subtypes changed (four deleted, four added), signed.
inline constexpr std::size_t kWideRequestMax = 8192;

struct wide_config {
  char domain_text[256];
  wide_zone zone;
  unicast_server server;
  tsig_key key;
  bool have_key;
  std::uint32_t timeout_ms;
};

// Fills a config from texts: domain ("example.com"), server ("ADDR[:PORT]")
// and key ("[algorithm:]name:secret", nullptr for unsigned updates). On failure
// *why names the field at fault and nothing of the key is kept.
bool wide_config_set(wide_config* cfg, const char* domain, const char* server, const char* key, const char** why);
void wide_config_wipe(wide_config* cfg);

// Room for one exchange: the request as built and signed, and the response
// (as large as TCP carries), whose records are read in place however many.
struct wide_scratch {
  std::uint8_t request[kWideRequestMax];
  std::uint8_t response[kWideMessageMax];
  std::size_t response_len;
};

// The outcome of one or more exchanges (the last one's codes, all messages counted).
struct wide_result {
  exchange_status transport;
  std::uint16_t rcode;
  tsig_verdict tsig;
  std::uint16_t messages;  // update messages sent (one per exchange, retransmissions not counted)
  bool used_tcp;
  std::uint32_t lease;     // granted by the server (RFC 9664); 0: it keeps none, refresh by TTL
};
// True when the server answered NOERROR and the answer's TSIG checked (or no key is set).
bool wide_ok(const wide_result& r);
// One line for the user naming what went wrong and what to check; never the secret.
std::size_t wide_describe(const wide_result& r, const wide_config& cfg, char* out, std::size_t cap);
const char* wide_rcode_text(std::uint16_t rcode);

// Wall clock for TSIG time signed, with a test offset (seconds).
extern std::atomic<std::int64_t> g_wide_clock_skew_s;
std::uint64_t wide_wall_seconds();

// Signs (when a key is set), sends and checks one built message.
wide_result wide_exchange(const wide_config& cfg, wide_scratch* s, std::size_t len);

// The same in two halves for a receive loop: begin signs and sends the
// message in s->request (from udp_fd when given, see unicast_begin), to be
// answered within timeout_ms; the loop polls p->x.fd (unicast_poll_events,
// unicast_wake_ms) and calls unicast_step until it returns other than
// pending; end checks the answer. s must stay untouched in between.
struct wide_pending {
  unicast_exchange x;
  tsig_request tsig;
};
exchange_status wide_exchange_begin(const wide_config& cfg, wide_scratch* s, std::size_t len, wide_pending* p,
                                    std::uint64_t now_ms, std::uint32_t timeout_ms, int udp_fd = -1);
wide_result wide_exchange_end(const wide_config& cfg, wide_scratch* s, wide_pending* p, exchange_status status);

// Claims the name; on YXDOMAIN, takes it back when the records there are ours
// (a refresh whose prerequisite is our own data). rcode YXDOMAIN in the
// result then means another host holds the name.
wide_result wide_claim_host(const wide_config& cfg, wide_scratch* s, const wide_host& host);
wide_result wide_claim_service(const wide_config& cfg, wide_scratch* s, const wide_host& host,
                               const wide_service& service);
// Lease renewal and changes: previous is what the server accepted last (nullptr: unchanged).
wide_result wide_refresh_host(const wide_config& cfg, wide_scratch* s, const wide_host& host, const wide_host* previous);
wide_result wide_refresh_service(const wide_config& cfg, wide_scratch* s, const wide_host& host,
                                 const wide_service& service, const wide_service* previous);
wide_result wide_release_host(const wide_config& cfg, wide_scratch* s, const wide_host& host);
wide_result wide_release_service(const wide_config& cfg, wide_scratch* s, const wide_host& host,
                                 const wide_service& service);
// After the last service of a type is released (YXDOMAIN here is normal: others still publish it).
wide_result wide_release_type(const wide_config& cfg, wide_scratch* s, const char* type);

// One query to the server; the response stays in s->response for wide_each_record.
wide_result wide_query(const wide_config& cfg, wide_scratch* s, const wire_name& name, std::uint16_t type);
// The same in two halves, as wide_exchange_begin/end, for the query built in
// s->request. Queries go unsigned, as any resolver's would; the answer is
// matched by ID and question.
exchange_status wide_query_begin(const wide_config& cfg, wide_scratch* s, std::size_t len, unicast_exchange* x,
                                 std::uint64_t now_ms);
wide_result wide_query_end(wide_scratch* s, unicast_exchange* x, exchange_status status);

// The blocking reads of a zone, wide_browse and wide_resolve, serve no path
// of the library (the loop browses a zone one exchange at a time,
// wide_browse.h): they are the seam of the tests against real servers, which
// read back through the library's own unicast reader, over UDP, TCP and
// IPv6, what an update published.
//
// The targets of the PTR records at owner: the types of a domain under
// _services._dns-sd._udp.DOMAIN, the instances under _type._proto.DOMAIN.
// Returns how many were stored (at most out.size()), or -1 when the server
// could not be asked (see *r).
int wide_browse(const wide_config& cfg, wide_scratch* s, const wire_name& owner, std::span<wire_name> out,
                wide_result* r);

inline constexpr int kWideMaxAddr4 = 4;
// An instance resolved through the server: its SRV, TXT and the target's addresses.
struct wide_resolved {
  wire_name target;
  std::uint16_t port, priority, weight;
  std::uint8_t txt[kWideTxtMax];
  std::uint16_t txt_len;
  int addr4_count, addr6_count;
  std::uint8_t addr4[kWideMaxAddr4][4];
  std::uint8_t addr6[kWideMaxAddr6][16];
  std::uint32_t ttl;  // the smallest of the records used
};
// SRV, then TXT, then A and AAAA of the target (four queries). False when the
// instance has no SRV or the server could not be asked (see *r).
bool wide_resolve(const wide_config& cfg, wide_scratch* s, const wire_name& instance, wide_resolved* out,
                  wide_result* r);

}  // namespace qmdns
