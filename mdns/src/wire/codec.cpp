// DNS names (RFC 1035 3.1, 4.1.4), header fields and the five resource
// records that the responder publishes (RFC 1035 4.1.3, RFC 2782, RFC 6763).
// Every write goes through room(), which compares against the space left
// rather than adding to the cursor, so no size sum can wrap.
#include "wire/codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "wire/wire.h"

namespace qmdns {

namespace {

// True when n more bytes fit between cursor and capacity.
inline bool room(std::uint64_t capacity, std::uint64_t cursor, std::uint64_t n) {
  return cursor <= capacity && n <= capacity - cursor;
}

inline void store_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

inline bool put_u16(packet_buffer* pb, std::uint16_t v) {
  if (!room(kMaxMessage, pb->cursor, 2)) return false;
  store_u16(pb->data + pb->cursor, v);
  pb->cursor += 2;
  return true;
}

inline bool put_bytes(packet_buffer* pb, const void* bytes, std::uint64_t n) {
  if (!room(kMaxMessage, pb->cursor, n)) return false;
  if (n > 0) std::memcpy(pb->data + pb->cursor, bytes, n);
  pb->cursor += n;
  return true;
}

inline bool put_name(packet_buffer* pb, const char* name) {
  return dns_write_name(pb->data, kMaxMessage, &pb->cursor, name) == 1;
}

inline bool put_name(packet_buffer* pb, const wire_name& name) {
  return name.len > 0 && put_bytes(pb, name.bytes, name.len);
}

// Owner, TYPE, CLASS and TTL: the part that every record shares.
template <class Name>
bool put_record_head(packet_buffer* pb, const Name& owner, std::uint16_t type, std::uint16_t rclass,
                     std::uint32_t ttl) {
  return put_name(pb, owner) && put_u16(pb, type) && put_u16(pb, rclass) && dns_write_u32(pb, ttl) == 1;
}

// Fills in the RDLENGTH placeholder at rdlength_at with the bytes written since.
void close_rdata(packet_buffer* pb, std::uint64_t rdlength_at) {
  store_u16(pb->data + rdlength_at, static_cast<std::uint16_t>(pb->cursor - (rdlength_at + 2)));
}

int fail_at(packet_buffer* pb, std::uint64_t start) {
  pb->cursor = start;
  return 0;
}

// A and AAAA: a fixed-length address as the whole RDATA.
template <class Name, std::size_t N>
int add_address(packet_buffer* pb, const Name& owner, std::uint16_t type, const std::array<std::uint8_t, N>& addr,
                std::uint32_t ttl) {
  const std::uint64_t start = pb->cursor;
  if (!put_record_head(pb, owner, type, kClassInFlush, ttl) || !put_u16(pb, N) || !put_bytes(pb, addr.data(), N))
    return fail_at(pb, start);
  return 1;
}

template <class Name>
int add_ptr(packet_buffer* pb, const Name& owner, const Name& target, std::uint32_t ttl,
            std::uint16_t rclass = kClassIn) {
  const std::uint64_t start = pb->cursor;
  if (!put_record_head(pb, owner, kTypePtr, rclass, ttl)) return fail_at(pb, start);
  const std::uint64_t rdlength_at = pb->cursor;
  if (!put_u16(pb, 0) || !put_name(pb, target)) return fail_at(pb, start);
  close_rdata(pb, rdlength_at);
  return 1;
}

template <class Name>
int add_srv(packet_buffer* pb, const Name& owner, std::int32_t port, const Name& target, std::uint32_t ttl) {
  const std::uint64_t start = pb->cursor;
  if (!put_record_head(pb, owner, kTypeSrv, kClassInFlush, ttl)) return fail_at(pb, start);
  const std::uint64_t rdlength_at = pb->cursor;
  if (!put_u16(pb, 0) || !put_u16(pb, 0) || !put_u16(pb, 0) ||
      !put_u16(pb, static_cast<std::uint16_t>(port)) || !put_name(pb, target))
    return fail_at(pb, start);
  close_rdata(pb, rdlength_at);
  return 1;
}

template <class Name>
int add_txt(packet_buffer* pb, const Name& owner, const std::uint8_t* txt, std::uint64_t txt_len, std::uint32_t ttl) {
  const std::uint64_t start = pb->cursor;
  if (txt == nullptr && txt_len > 0) return 0;
  if (!put_record_head(pb, owner, kTypeTxt, kClassInFlush, ttl) || !put_u16(pb, static_cast<std::uint16_t>(txt_len)) ||
      !put_bytes(pb, txt, txt_len))
    return fail_at(pb, start);
  return 1;
}

// The wire form of a constant name, made at compile time (the same labels
// that dns_write_name writes for it).
constexpr wire_name encode_constant(const char* text) {
  wire_name w{};
  std::size_t n = 0;
  for (const char* p = text; *p != '\0';) {
    std::size_t len = 0;
    while (p[len] != '\0' && p[len] != '.') ++len;
    w.bytes[n++] = static_cast<std::uint8_t>(len);
    for (std::size_t i = 0; i < len; ++i) w.bytes[n++] = static_cast<std::uint8_t>(p[i]);
    p += len;
    if (*p == '.') ++p;
  }
  w.bytes[n++] = 0;
  w.len = static_cast<std::uint16_t>(n);
  return w;
}

}  // namespace

int dns_write_name(std::uint8_t* buf, std::uint64_t capacity, std::uint64_t* cursor, const char* name) {
  const char* p = name != nullptr ? name : "";
  while (*p != '\0') {
    const char* end = p;
    while (*end != '\0' && *end != '.') ++end;
    std::size_t len = static_cast<std::size_t>(end - p);
    if (len > kMaxLabel) len = kMaxLabel;
    if (len > 0) {
      if (!room(capacity, *cursor, 1)) return 0;
      buf[(*cursor)++] = static_cast<std::uint8_t>(len);
      if (!room(capacity, *cursor, len)) return 0;
      std::memcpy(buf + *cursor, p, len);
      *cursor += len;
    }
    p = *end == '.' ? end + 1 : end;
  }
  if (!room(capacity, *cursor, 1)) return 0;
  buf[(*cursor)++] = 0;
  return 1;
}

int dns_read_name(const std::uint8_t* msg, std::uint64_t len, std::uint64_t* offset, char (&out)[kNameText]) {
  out[0] = '\0';
  if (*offset >= len) return 1;
  std::size_t at = *offset;
  if (!read_name_at(msg, len, &at, out)) return 0;
  *offset = at;
  return 1;
}

void dns_write_header(packet_buffer* pb, std::uint8_t id_hi, std::uint8_t id_lo, std::uint16_t flags) {
  std::memset(pb->data, 0, kHeaderSize);
  pb->data[0] = id_hi;
  pb->data[1] = id_lo;
  store_u16(pb->data + 2, flags);
  pb->cursor = kHeaderSize;
}

void dns_set_u16(packet_buffer* pb, std::size_t offset, std::uint16_t value) {
  if (room(kMaxMessage, offset, 2)) store_u16(pb->data + offset, value);
}

int dns_write_u32(packet_buffer* pb, std::uint32_t value) {
  if (!room(kMaxMessage, pb->cursor, 4)) return 0;
  std::uint8_t* at = pb->data + pb->cursor;
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
  pb->cursor += 4;
  return 1;
}

int dns_add_a_record(packet_buffer* pb, const char* owner, const ipv4_address& addr, std::uint32_t ttl) {
  return add_address(pb, owner, kTypeA, addr, ttl);
}
int dns_add_a_record(packet_buffer* pb, const wire_name& owner, const ipv4_address& addr, std::uint32_t ttl) {
  return add_address(pb, owner, kTypeA, addr, ttl);
}

int dns_add_aaaa_record(packet_buffer* pb, const char* owner, const char* addr6, std::uint32_t ttl) {
  ipv6_address addr;
  if (addr6 == nullptr || inet_pton(AF_INET6, addr6, addr.data()) != 1) return 0;
  return add_address(pb, owner, kTypeAaaa, addr, ttl);
}
int dns_add_aaaa_record(packet_buffer* pb, const wire_name& owner, const ipv6_address& addr, std::uint32_t ttl) {
  return add_address(pb, owner, kTypeAaaa, addr, ttl);
}

int dns_add_ptr_record(packet_buffer* pb, const char* owner, const char* target, std::uint32_t ttl) {
  return add_ptr(pb, owner, target, ttl);
}
int dns_add_ptr_record(packet_buffer* pb, const wire_name& owner, const wire_name& target, std::uint32_t ttl) {
  return add_ptr(pb, owner, target, ttl);
}

int dns_add_unique_ptr_record(packet_buffer* pb, const wire_name& owner, const wire_name& target, std::uint32_t ttl) {
  return add_ptr(pb, owner, target, ttl, kClassInFlush);
}

int dns_add_srv_record(packet_buffer* pb, const char* owner, std::int32_t port, const char* target,
                       std::uint32_t ttl) {
  return add_srv(pb, owner, port, target, ttl);
}
int dns_add_srv_record(packet_buffer* pb, const wire_name& owner, std::int32_t port, const wire_name& target,
                       std::uint32_t ttl) {
  return add_srv(pb, owner, port, target, ttl);
}

int dns_add_txt_record(packet_buffer* pb, const char* owner, const std::uint8_t* txt, std::uint64_t txt_len,
                       std::uint32_t ttl) {
  return add_txt(pb, owner, txt, txt_len, ttl);
}
int dns_add_txt_record(packet_buffer* pb, const wire_name& owner, const std::uint8_t* txt, std::uint64_t txt_len,
                       std::uint32_t ttl) {
  return add_txt(pb, owner, txt, txt_len, ttl);
}

bool dns_encode_name(const char* text, wire_name* out) {
  std::uint64_t cursor = 0;
  const bool ok = dns_write_name(out->bytes, sizeof out->bytes, &cursor, text) == 1;
  out->len = ok ? static_cast<std::uint16_t>(cursor) : 0;
  return ok;
}

const wire_name& enumeration_wire_name() {
  static constexpr wire_name kEnumWire = encode_constant(kEnumName);
  return kEnumWire;
}

std::uint32_t type_fold_hash(const char* type) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < kMaxLabel && type[i] != '\0'; ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  }
  return h;
}

std::uint32_t lower_name_hash(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t h = 0x9e3779b97f4a7c15u ^ n;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes + i, std::min<std::size_t>(8, n - i));
    h = (h ^ w) * 0xff51afd7ed558ccdu;
    h ^= h >> 32;
  }
  return static_cast<std::uint32_t>(h);
}

std::uint32_t wire_fold_hash(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t lower[kWireName];
  n = std::min(n, sizeof lower);
  for (std::size_t i = 0; i < n; ++i)
    lower[i] = bytes[i] >= 'A' && bytes[i] <= 'Z' ? static_cast<std::uint8_t>(bytes[i] - 'A' + 'a') : bytes[i];
  return lower_name_hash(lower, n);
}

}  // namespace qmdns
