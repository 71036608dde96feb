// SPDX-License-Identifier: MIT
// DNS UPDATE messages (RFC 2136) that publish a host and its DNS-SD services
// in a zone (RFC 6763 §11). Pure functions over caller-owned buffers: they
// take the host's identity and one service at a time and write one message.
//
// Who owns a name in the zone is decided by prerequisites, so two hosts never
// overwrite each other:
//   claim    the name must not be in use (class NONE, type ANY): a second
//            host claiming the same instance gets YXDOMAIN.
//   refresh  the anchor RRset must hold exactly what we published before
//            (value-dependent, RFC 2136 §2.4.2): the SRV of an instance, the
//            A set of the host (AAAA when it has no IPv4). Used to renew the
//            lease, to change TXT, port or addresses, and to take back our
//            own records left from an earlier run.
//   release  the same prerequisite, then the records are deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/constants.h"
#include "wide/wide_wire.h"

namespace qmdns {

inline constexpr int kWideMaxAddr6 = 4;
inline constexpr std::size_t kWideTxtMax = 1023;
inline constexpr std::uint16_t kEdnsUpdateLease = 2;  // RFC 9664 §4
inline constexpr std::uint16_t kEdnsPayload = 1232;

// The host as the zone sees it: LABEL.DOMAIN with its addresses.
struct wide_host {
  char label[64];
  bool has_addr4;
  std::uint8_t addr4[4];
  int addr6_count;
  std::uint8_t addr6[kWideMaxAddr6][16];
};

// One service: "_http._tcp", the instance label (any UTF-8, dots included),
// the port, TXT RDATA (length-prefixed strings; empty means one empty
// string) and the subtypes it registers, each one label ("_printer").
struct wide_service {
  char type[64];
  char instance[64];
  std::uint16_t port;
  std::uint8_t txt[kWideTxtMax];
  std::uint16_t txt_len;
  char subtypes[kMaxSubtypes][64];
  int subtype_count;
};

// Where and how the records go.
struct wide_zone {
  wire_name domain;          // the zone, e.g. example.com
  std::uint32_t ttl;         // TTL of every record we add
  std::uint32_t lease;       // seconds asked for in the update-lease option; 0 for none
  bool browse_domain_ptr;    // also publish b._dns-sd._udp.DOMAIN PTR DOMAIN (build_browse_domain_update)
};

enum class update_kind : std::uint8_t { claim, refresh, release };

// The names a service's records live under.
struct wide_service_names {
  wire_name type;      // _http._tcp.DOMAIN
  wire_name instance;  // Instance._http._tcp.DOMAIN
};
bool wide_service_names_of(const wide_zone& zone, const wide_service& s, wide_service_names* out);
bool wide_host_name_of(const wide_zone& zone, const wide_host& host, wire_name* out);
// _services._dns-sd._udp.DOMAIN, where the zone's service types are listed (RFC 6763 §9).
bool enumeration_name(const wide_zone& zone, wire_name* out);

// Host records. For refresh and release, previous is what was published
// before (nullptr: the same as host). Returns the length, or 0 when the
// message does not fit or the host has no address.
std::size_t build_host_update(std::span<std::uint8_t> buf, std::uint16_t id, const wide_zone& zone,
                              const wide_host& host, const wide_host* previous, update_kind kind);

// One service's PTR, SRV and TXT, a PTR under _sub of its type for each of
// its subtypes (RFC 6763 §7.1), and the _services._dns-sd._udp PTR of its
// type. previous as above (a change of port, TXT or subtypes is a refresh
// with the old service as previous: the old subtypes' PTRs go, the new ones
// come, in one message).
std::size_t build_service_update(std::span<std::uint8_t> buf, std::uint16_t id, const wide_zone& zone,
                                 const wide_host& host, const wide_service& service, const wide_service* previous,
                                 update_kind kind);

// Removes the _services._dns-sd._udp PTR of a type once no instance of the
// type is left in the zone: the prerequisite "name not in use" on
// _type._proto.DOMAIN makes the server keep it (YXDOMAIN) while another host
// still publishes an instance of the type.
std::size_t build_type_cleanup(std::span<std::uint8_t> buf, std::uint16_t id, const wide_zone& zone,
                               const char* type);

// b._dns-sd._udp.DOMAIN PTR DOMAIN, which points clients at the domain
// (RFC 6763 §11). One record for every host that wants it, so it is owned
// by whoever put it there:
//   claim    adds it on the prerequisite that there is none yet (RFC 2136
//            §2.4.3): NOERROR means this host added it, YXRRSET that it was
//            there already (the zone's own, or another host's);
//   refresh  adds it again, for the lease;
//   release  deletes it on the prerequisite that _services._dns-sd._udp.DOMAIN
//            is not in use: while another host lists services in the domain,
//            its clients still need the record (YXDOMAIN), and it stays.
std::size_t build_browse_domain_update(std::span<std::uint8_t> buf, std::uint16_t id, const wide_zone& zone,
                                       update_kind kind);

// The lease a server granted in its answer's update-lease option (RFC 9664
// §4.2); 0 when it sent none, which means it keeps no leases.
std::uint32_t wide_granted_lease(std::span<const std::uint8_t> response);

// TXT RDATA from "key=value" strings (nullptr-terminated list), for callers
// and tests that do not come through the registry. 0 when they do not fit.
std::uint16_t wide_txt_from_strings(const char* const* strings, std::uint8_t (&out)[kWideTxtMax]);

}  // namespace qmdns
