// What the host publishes: its identity, the entries of the service table in
// ready wire form, and the record set of announcements and goodbyes built
// from a snapshot of both.
#pragma once

#include <cstdint>
#include <span>

#include "codec.h"
#include "core.h"

namespace qmdns {

// The host as the record writers need it: its name in text (for matching
// questions) and in wire form, and its addresses in binary.
struct host_identity {
  char label[kLabelText];  // cut to 63
  char full[kNameText];    // "%s.local" of the whole label, cut to 511
  wire_name wire;          // full, encoded
  ipv4_address addr4;
  ipv6_address addr6;
  bool has_addr4;  // the text was a valid address
  bool has_addr6;  // the same; an empty text publishes no AAAA record
};

// Makes an identity from texts; nullptr counts as empty. Pure.
void make_host_identity(const char* label, const char* addr4, const char* addr6, host_identity* out);
// The identity of g_hostname, g_addr and g_addr6, kept from the last call and
// made again only when one of the three texts changed since. g_lock held.
const host_identity& host_identity_locked() REQUIRES(g_lock);

// Writes one entry whole: its texts (type and name cut to 63, the JSON text
// to 1023, nullptr taken as ""), its port, its TXT RDATA (cut to 1023 bytes)
// and the wire names made from type and name. Every entry is written through
// here, so an entry's names always belong to its own texts wherever it sits
// in the table.
void fill_service_entry(service_entry& s, const char* type, const char* name, std::int32_t port,
                        const char* txt_json, std::span<const std::uint8_t> txt_wire);
// The live entries of g_services (the first g_service_count, within 0..64).
// g_lock held, as long as the span is read.
std::span<const service_entry> live_services_locked() REQUIRES(g_lock);

// Builds the record set (host A/AAAA, then per service: enumeration PTR, PTR,
// SRV, TXT) as one response; returns its length, or 0 when no record was
// written. Reads only its arguments.
struct record_ttls {
  std::uint32_t a, aaaa, ptr, srv, txt;
};
std::uint64_t build_record_packet(packet_buffer* pb, const host_identity& host, std::span<const service_entry> services,
                                  bool include_host_records, bool one_enum_per_type, record_ttls ttls);
// The records of one service alone (its PTR, SRV and TXT, and the enumeration
// PTR when enumerate is set) as one response; its length, or 0. Pure.
std::uint64_t build_service_packet(packet_buffer* pb, const host_identity& host, const service_entry& s, bool enumerate,
                                   record_ttls ttls);

}  // namespace qmdns
