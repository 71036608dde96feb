// DNS wire format: names, resource records, TXT data from JSON, and the
// packet that carries the host's whole record set. Functions over
// caller-owned buffers; dns_add_a_record reads g_addr, and the caches of
// converted addresses and derived names below are guarded by g_lock.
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

// ---- names in wire form ------------------------------------------------------
// The longest wire form of a dotted name of at most 511 characters: its dots
// become length bytes, plus the first length byte and the root byte.
inline constexpr std::size_t kWireName = kNameText + 1;

// A name already in wire form, as dns_write_name writes it. The names that go
// into every reply and announcement are encoded once and then copied whole.
struct wire_name {
  std::uint8_t bytes[kWireName];
  std::uint16_t len;  // bytes used, root byte included; 0 when not encoded
};
// Encodes text; false (len 0) when it does not fit kWireName bytes.
bool dns_encode_name(const char* text, wire_name* out);

// The same record writers for owner and target names in wire form; they
// write the same bytes as the text forms.
int dns_add_a_record(packet_buffer* pb, const wire_name& owner, std::uint32_t ttl);
int dns_add_aaaa_record(packet_buffer* pb, const wire_name& owner, const char* addr6, std::uint32_t ttl);
int dns_add_ptr_record(packet_buffer* pb, const wire_name& owner, const wire_name& target, std::uint32_t ttl);
int dns_add_srv_record(packet_buffer* pb, const wire_name& owner, std::int32_t port, const wire_name& target,
                       std::uint32_t ttl);
int dns_add_txt_record(packet_buffer* pb, const wire_name& owner, const std::uint8_t* txt, std::uint64_t txt_len,
                       std::uint32_t ttl);

// "_services._dns-sd._udp.local" in wire form.
const wire_name& enumeration_wire_name();

// The full host name of a label ("%s.local"), as text and in wire form.
struct host_names {
  char label[kNameText];  // the label it was made from, cut to 511 characters
  char full[kNameText];
  wire_name wire;
};
// Made once per label and kept until another label is asked for. g_lock held.
const host_names& host_names_locked(const char* label);

// A service's full type and full instance names in wire form, and what the
// record set builder compares types by.
struct service_names {
  char type[kLabelText];  // copies of the entry's type and name arrays they were made from
  char name[kLabelText];
  wire_name full_type;
  wire_name full_instance;
  std::uint32_t type_fold_hash;  // of the type, ASCII letters folded to lower case
};
// The names of g_services[index]. The entry's texts are the authority: they
// are compared with the copies on every call, and the names are made afresh
// when the entry was written since. g_lock held.
const service_names& service_names_locked(int index);
// The hash in type_fold_hash, for any text (at most 63 characters are read).
std::uint32_t type_fold_hash(const char* type);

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
