// DNS wire format: names, resource records, TXT data from JSON, and the
// packet that carries the host's whole record set. Pure functions over
// caller-owned buffers; only dns_add_a_record reads a global (g_addr).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core.h"

namespace qmdns {

// A DNS message under construction.
struct packet_buffer {
  std::uint8_t data[kMaxMessage];
  std::uint64_t cursor;
};

// Appends name as uncompressed labels; 1 when it fit whole (root byte included), else 0.
int dns_write_name(std::uint8_t* buf, std::uint64_t capacity, std::uint64_t* cursor, const char* name);
// Reads a possibly compressed name at *offset into out (at most 511 chars);
// 1 and *offset moved past the name, or 0 with *offset unchanged.
int dns_read_name(const std::uint8_t* msg, std::uint64_t len, std::uint64_t* offset, char (&out)[kNameText]);

// Writes a 12-byte header at the start of pb and sets the cursor to 12.
void dns_write_header(packet_buffer* pb, std::uint8_t id_hi, std::uint8_t id_lo, std::uint16_t flags);
// Sets a 16-bit big-endian field at a fixed offset (used for the section counts).
void dns_set_u16(packet_buffer* pb, std::size_t offset, std::uint16_t value);

int dns_write_u32(packet_buffer* pb, std::uint32_t value);
// Record writers: 1 when the whole record was appended, else 0 with the cursor
// back at the start of the record.
int dns_add_a_record(packet_buffer* pb, const char* owner, std::uint32_t ttl);
int dns_add_aaaa_record(packet_buffer* pb, const char* owner, const char* addr6, std::uint32_t ttl);
int dns_add_ptr_record(packet_buffer* pb, const char* owner, const char* target, std::uint32_t ttl);
int dns_add_srv_record(packet_buffer* pb, const char* owner, std::int32_t port, const char* target, std::uint32_t ttl);
int dns_add_txt_record(packet_buffer* pb, const char* owner, const std::uint8_t* txt, std::uint64_t txt_len,
                       std::uint32_t ttl);

// Turns a flat JSON object text into TXT RDATA; always leaves 1..1023 valid bytes.
void parse_txt_json(const char* json, std::uint8_t (&out)[kTxtBytes], std::uint64_t* out_len);

// Derived names of a service: "%.63s.local" and "%.63s.%.63s.local".
void service_full_type(const service_entry& s, char (&out)[kNameText]);
void service_full_instance(const service_entry& s, char (&out)[kNameText]);

// Builds the record set (host A/AAAA, then per service: enumeration PTR, PTR,
// SRV, TXT) as one response; returns its length, or 0 when no record was
// written. Caller holds g_lock.
struct record_ttls {
  std::uint32_t a, aaaa, ptr, srv, txt;
};
std::uint64_t build_record_packet(packet_buffer* pb, const char* host_label, int service_count,
                                  bool include_host_records, bool one_enum_per_type, record_ttls ttls);

}  // namespace qmdns
