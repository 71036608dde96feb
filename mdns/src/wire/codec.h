// DNS wire format: names, resource records and TXT data from JSON.
// Functions over caller-owned buffers and their arguments; no globals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/core.h"

namespace qmdns {

// The longest wire form of a dotted name of at most 511 characters: its dots
// become length bytes, plus the first length byte and the root byte.
inline constexpr std::size_t kWireName = kNameText + 1;

// A name already in wire form, as dns_write_name writes it. The names that go
// into every reply and announcement are encoded once and then copied whole.
struct wire_name {
  std::uint8_t bytes[kWireName];
  std::uint16_t len;  // bytes used, root byte included; 0 when not encoded
};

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
// Where the header holds the counts of the four sections.
inline constexpr std::size_t kQdcountOffset = 4;
inline constexpr std::size_t kAncountOffset = 6;
inline constexpr std::size_t kNscountOffset = 8;
inline constexpr std::size_t kArcountOffset = 10;

int dns_write_u32(packet_buffer* pb, std::uint32_t value);

// Addresses in network byte order, as they go into A and AAAA RDATA.
using ipv4_address = std::array<std::uint8_t, 4>;
using ipv6_address = std::array<std::uint8_t, 16>;

// Record writers: 1 when the whole record was appended, else 0 with the cursor
// back at the start of the record.
int dns_add_a_record(packet_buffer* pb, const char* owner, const ipv4_address& addr, std::uint32_t ttl);
// 0 without writing when addr6 is absent or no valid IPv6 address text.
int dns_add_aaaa_record(packet_buffer* pb, const char* owner, const char* addr6, std::uint32_t ttl);
int dns_add_ptr_record(packet_buffer* pb, const char* owner, const char* target, std::uint32_t ttl);
int dns_add_srv_record(packet_buffer* pb, const char* owner, std::int32_t port, const char* target, std::uint32_t ttl);
// SRV RDATA before its target: priority, weight, port.
inline constexpr std::size_t kSrvFixed = 6;
int dns_add_txt_record(packet_buffer* pb, const char* owner, const std::uint8_t* txt, std::uint64_t txt_len,
                       std::uint32_t ttl);

// Turns a flat JSON object text into TXT RDATA; always leaves 1..1023 valid bytes.
void parse_txt_json(const char* json, std::uint8_t (&out)[kTxtBytes], std::uint64_t* out_len);

// ---- names in wire form ------------------------------------------------------
// Encodes text; false (len 0) when it does not fit kWireName bytes.
bool dns_encode_name(const char* text, wire_name* out);

// The same record writers for owner and target names in wire form; they
// write the same bytes as the text forms.
int dns_add_a_record(packet_buffer* pb, const wire_name& owner, const ipv4_address& addr, std::uint32_t ttl);
int dns_add_aaaa_record(packet_buffer* pb, const wire_name& owner, const ipv6_address& addr, std::uint32_t ttl);
int dns_add_ptr_record(packet_buffer* pb, const wire_name& owner, const wire_name& target, std::uint32_t ttl);
// A PTR record that is the only one of its name (a reverse mapping), with the
// cache-flush bit (RFC 6762, 10.2).
int dns_add_unique_ptr_record(packet_buffer* pb, const wire_name& owner, const wire_name& target, std::uint32_t ttl);
int dns_add_srv_record(packet_buffer* pb, const wire_name& owner, std::int32_t port, const wire_name& target,
                       std::uint32_t ttl);
int dns_add_txt_record(packet_buffer* pb, const wire_name& owner, const std::uint8_t* txt, std::uint64_t txt_len,
                       std::uint32_t ttl);

// "_services._dns-sd._udp.local" in wire form.
const wire_name& enumeration_wire_name();

// What the record-set builder compares service types by first: FNV-1a
// of the type with ASCII letters folded to lower case (at most 63 characters
// are read).
std::uint32_t type_fold_hash(const char* type);
// A hash of n bytes of a name in wire form with ASCII letters folded to
// lower case (length bytes are no letters and stay as they are), to pass
// over most names of ours before comparing them. lower_name_hash is the same
// for bytes already in lower case, eight at a time.
std::uint32_t wire_fold_hash(const std::uint8_t* bytes, std::size_t n);
std::uint32_t lower_name_hash(const std::uint8_t* bytes, std::size_t n);

}  // namespace qmdns
