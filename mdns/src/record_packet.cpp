// The whole record set in one unsolicited response (RFC 6762 8.3, 10.1): host
// address records, then each service's DNS-SD records (RFC 6763 4.1, 9, 12).
#include <strings.h>

#include "codec.h"

namespace qmdns {

namespace {

constexpr std::size_t kAncountOffset = 6;

// The service types already enumerated in one message, compared as strcasecmp
// does. A folded hash is compared first, so the text is looked at only when
// the hashes are equal.
class enumerated_types {
 public:
  // True when the type of service index was not seen yet and has been noted now.
  bool note(int index, std::uint32_t hash) {
    const char* type = g_services[index].type;
    for (int i = 0; i < count_; ++i)
      if (hashes_[i] == hash && strcasecmp(g_services[services_[i]].type, type) == 0) return false;
    if (count_ >= kMaxServices) return false;
    hashes_[count_] = hash;
    services_[count_++] = index;
    return true;
  }

 private:
  std::uint32_t hashes_[kMaxServices];
  int services_[kMaxServices];
  int count_ = 0;
};

struct record_set {
  packet_buffer* pb;
  const wire_name& host;
  record_ttls ttls;
  int count = 0;

  void add(int written) { count += written; }
};

void add_host_records(record_set& set) {
  set.add(dns_add_a_record(set.pb, set.host, set.ttls.a));
  if (g_addr6[0] != '\0') set.add(dns_add_aaaa_record(set.pb, set.host, g_addr6, set.ttls.aaaa));
}

void add_service_records(record_set& set, const service_entry& s, const service_names& n, bool enumerate) {
  if (enumerate) set.add(dns_add_ptr_record(set.pb, enumeration_wire_name(), n.full_type, set.ttls.ptr));
  set.add(dns_add_ptr_record(set.pb, n.full_type, n.full_instance, set.ttls.ptr));
  set.add(dns_add_srv_record(set.pb, n.full_instance, s.port, set.host, set.ttls.srv));
  set.add(dns_add_txt_record(set.pb, n.full_instance, s.txt_wire, s.txt_len, set.ttls.txt));
}

}  // namespace

std::uint64_t build_record_packet(packet_buffer* pb, const char* host_label, int service_count,
                                  bool include_host_records, bool one_enum_per_type, record_ttls ttls) {
  dns_write_header(pb, 0, 0, kFlagsResponse);
  record_set set{pb, host_names_locked(host_label).wire, ttls};
  if (include_host_records) add_host_records(set);

  if (service_count > kMaxServices) service_count = kMaxServices;
  enumerated_types seen;
  for (int i = 0; i < service_count; ++i) {
    const service_names& n = service_names_locked(i);
    add_service_records(set, g_services[i], n, !one_enum_per_type || seen.note(i, n.type_fold_hash));
  }

  dns_set_u16(pb, kAncountOffset, static_cast<std::uint16_t>(set.count));
  return set.count > 0 ? pb->cursor : 0;
}

}  // namespace qmdns
