// SPDX-License-Identifier: MIT
// The host's identity and the service entries in wire form, each record
// written by its key, and the whole record set as unsolicited responses
// (RFC 6762 8.3, 10.1): host address records, then each service's DNS-SD
// records (RFC 6763 4.1, 9, 12).
#include "records/records.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "wire/names.h"

namespace qmdns {

namespace {

// Turns the host's names, addresses and registered services into wire form, and writes them as DNS
// records into response messages. The identity and entry functions prepare the names and hashes
// ahead; write_record then maps one record key to the data behind it and appends it. The set
// writer and the single-service builder both go through write_record, so a record has the same
// form wherever it is sent. A type_set holds service indexes, not texts, so it only makes sense
// with the span it was filled from. Counts of written records travel up by return value and end in
// the header's answer count.
constexpr std::uint8_t kEmptySlot = 0;

}  // namespace

void make_host_name(const char* label, host_identity* out) {
  if (label == nullptr) label = "";
  copy_text(out->label, label);
  // "%s.local", cut at 511 characters like the formatted text.
  const std::size_t n = copy_text(out->full, label);
  // n is the offset of the label's end, so the suffix overwrites the terminator: "printer" gives
  // 7, and ".local" starts at full[7].
  copy_text(out->full + n, sizeof out->full - n, ".local");
  dns_encode_name(out->full, &out->wire);
  out->count4 = 0;
  out->count6 = 0;
  std::memset(out->addr4, 0, sizeof out->addr4);
  std::memset(out->addr6, 0, sizeof out->addr6);
}

// An address is added only when inet_pton returns 1, so a text of the wrong family or form leaves
// that set empty and a4 or a6 unread.
void make_host_identity(const char* label, const char* addr4, const char* addr6, host_identity* out) {
  // This must come first: it resets both counts, which the add functions use as the index of the
  // next free place.
  make_host_name(label, out);
  ipv4_address a4;
  if (addr4 != nullptr && inet_pton(AF_INET, addr4, a4.data()) == 1) add_identity_addr4(out, a4);
  ipv6_address a6;
  if (addr6 != nullptr && inet_pton(AF_INET6, addr6, a6.data()) == 1) add_identity_addr6(out, a6);
}

namespace {

// A full set drops the address silently. Refusing duplicates is also what same_set relies on.
template <class Address, int N>
void add_address(Address (&set)[N], int* count, const Address& a) {
  if (*count >= N) return;
  for (int i = 0; i < *count; ++i)
    if (set[i] == a) return;
  set[(*count)++] = a;
}

// With equal counts and no duplicates on either side, finding every member of a in b proves the
// sets equal. With duplicates it would not: {x, x} would match {x, y}.
template <class Address, int N>
bool same_set(const Address (&a)[N], int na, const Address (&b)[N], int nb) {
  if (na != nb) return false;
  for (int i = 0; i < na; ++i) {
    bool found = false;
    for (int k = 0; k < nb && !found; ++k) found = a[i] == b[k];
    if (!found) return false;
  }
  return true;
}

}  // namespace

void add_identity_addr4(host_identity* h, const ipv4_address& a) { add_address(h->addr4, &h->count4, a); }
void add_identity_addr6(host_identity* h, const ipv6_address& a) { add_address(h->addr6, &h->count6, a); }

bool same_addresses(const host_identity& a, const host_identity& b) {
  return same_set(a.addr4, a.count4, b.addr4, b.count4) && same_set(a.addr6, a.count6, b.addr6, b.count6);
}

// Leaves probing, rename_due and defended_ms as they were, so a refill does not disturb the state
// of the name claim.
void fill_service_entry(service_entry& s, const char* type, const char* name, std::int32_t port,
                        const char* txt_json, std::span<const std::uint8_t> txt_wire) {
  if (name == nullptr) name = "";
  copy_text(s.type, type != nullptr ? type : "");
  copy_label(s.asked, name);
  // Needs s.type already copied, since the instance's wire name is made from both. Starting from
  // asked gives both names the same cut.
  rename_service_entry(s, s.asked);
  s.port = port;
  copy_text(s.txt_json, txt_json != nullptr ? txt_json : "");
  const std::size_t n = std::min(txt_wire.size(), kMaxTxtLen);
  if (n == 0) {
    s.txt_wire[0] = 0;  // RFC 6763, 6.1: an empty TXT record is one zero byte
    s.txt_len = 1;
  } else {
    std::memmove(s.txt_wire, txt_wire.data(), n);  // the bytes may be the entry's own
    s.txt_len = n;
  }
  char text[kNameText];
  service_full_type(s, text);
  dns_encode_name(text, &s.full_type);
  s.type_fold_hash = type_fold_hash(s.type);
  s.full_type_hash = wire_fold_hash(s.full_type.bytes, s.full_type.len);
  // A refill drops earlier subtypes, so set_service_subtypes has to be called after this function,
  // not before.
  s.subtype_count = 0;
}

void rename_service_entry(service_entry& s, const char* name) {
  copy_label(s.name, name);
  instance_wire_name(s.name, s.type, &s.full_instance);
  // The hash covers the encoded name, so it has to be made again after every change of
  // full_instance.
  s.full_instance_hash = wire_fold_hash(s.full_instance.bytes, s.full_instance.len);
}

void set_service_subtypes(service_entry& s, const service_type& t) {
  // The clamp keeps the copy within both arrays, and a negative count becomes 0.
  s.subtype_count = std::clamp(t.subtype_count, 0, kMaxSubtypes);
  for (int i = 0; i < s.subtype_count; ++i) std::memcpy(s.subtypes[i], t.subtypes[i], kLabelText);
}

namespace {

constexpr std::uint16_t unique_class(flush_bit flush) { return flush == flush_bit::set ? kClassInFlush : kClassIn; }

// The reverse mapping of one of the host's addresses (RFC 6762, 6): a unique
// record with the host's lifetime.
int write_reverse_record(wire_writer& w, const host_identity& host, record_key key, const record_ttls& ttls) {
  wire_name reverse;
  if (key < kKeyReverse6) {
    const int i = key - kKeyReverse4;
    if (i >= host.count4) return 0;
    reverse_wire_name(host.addr4[i], &reverse);
  } else {
    const int i = key - kKeyReverse6;
    if (i >= host.count6) return 0;
    reverse_wire_name(host.addr6[i], &reverse);
  }
  return dns_add_ptr_record(w, reverse, host.wire, ttls.a, unique_class(ttls.flush));
}

// Every address of one family as one set, whole or not at all.
template <class Address, class Add>
int write_address_set(wire_writer& w, const Address* set, int count, Add add) {
  const wire_writer::mark start = w.here();
  for (int i = 0; i < count; ++i)
    if (add(set[i]) == 0) {
      // Part of a set must not go out: with the cache-flush bit, receivers would discard the
      // addresses that were left out.
      w.rewind(start);
      return 0;
    }
  return count;
}

// RFC 6763, 7.1: one PTR per subtype, beside the type's own.
int write_subtype_record(wire_writer& w, const service_entry& s, int subtype, const record_ttls& ttls) {
  // write_service_records asks for every possible subtype number, so a number past the entry's
  // count is an ordinary case that adds nothing.
  if (subtype < 0 || subtype >= std::clamp(s.subtype_count, 0, kMaxSubtypes)) return 0;
  wire_name owner;
  if (!subtype_wire_name(s.subtypes[subtype], s.type, &owner)) return 0;
  return dns_add_ptr_record(w, owner, s.full_instance, ttls.ptr);
}

// What one service contributes to announcements and goodbyes, in order.
int write_service_records(wire_writer& w, const host_identity& host, std::span<const service_entry> services,
                          std::size_t index, bool enumerate, const record_ttls& ttls) {
  // A record that is absent or does not fit adds 0 and the rest are still tried, so the sum is the
  // number actually in the message.
  int written = 0;
  if (enumerate) written += write_record(w, host, services, service_key(index, service_record::enumeration), ttls);
  written += write_record(w, host, services, service_key(index, service_record::ptr), ttls);
  for (int i = 0; i < kMaxSubtypes; ++i) written += write_record(w, host, services, subtype_key(index, i), ttls);
  written += write_record(w, host, services, service_key(index, service_record::srv), ttls);
  written += write_record(w, host, services, service_key(index, service_record::txt), ttls);
  return written;
}

}  // namespace

int write_record(wire_writer& w, const host_identity& host, std::span<const service_entry> services, record_key key,
                 const record_ttls& ttls) {
  // Used for addresses, SRV and TXT, which belong to this host alone. The enumeration, type and
  // subtype PTRs are shared with other hosts and go without it, as a flush would remove those
  // hosts' records.
  const std::uint16_t unique = unique_class(ttls.flush);
  if (key == kKeyHostA)
    return write_address_set(w, host.addr4, host.count4,
                             [&](const ipv4_address& a) { return dns_add_a_record(w, host.wire, a, ttls.a, unique); });
  if (key == kKeyHostAaaa)
    return write_address_set(w, host.addr6, host.count6, [&](const ipv6_address& a) {
      return dns_add_aaaa_record(w, host.wire, a, ttls.aaaa, unique);
    });
  if (key < kHostKeys) return write_reverse_record(w, host, key, ttls);
  const auto index = static_cast<std::size_t>(key_service(key));
  // The index counts within the span passed in, so a key made for the whole table fits only a span
  // that starts at the table's first entry.
  if (index >= services.size()) return 0;
  const service_entry& s = services[index];
  switch (key_record(key)) {
    case service_record::enumeration:
      return dns_add_ptr_record(w, enumeration_wire_name(), s.full_type, ttls.ptr);
    case service_record::ptr:
      return dns_add_ptr_record(w, s.full_type, s.full_instance, ttls.ptr);
    case service_record::srv:
      return dns_add_srv_record(w, s.full_instance, s.port, host.wire, ttls.srv, unique);
    case service_record::txt:
      return dns_add_txt_record(w, s.full_instance, s.txt_wire, s.txt_len, ttls.txt, unique);
    case service_record::subtype:
      return write_subtype_record(w, s, key_record_number(key) - static_cast<int>(service_record::subtype), ttls);
  }
  return 0;
}

type_set::type_set() { std::memset(slot_, kEmptySlot, sizeof slot_); }

// Linear probing from the hash's slot, wrapping at kSlots. It ends at the type's own slot or at
// the first empty one, which is where note puts a new type. Slots are never freed, so an empty
// slot proves the type absent.
int type_set::find(std::span<const service_entry> services, std::size_t index) const {
  const service_entry& s = services[index];
  // At most kMaxServices slots are ever taken, so an empty one is always reached.
  for (std::uint32_t i = s.type_fold_hash;; ++i) {
    const int at = static_cast<int>(i % kSlots);
    if (slot_[at] == kEmptySlot) return at;
    // Slots hold index + 1, which leaves 0 for empty; service 0 is stored as 1.
    const service_entry& seen = services[slot_[at] - 1u];
    if (seen.type_fold_hash == s.type_fold_hash && strcasecmp(seen.type, s.type) == 0) return at;
  }
}

bool type_set::has(std::span<const service_entry> services, std::size_t index) const {
  return slot_[find(services, index)] != kEmptySlot;
}

bool type_set::note(std::span<const service_entry> services, std::size_t index) {
  const int at = find(services, index);
  if (slot_[at] != kEmptySlot) return false;
  slot_[at] = static_cast<std::uint8_t>(index + 1);
  return true;
}

// The span is cut to kMaxServices, which bounds the indexes that type_set stores and that the mask
// is shifted by.
record_set_writer::record_set_writer(const host_identity& host, std::span<const service_entry> services,
                                     bool include_host_records, bool one_enum_per_type, record_ttls ttls)
    : host_(host),
      services_(services.first(std::min<std::size_t>(services.size(), kMaxServices))),
      ttls_(ttls),
      host_pending_(include_host_records),
      one_enum_per_type_(one_enum_per_type) {}

// Call it before the first next. Types of settled services outside the mask are noted as seen, so
// they are not enumerated again: if services 0 and 1 share a type and the mask is binary 10,
// service 1 goes out without its enumeration PTR. A service still probing has not announced its
// type, so it does not count.
void record_set_writer::only(std::uint64_t services) {
  masked_ = true;
  mask_ = services;
  one_enum_per_type_ = true;
  for (std::size_t i = 0; i < services_.size(); ++i)
    if ((services >> i & 1u) == 0 && !services_[i].probing) enumerated_.note(services_, i);
}

// Each call resumes at next_service_, so calling until 0 comes back yields the whole set.
std::uint64_t record_set_writer::next(packet_buffer* pb) {
  wire_writer w(pb->data);
  w.header(0, kFlagsResponse);
  int count = 0;
  if (host_pending_) {
    // Cleared before writing, so the host's records are tried in one message only.
    host_pending_ = false;
    count += write_record(w, host_, services_, kKeyHostA, ttls_);
    count += write_record(w, host_, services_, kKeyHostAaaa, ttls_);
  }
  // A service takes at most about 1.7 KB, so one that crosses the target
  // still fits whole in the buffer, and is then moved to the next message
  // unless it would stand alone.
  for (; next_service_ < services_.size(); ++next_service_) {
    // A service skipped here is passed for good; later messages of this writer do not return to
    // it.
    if (claimed_only_ && services_[next_service_].probing) continue;
    if (masked_ && (mask_ >> next_service_ & 1u) == 0) continue;
    const wire_writer::mark before = w.here();
    const bool enumerate = !one_enum_per_type_ || !enumerated_.has(services_, next_service_);
    const int written = write_service_records(w, host_, services_, next_service_, enumerate, ttls_);
    // At 1300 bytes, a service of 200 would reach 1500, over 1440: it is taken back, and since
    // break skips the increment, the next call starts with it. With count 0 it stays, or the
    // writer would never get past it.
    if (w.size() > kRecordMessageTarget && count > 0) {
      w.rewind(before);
      break;
    }
    count += written;
    // Noted only once the service is kept. Noting it before the rewind would lose the enumeration
    // PTR when the service moves to the next message.
    enumerated_.note(services_, next_service_);
  }
  w.set_u16(kAncountOffset, static_cast<std::uint16_t>(count));
  pb->cursor = w.size();
  return count > 0 ? pb->cursor : 0;
}

std::uint64_t build_service_packet(packet_buffer* pb, const host_identity& host, const service_entry& s, bool enumerate,
                                   record_ttls ttls) {
  wire_writer w(pb->data);
  w.header(0, kFlagsResponse);
  // Within this span of one the service has index 0, whatever its slot in the table; its keys are
  // made from that index.
  const std::span<const service_entry> one(&s, 1);
  const int count = write_service_records(w, host, one, 0, enumerate, ttls);
  w.set_u16(kAncountOffset, static_cast<std::uint16_t>(count));
  pb->cursor = w.size();
  return count > 0 ? pb->cursor : 0;
}

void service_full_type(const service_entry& s, char (&out)[kNameText]) { type_local_text(s.type, out); }

// With name "My.Printer" and type "_ipp._tcp" the result is "My\.Printer._ipp._tcp.local"; n
// tracks the end of the text so far.
void service_full_instance(const service_entry& s, char (&out)[kNameText]) {
  // Escaped, so that the text reads back as the labels on the wire.
  std::size_t n = escape_label(out, sizeof out, s.name);
  n += copy_text(out + n, sizeof out - n, ".");
  n += copy_text(out + n, kLabelText, s.type);
  copy_text(out + n, sizeof out - n, ".local");
}

}  // namespace qmdns
