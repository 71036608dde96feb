// The host's identity and the service entries in wire form, and the whole
// record set in one unsolicited response (RFC 6762 8.3, 10.1): host address
// records, then each service's DNS-SD records (RFC 6763 4.1, 9, 12).
#include "records.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

namespace qmdns {

namespace {

constexpr std::size_t kAncountOffset = 6;

// The texts the kept identity was made from.
struct identity_cache {
  char label[kLabelText];
  char addr4[kLabelText];
  char addr6[kLabelText];
  host_identity identity;
  bool made;
};
identity_cache g_identity = {};

static_assert(sizeof g_hostname == kLabelText && sizeof g_addr == kLabelText && sizeof g_addr6 == kLabelText);

// Copies text into the kept copy; true when it differed. Whole arrays are
// compared, which is cheaper than a string comparison; bytes after the
// terminator that differ only cost a needless remake.
bool take_if_changed(char (&kept)[kLabelText], const char (&text)[kLabelText]) {
  if (std::memcmp(kept, text, kLabelText) == 0) return false;
  std::memcpy(kept, text, kLabelText);
  return true;
}

// The service types already enumerated in one message, compared as strcasecmp
// does. A folded hash is compared first, so the text is looked at only when
// the hashes are equal.
class enumerated_types {
 public:
  // True when the type of s was not seen yet and has been noted now.
  bool note(const service_entry& s) {
    for (int i = 0; i < count_; ++i)
      if (seen_[i]->type_fold_hash == s.type_fold_hash && strcasecmp(seen_[i]->type, s.type) == 0) return false;
    if (count_ >= kMaxServices) return false;
    seen_[count_++] = &s;
    return true;
  }

 private:
  const service_entry* seen_[kMaxServices];
  int count_ = 0;
};

struct record_set {
  packet_buffer* pb;
  const host_identity& host;
  record_ttls ttls;
  int count = 0;

  void add(int written) { count += written; }
};

void add_host_records(record_set& set) {
  const host_identity& h = set.host;
  if (h.has_addr4) set.add(dns_add_a_record(set.pb, h.wire, h.addr4, set.ttls.a));
  if (h.has_addr6) set.add(dns_add_aaaa_record(set.pb, h.wire, h.addr6, set.ttls.aaaa));
}

void add_service_records(record_set& set, const service_entry& s, bool enumerate) {
  if (enumerate) set.add(dns_add_ptr_record(set.pb, enumeration_wire_name(), s.full_type, set.ttls.ptr));
  set.add(dns_add_ptr_record(set.pb, s.full_type, s.full_instance, set.ttls.ptr));
  set.add(dns_add_srv_record(set.pb, s.full_instance, s.port, set.host.wire, set.ttls.srv));
  set.add(dns_add_txt_record(set.pb, s.full_instance, s.txt_wire, s.txt_len, set.ttls.txt));
}

// Writes the answer count; the message's length, or 0 when it holds no record.
std::uint64_t finish_packet(const record_set& set) {
  dns_set_u16(set.pb, kAncountOffset, static_cast<std::uint16_t>(set.count));
  return set.count > 0 ? set.pb->cursor : 0;
}

}  // namespace

void make_host_identity(const char* label, const char* addr4, const char* addr6, host_identity* out) {
  if (label == nullptr) label = "";
  copy_text(out->label, label);
  // "%s.local", cut at 511 characters like the formatted text.
  const std::size_t n = copy_text(out->full, label);
  copy_text(out->full + n, sizeof out->full - n, ".local");
  dns_encode_name(out->full, &out->wire);
  out->has_addr4 = addr4 != nullptr && inet_pton(AF_INET, addr4, out->addr4.data()) == 1;
  if (!out->has_addr4) out->addr4 = {};
  out->has_addr6 = addr6 != nullptr && inet_pton(AF_INET6, addr6, out->addr6.data()) == 1;
  if (!out->has_addr6) out->addr6 = {};
}

const host_identity& host_identity_locked() REQUIRES(g_lock) {
  identity_cache& c = g_identity;
  // No short cut: every changed text is copied, or it would count as changed again next time.
  bool changed = take_if_changed(c.label, g_hostname);
  changed = take_if_changed(c.addr4, g_addr) || changed;
  changed = take_if_changed(c.addr6, g_addr6) || changed;
  if (changed || !c.made) {
    make_host_identity(c.label, c.addr4, c.addr6, &c.identity);
    c.made = true;
  }
  return c.identity;
}

void fill_service_entry(service_entry& s, const char* type, const char* name, std::int32_t port,
                        const char* txt_json, std::span<const std::uint8_t> txt_wire) {
  copy_text(s.type, type != nullptr ? type : "");
  copy_text(s.name, name != nullptr ? name : "");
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
  service_full_instance(s, text);
  dns_encode_name(text, &s.full_instance);
  s.type_fold_hash = type_fold_hash(s.type);
}

std::span<const service_entry> live_services_locked() REQUIRES(g_lock) {
  const int n = std::clamp(g_service_count, 0, kMaxServices);
  return {g_services, static_cast<std::size_t>(n)};
}

std::uint64_t build_record_packet(packet_buffer* pb, const host_identity& host, std::span<const service_entry> services,
                                  bool include_host_records, bool one_enum_per_type, record_ttls ttls) {
  dns_write_header(pb, 0, 0, kFlagsResponse);
  record_set set{pb, host, ttls};
  if (include_host_records) add_host_records(set);

  if (services.size() > static_cast<std::size_t>(kMaxServices)) services = services.first(kMaxServices);
  enumerated_types seen;
  for (const service_entry& s : services) add_service_records(set, s, !one_enum_per_type || seen.note(s));

  return finish_packet(set);
}

std::uint64_t build_service_packet(packet_buffer* pb, const host_identity& host, const service_entry& s, bool enumerate,
                                   record_ttls ttls) {
  dns_write_header(pb, 0, 0, kFlagsResponse);
  record_set set{pb, host, ttls};
  add_service_records(set, s, enumerate);
  return finish_packet(set);
}

}  // namespace qmdns
