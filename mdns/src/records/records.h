// SPDX-License-Identifier: MIT
// What the host publishes: its identity, the entries of the service table in
// ready wire form, and the record set of announcements and goodbyes built
// from a snapshot of both.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/codec.h"
#include "base/core.h"

namespace qmdns {

// One registered DNS-SD service. Written whole by fill_service_entry, so the
// wire names always belong to the texts beside them.
struct service_entry {
  // What matching a question reads of every service, together at the start
  // (the rest of an entry is kilobytes of names and TXT data).
  std::uint32_t full_type_hash;      // wire_fold_hash of full_type
  std::uint32_t full_instance_hash;  // wire_fold_hash of full_instance
  std::int32_t subtype_count;        // 0..kMaxSubtypes
  // Kept by the name-claiming code (responder/probe.h), not by
  // fill_service_entry: a rewrite of the data under a name already held keeps it.
  bool probing;                      // the name is not ours yet: not answered, not announced

  char type[kLabelText];       // e.g. "_http._tcp", without its subtypes
  // The instance name the application registered, one label cut at a UTF-8
  // character boundary: the service's key, whatever name the link made it take.
  char asked[kLabelText];
  char name[kLabelText];       // the instance name published: asked, or what a rename made of it
  std::int32_t port;           // 1..65535
  char txt_json[kTxtBytes];    // the caller's JSON text, cut to 1023; "{}" when none
  std::uint8_t txt_wire[kTxtBytes];  // TXT RDATA
  std::uint64_t txt_len;       // 1..1023
  wire_name full_type;         // "%.63s.local" of type
  wire_name full_instance;     // name as one label, then the labels of type and "local"
  std::uint32_t type_fold_hash;  // of type, ASCII letters folded to lower case
  // RFC 6763, 7.1: each one a label of its own under "_sub" of the type.
  char subtypes[kMaxSubtypes][kLabelText];
  // Kept by the name-claiming code like probing.
  bool rename_due;             // lost it during the rename back-off: renamed when the pause ends
  std::uint64_t defended_ms;   // mono_ms() of the last defence of the name, 0 for none
};

// The host as the record writers need it on one link: its name in text (for
// matching questions) and in wire form, and the addresses it publishes there
// in binary. RFC 6762, 6.2: a response on an interface carries all the
// addresses valid on it and none of another interface's, so each link has an
// identity of its own; the A records are one set, the AAAA records another.
struct host_identity {
  char label[kLabelText];  // cut to 63
  char full[kNameText];    // "%s.local" of the whole label, cut to 511
  wire_name wire;          // full, encoded
  ipv4_address addr4[kLinkAddrs4];
  ipv6_address addr6[kLinkAddrs6];
  int count4;  // addresses in addr4
  int count6;  // the same of addr6; 0 publishes no AAAA record

  bool has_addr4() const { return count4 > 0; }
  bool has_addr6() const { return count6 > 0; }
};

// Makes an identity from texts, one address of each family at most; nullptr
// counts as empty, and a text that is no address as none. Pure.
void make_host_identity(const char* label, const char* addr4, const char* addr6, host_identity* out);
// The same with the name alone, and no address.
void make_host_name(const char* label, host_identity* out);
// Adds one address to its set unless the set is full or holds it already.
void add_identity_addr4(host_identity* h, const ipv4_address& a);
void add_identity_addr6(host_identity* h, const ipv6_address& a);
// Whether two identities publish the same addresses (in any order).
bool same_addresses(const host_identity& a, const host_identity& b);
// Writes one entry whole: its texts (type cut to 63, name to one label at a
// UTF-8 character boundary, asked and published alike, the JSON text to 1023,
// nullptr taken as ""), its
// port, its TXT RDATA (cut to 1023 bytes), the wire names made from type and
// name, and no subtypes. Every entry is written through here (a rename through
// rename_service_entry), so an entry's names always belong to its own texts
// wherever it sits in the table.
void fill_service_entry(service_entry& s, const char* type, const char* name, std::int32_t port,
                        const char* txt_json, std::span<const std::uint8_t> txt_wire);
// Gives a filled entry another published instance name (cut like
// fill_service_entry's) and the instance's wire name made from it; the rest,
// the name asked for included, stays as it is.
void rename_service_entry(service_entry& s, const char* name);
struct service_type;
// Gives a filled entry the subtypes of t.
void set_service_subtypes(service_entry& s, const service_type& t);

// Whether the records unique to their name carry the cache-flush bit (RFC
// 6762, 10.2): as published they do; the proposed records of a probe claim
// nothing yet (8.1), and a conventional resolver knows no such bit (6.7).
enum class flush_bit : bool { clear, set };

// How the records of a message are written: the TTL of each kind, and the
// cache-flush bit of those unique to their name.
struct record_ttls {
  std::uint32_t a, aaaa, ptr, srv, txt;
  flush_bit flush = flush_bit::set;
};
// The TTLs of what is published, in announcements, defences and replies.
inline constexpr record_ttls kLiveTtls{kTtlHost, kTtlHost, kTtlShared, kTtlHost, kTtlShared};

// ---- single records ----------------------------------------------------------
// Every record the host publishes has a small number: its two address record
// sets and the reverse mapping of each address it publishes, then per service
// slot its enumeration PTR, PTR, SRV, TXT and one PTR per subtype. Replies
// list records by it, each record once, and the once-a-second rule of
// multicast keeps its times by it.
using record_key = std::uint16_t;
enum class service_record : std::uint8_t { enumeration = 0, ptr = 1, srv = 2, txt = 3, subtype = 4 };
inline constexpr record_key kKeyHostA = 0;     // every A record of the identity
inline constexpr record_key kKeyHostAaaa = 1;  // every AAAA record
inline constexpr record_key kKeyReverse4 = 2;  // in-addr.arpa name of the first IPv4 address, then the others
inline constexpr record_key kKeyReverse6 = kKeyReverse4 + kLinkAddrs4;  // ip6.arpa names of the IPv6 ones
inline constexpr int kHostKeys = kKeyReverse6 + kLinkAddrs6;
constexpr record_key reverse4_key(int i) { return static_cast<record_key>(kKeyReverse4 + i); }
constexpr record_key reverse6_key(int i) { return static_cast<record_key>(kKeyReverse6 + i); }
inline constexpr int kKeysPerService = 4 + kMaxSubtypes;
inline constexpr int kRecordKeys = kHostKeys + kKeysPerService * kMaxServices;
constexpr record_key service_key(std::size_t index, service_record r) {
  return static_cast<record_key>(kHostKeys + index * kKeysPerService + static_cast<std::size_t>(r));
}
// The PTR of subtype number i of a service slot (RFC 6763, 7.1).
constexpr record_key subtype_key(std::size_t index, int i) {
  return static_cast<record_key>(service_key(index, service_record::subtype) + i);
}
// The service slot of a service record's key; -1 for the host's records.
constexpr int key_service(record_key key) { return key < kHostKeys ? -1 : (key - kHostKeys) / kKeysPerService; }
// The kind of a service record's key; subtype PTRs are subtype and above.
constexpr int key_record_number(record_key key) { return (key - kHostKeys) % kKeysPerService; }
constexpr service_record key_record(record_key key) {
  const int n = key_record_number(key);
  return n >= static_cast<int>(service_record::subtype) ? service_record::subtype : static_cast<service_record>(n);
}

// A set of record keys (or of answer indexes, which are as many), in fixed storage.
class record_key_set {
 public:
  bool test(std::size_t i) const { return (words_[i / 64] >> (i % 64) & 1u) != 0; }
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  // The first member at i or after, or kRecordKeys when there is none.
  std::size_t next(std::size_t i) const {
    for (std::size_t w = i / 64; w < kWords; ++w) {
      const std::uint64_t bits = w == i / 64 ? words_[w] & (~std::uint64_t{0} << (i % 64)) : words_[w];
      if (bits != 0) return w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    }
    return kRecordKeys;
  }

 private:
  static constexpr std::size_t kWords = (kRecordKeys + 63) / 64;
  std::uint64_t words_[kWords] = {};
};

// Appends the records of key: how many, when they fit whole (an address set
// is written whole or not at all), else 0 with the writer as it was (also for
// an address the host does not have, or a slot past services). The
// enumeration record of a slot points to that service's type.
int write_record(wire_writer& w, const host_identity& host, std::span<const service_entry> services, record_key key,
                 const record_ttls& ttls);

// The service types seen so far, compared as strcasecmp does: the
// enumeration names each type once, with the first service of that type.
class type_set {
 public:
  type_set();
  // True when the type of services[index] was not in the set yet; notes it.
  bool note(std::span<const service_entry> services, std::size_t index);
  // Whether the type of services[index] is in the set.
  bool has(std::span<const service_entry> services, std::size_t index) const;

 private:
  static constexpr int kSlots = 2 * kMaxServices;  // open addressing, never more than half full
  int find(std::span<const service_entry> services, std::size_t index) const;  // the slot, or its empty one
  std::uint8_t slot_[kSlots];  // service index + 1; 0 is empty
};

// ---- the record set --------------------------------------------------------------
// Announcements and goodbyes (RFC 6762, 8.3 and 10.1): host A/AAAA, then per
// service its enumeration PTR, PTR, SRV and TXT. A message that fits one
// Ethernet frame's payload needs no IP fragmentation, which multicast over
// Wi-Fi loses (RFC 6762, 17).
inline constexpr std::size_t kRecordMessageTarget = 1440;

// Cuts the set into messages that each hold whole services, within
// kRecordMessageTarget bytes where a service fits (one that alone is larger
// goes in a message of its own), the host's records at the head of the first.
// Reads only its arguments, which must outlive it.
class record_set_writer {
 public:
  record_set_writer(const host_identity& host, std::span<const service_entry> services, bool include_host_records,
                    bool one_enum_per_type, record_ttls ttls);
  // Writes the next message into pb; its length, or 0 when the set is done.
  std::uint64_t next(packet_buffer* pb);
  // Leaves out the services whose name is still being probed, and the
  // host's records when host_probing: an announcement claims only names
  // that are ours (RFC 6762, 8.3).
  void claimed_only(bool host_probing) {
    claimed_only_ = true;
    if (host_probing) host_pending_ = false;
  }
  // Writes only the services of the mask (by index); the enumeration PTR
  // of their type only when no other service holds that type already.
  void only(std::uint64_t services);

 private:
  const host_identity& host_;
  std::span<const service_entry> services_;
  record_ttls ttls_;
  bool host_pending_;
  bool one_enum_per_type_;
  bool claimed_only_ = false;
  bool masked_ = false;
  std::uint64_t mask_ = 0;
  std::size_t next_service_ = 0;
  type_set enumerated_;
};

// The records of one service alone (its PTR, SRV and TXT, and the enumeration
// PTR when enumerate is set) as one response; its length, or 0. A service
// always fits one message. Pure.
std::uint64_t build_service_packet(packet_buffer* pb, const host_identity& host, const service_entry& s, bool enumerate,
                                   record_ttls ttls);

// The names of a service in text: "%.63s.local" of its type, and the instance
// label with its dots and backslashes escaped, a dot, and the same.
void service_full_type(const service_entry& s, char (&out)[kNameText]);
void service_full_instance(const service_entry& s, char (&out)[kNameText]);

}  // namespace qmdns
