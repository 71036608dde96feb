// SPDX-License-Identifier: MIT
// Other hosts' probes and claims, weighed against what we hold.
#include "responder/conflict.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "net/netlink.h"
#include "responder/tiebreak.h"

namespace qmdns {

namespace {

// A record set under one name is small: the host has its addresses on the
// link, a service SRV and TXT. A peer's set longer than this is compared by
// its first records.
constexpr int kMaxSetRecords = kLinkAddrs4 + kLinkAddrs6;
// The authority records of a peer's probe looked at; a longer list is cut.
constexpr int kMaxProbeRecords = 32;

// Our SRV RDATA: priority 0, weight 0, the port, the host's name.
rr_bytes own_srv(const service_entry& s, const host_identity& host, std::uint8_t (&scratch)[kMaxRdata]) {
  std::memset(scratch, 0, 4);
  scratch[4] = static_cast<std::uint8_t>(s.port >> 8);
  scratch[5] = static_cast<std::uint8_t>(s.port);
  std::memcpy(scratch + kSrvFixed, host.wire.bytes, host.wire.len);
  return {kClassIn, kTypeSrv, scratch, static_cast<std::uint16_t>(kSrvFixed + host.wire.len)};
}

rr_bytes own_txt(const service_entry& s) {
  return {kClassIn, kTypeTxt, s.txt_wire, static_cast<std::uint16_t>(s.txt_len)};
}

int host_set(const host_identity& host, rr_bytes (&out)[kMaxSetRecords]) {
  int n = 0;
  for (int i = 0; i < host.count4; ++i) out[n++] = {kClassIn, kTypeA, host.addr4[i].data(), 4};
  for (int i = 0; i < host.count6; ++i) out[n++] = {kClassIn, kTypeAaaa, host.addr6[i].data(), 16};
  return n;
}

// Whether an address is one of this host's own, on any interface: a host with
// two interfaces on one segment hears what it says on one of them on the
// other, with the first one's addresses (RFC 6762, 14).
bool own_interface_address(int family, const std::uint8_t* addr) {
  bool own = false;
  netlink_table_read(table_read::current, [&](const interface_table& t) {
    const interface_address* rows = family == AF_INET6 ? t.v6 : t.v4;
    const int count = family == AF_INET6 ? t.count6 : t.count4;
    for (int i = 0; i < count && !own; ++i) own = std::memcmp(rows[i].local, addr, family == AF_INET6 ? 16 : 4) == 0;
  });
  return own;
}

// The identity of the link a message came from; the host's first addresses
// when none.
const host_identity& identity_on_locked(responder& r, link_state* l) REQUIRES(g_lock) {
  return l != nullptr ? link_identity_locked(r.host, *r.links, *l) : host_identity_locked(r.host);
}

// Whether the names are not ours yet on the link: probed everywhere, or the
// link is fresh.
bool probing_there(bool probing, const link_state* l) { return probing || (l != nullptr && l->fresh); }

// Our own datagrams come back through multicast loopback, from one of the
// host's own addresses (over IPv6 its link-local one); what they say may
// already be out of date (a burst built before a change).
bool sent_by_us_locked(const responder& r, const sender_info* from) REQUIRES(g_lock) {
  if (from == nullptr) return false;
  const bool v6 = from->family == AF_INET6;
  const std::uint8_t* addr =
      v6 ? reinterpret_cast<const sockaddr_in6*>(&from->address)->sin6_addr.s6_addr
         : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&from->address)->sin_addr);
  char text[kLabelText] = "";
  inet_ntop(from->family, addr, text, sizeof text);
  // What we publish, wherever it lives.
  return std::strcmp(text, v6 ? r.host.addr6 : r.host.addr) == 0 || own_interface_address(from->family, addr);
}

// A name we hold, claimed by a record whose data sorts after ours: we keep
// the name and announce ours again at once, on the link of the claim. A
// claim heard again a while after that is a claimant that does not yield;
// then we do. True when the caller must yield.
bool defend_locked(responder& r, link_state* l, std::uint64_t* defended_ms, const std::uint8_t* msg,
                   std::size_t len) REQUIRES(g_lock) {
  const std::uint64_t now = mono_ms();
  if (*defended_ms != 0 && now - *defended_ms < kBackoffWindowMs) {
    // Within the grace: later copies of the burst we already answered.
    return now - *defended_ms >= kDefendGraceMs;
  }
  *defended_ms = now;
  if (len > 0 && l != nullptr && responder_live(*r.sockets)) send_multicast_locked(r.bursts, *l, msg, len);
  return false;
}

bool host_data_is_ours_locked(const responder& r, const message_view& msg, const record_view& rec,
                              const host_identity& host) REQUIRES(g_lock) {
  const std::uint8_t* rdata = msg.msg + rec.rdata;
  if (rec.type == kTypeA) {
    if (rec.rdlength != 4) return true;  // not an address: no claim on it
    char addr[kLabelText] = "";
    inet_ntop(AF_INET, rdata, addr, sizeof addr);
    return addr_published_recently_locked(r.host, addr) || own_interface_address(AF_INET, rdata);
  }
  if (rec.type == kTypeAaaa) {
    if (rec.rdlength != 16) return true;
    for (int i = 0; i < host.count6; ++i)
      if (std::memcmp(rdata, host.addr6[i].data(), 16) == 0) return true;
    return own_interface_address(AF_INET6, rdata);
  }
  return true;
}

// The authority records of a probe whose owner is name, as the tie-break
// compares them; how many there are.
int probe_set(const message_view& query, const wire_name* owners, int owner_count, const wire_name& name,
              std::uint8_t (&scratch)[kMaxSetRecords][kMaxRdata], rr_bytes (&out)[kMaxSetRecords]) {
  int n = 0;
  const record_view* auth = query.records + query.section_records[0];
  for (int i = 0; i < owner_count && n < kMaxSetRecords; ++i) {
    if (!wire_name_equal(owners[i], name)) continue;
    if (received_rr(query, auth[i], scratch[n], &out[n])) ++n;
  }
  return n;
}

// One answer record of a response whose owner is our host name. True when
// the claim made us rename.
bool host_claim_locked(responder& r, link_state* l, const message_view& msg, const record_view& rec,
                       const sender_info* from) REQUIRES(g_lock) {
  if (rec.ttl == 0 || !from_responder_port_locked(r, from)) return false;  // a goodbye claims nothing
  // Our own burst heard back may name an address a link has just lost.
  if (sent_by_us_locked(r, from)) return false;
  probe_state& p = r.probe;
  const host_identity& host = identity_on_locked(r, l);
  if (probing_there(p.host_probing, l)) {
    if (p.host_rename_due || host_data_is_ours_locked(r, msg, rec, host)) return false;
    return yield_locked(p, nullptr);
  }
  // A name we hold: only another address in an A record claims it.
  if (rec.type != kTypeA || host_data_is_ours_locked(r, msg, rec, host)) return false;
  const rr_bytes theirs{rec.rclass, rec.type, msg.msg + rec.rdata, rec.rdlength};
  if (host.has_addr4() && compare_rr(rr_bytes{kClassIn, kTypeA, host.addr4[0].data(), 4}, theirs) > 0) {
    packet_buffer pb;
    record_set_writer set(host, {}, true, false, kLiveTtls);  // the host's records alone
    const std::uint64_t len = set.next(&pb);
    if (!defend_locked(r, l, &p.host_defended_ms, pb.data, len)) return false;
  }
  return yield_locked(p, nullptr);
}

// The same for an answer whose owner is the instance name of service index.
bool service_claim_locked(responder& r, link_state* l, const message_view& msg, const record_view& rec, int index,
                          const sender_info* from) REQUIRES(g_lock) {
  if (index < 0 || index >= r.services.count) return false;
  if (rec.ttl == 0 || !from_responder_port_locked(r, from) || sent_by_us_locked(r, from)) return false;
  if (rec.type != kTypeSrv && rec.type != kTypeTxt) return false;
  service_entry& s = r.services.services[index];
  const host_identity& host = identity_on_locked(r, l);
  std::uint8_t scratch[kMaxRdata];
  std::uint8_t srv[kMaxRdata];
  rr_bytes theirs;
  if (!received_rr(msg, rec, scratch, &theirs)) return false;
  const rr_bytes ours = rec.type == kTypeSrv ? own_srv(s, host, srv) : own_txt(s);
  const int order = compare_rr(ours, theirs);
  if (order == 0) return false;
  if (probing_there(s.probing, l)) return !s.rename_due && yield_locked(r.probe, &s);
  if (order > 0) {
    packet_buffer pb;
    const std::uint64_t len = build_service_packet(&pb, host, s, false, kLiveTtls);
    if (!defend_locked(r, l, &s.defended_ms, pb.data, len)) return false;
  }
  return yield_locked(r.probe, &s);
}

// Index of the service whose instance name is the owner at offset, in any
// letter case, or -1. Compared in wire form: an instance label may hold dots.
int own_instance_locked(const responder& r, const message_view& msg, std::size_t offset) REQUIRES(g_lock) {
  wire_name owner;
  if (!expand_owner(msg, offset, &owner)) return -1;
  for (int i = 0; i < r.services.count && i < kMaxServices; ++i)
    if (wire_name_equal(owner, r.services.services[i].full_instance)) return i;
  return -1;
}

}  // namespace

bool probe_check_query_locked(responder& r, link_state* l, const message_view& query, const sender_info* from) {
  probe_state& p = r.probe;
  if (!p.round.active || query.section_records[1] == 0) return false;
  if (!from_responder_port_locked(r, from) || sent_by_us_locked(r, from)) return false;
  // Each authority owner is read once; the sets are picked out by name.
  wire_name owners[kMaxProbeRecords];
  const int owner_count = std::min<int>(query.section_records[1], kMaxProbeRecords);
  const record_view* auth = query.records + query.section_records[0];
  for (int i = 0; i < owner_count; ++i) expand_owner(query, auth[i].owner, &owners[i]);
  std::uint8_t scratch[kMaxSetRecords][kMaxRdata];
  rr_bytes theirs[kMaxSetRecords];
  rr_bytes ours[kMaxSetRecords];
  bool lost = false;
  const host_identity& host = identity_on_locked(r, l);
  if (probing_there(p.host_probing, l) && !p.host_rename_due) {
    const int n = probe_set(query, owners, owner_count, host.wire, scratch, theirs);
    const int m = host_set(host, ours);
    if (n > 0 && compare_record_sets(std::span(ours, m), std::span(theirs, n)) < 0) lost = true;
  }
  for (int i = 0; i < r.services.count && i < kMaxServices; ++i) {
    service_entry& s = r.services.services[i];
    if (!probing_there(s.probing, l) || s.rename_due) continue;
    const int n = probe_set(query, owners, owner_count, s.full_instance, scratch, theirs);
    if (n == 0) continue;
    std::uint8_t srv[kMaxRdata];
    ours[0] = own_srv(s, host, srv);
    ours[1] = own_txt(s);
    if (compare_record_sets(std::span(ours, 2), std::span(theirs, n)) < 0) lost = true;
  }
  // RFC 6762, 8.2: the loser waits a second and probes again; if the winner
  // then holds the names, its answers to those probes make us yield.
  if (lost) probe_again_locked(p, kTieBreakWaitMs);
  return false;
}

std::uint16_t process_claims_locked(responder& r, link_state* l, const message_view& response,
                                    const sender_info* from, bool* renamed) {
  *renamed = false;
  const char* host = host_identity_locked(r.host).full;
  const record_view* answers = response.answers();
  for (std::uint16_t i = 0; i < response.answer_count(); ++i) {
    const record_view& rec = answers[i];
    char owner[kNameText];
    if (!view_name(response, rec.owner, owner)) return i;
    if (strcasecmp(owner, host) == 0) {
      if (host_claim_locked(r, l, response, rec, from)) {
        *renamed = true;
        return i;
      }
      continue;
    }
    const int index = own_instance_locked(r, response, rec.owner);
    if (index >= 0 && service_claim_locked(r, l, response, rec, index, from)) {
      *renamed = true;
      return i;
    }
  }
  return response.answer_count();
}

}  // namespace qmdns
