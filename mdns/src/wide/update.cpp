// SPDX-License-Identifier: MIT
#include "wide/update.h"

#include <cstring>
#include <string_view>

namespace qmdns {

namespace {

// Builds DNS UPDATE messages in a caller's buffer for a host, a service, the browse-domain pointer
// and the cleanup of a type, and reads the granted lease out of an answer. A builder works out its
// main names first and returns 0 if one does not fit, then fills an update_message. Sections lie
// in the buffer in the order of the calls, so prerequisites must be written before updates and
// finish comes last. Writer errors are not checked step by step; finish looks once and turns them
// into length 0. The opcode sits above the low 11 bits of the flags word, hence the shift.
constexpr std::uint16_t kFlagsUpdate = kOpUpdate << 11;

// A message under construction with its four section counts (zone,
// prerequisite, update, additional: RFC 2136 §2).
class update_message {
 public:
  // The zone section is a single entry of name, type and class, so its count is fixed at 1; the
  // other counts start at 0 and finish patches them. Only a reference to zone is kept, so it must
  // outlive this object.
  update_message(std::span<std::uint8_t> buf, std::uint16_t id, const wide_zone& zone) : w_(buf), zone_(zone) {
    wide_write_header(w_, {id, kFlagsUpdate, 1, 0, 0, 0});
    w_.name(zone.domain);
    w_.u16(kRrSoa);
    w_.u16(kClassIN);
  }

  // Prerequisite "name is not in use" (RFC 2136 §2.4.5).
  void require_unused(const wire_name& name) {
    w_.rr_head(name, kRrAny, kClassNone, 0);
    // rr_head stops after the TTL, so this zero is the RDATA length. Records with data get theirs
    // from rdata_begin and rdata_end.
    w_.u16(0);
    ++prereqs_;
  }
  // Prerequisite "RRset does not exist" (RFC 2136 §2.4.3).
  void require_no_rrset(const wire_name& name, std::uint16_t type) {
    w_.rr_head(name, type, kClassNone, 0);
    w_.u16(0);
    ++prereqs_;
  }
  // Prerequisite "RRset exists (value dependent)": one per record of the set.
  template <class Rdata>
  void require(const wire_name& owner, std::uint16_t type, Rdata rdata) {
    // The TTL must be 0 in a prerequisite. The server compares whole sets, so leaving out one
    // record of the set makes the check fail.
    record(owner, type, kClassIN, 0, rdata);
    ++prereqs_;
  }
  template <class Rdata>
  void add(const wire_name& owner, std::uint16_t type, Rdata rdata) {
    record(owner, type, kClassIN, zone_.ttl, rdata);
    ++updates_;
  }
  // Class NONE with RDATA removes only the record that matches it, which is what shared names
  // need: other hosts' PTRs at the same owner stay.
  template <class Rdata>
  void delete_one(const wire_name& owner, std::uint16_t type, Rdata rdata) {
    record(owner, type, kClassNone, 0, rdata);
    ++updates_;
  }
  // Deletes an RRset, or every RRset of the name with type ANY.
  void delete_rrset(const wire_name& owner, std::uint16_t type) {
    w_.rr_head(owner, type, kClassAny, 0);
    w_.u16(0);
    ++updates_;
  }

  // Closes the message: the update-lease option (RFC 9664) when asked, then the counts.
  std::size_t finish(bool with_lease) {
    std::uint16_t additional = 0;
    if (with_lease && zone_.lease > 0) {
      w_.u8(0);  // root owner
      w_.u16(kRrOpt);
      // An OPT record has no real class or TTL: these two fields carry the UDP payload size we
      // accept and the extended flags.
      w_.u16(kEdnsPayload);
      w_.u32(0);
      // The RDATA is one option of 8 bytes: code 2, length 4, then the lease. 7200 s goes out as
      // 00 02 00 04 00 00 1C 20.
      const std::size_t mark = w_.rdata_begin();
      w_.u16(kEdnsUpdateLease);
      w_.u16(4);
      w_.u32(zone_.lease);
      w_.rdata_end(mark);
      additional = 1;
    }
    // Offsets 6, 8 and 10 are the last three header counts. A service claim without subtypes ends
    // with 1 prerequisite, 4 updates and, with a lease, 1 additional record.
    w_.set_u16(6, prereqs_);
    w_.set_u16(8, updates_);
    w_.set_u16(10, additional);
    // A message without updates would change nothing, so it is reported as 0 just like one that
    // overflowed.
    return w_.ok() && updates_ > 0 ? w_.size() : 0;
  }

 private:
  template <class Rdata>
  void record(const wire_name& owner, std::uint16_t type, std::uint16_t rclass, std::uint32_t ttl, Rdata rdata) {
    w_.rr_head(owner, type, rclass, ttl);
    const std::size_t mark = w_.rdata_begin();
    rdata(w_);
    w_.rdata_end(mark);
  }

  wire_writer w_;
  const wide_zone& zone_;
  std::uint16_t prereqs_ = 0, updates_ = 0;
};

// The closure refers to target without copying it. That holds because record runs it before
// require, add or delete_one returns.
auto name_rdata(const wire_name& target) {
  return [&target](wire_writer& w) { w.name(target); };
}
auto addr_rdata(const std::uint8_t* addr, std::size_t n) {
  return [addr, n](wire_writer& w) { w.bytes({addr, n}); };
}
auto srv_rdata(std::uint16_t port, const wire_name& target) {
  return [port, &target](wire_writer& w) {
    w.u16(0);  // priority
    w.u16(0);  // weight
    w.u16(port);
    w.name(target);  // never compressed (RFC 2782)
  };
}
auto txt_rdata(const wide_service& s) {
  return [&s](wire_writer& w) {
    static constexpr std::uint8_t kEmpty[1] = {0};  // RFC 6763 §6.1: at least one string
    if (s.txt_len == 0)
      w.bytes(kEmpty);
    else
      w.bytes({s.txt, s.txt_len});
  };
}

bool has_address(const wide_host& h) { return h.has_addr4 || h.addr6_count > 0; }
// Clamped to the array, so loops over addr6 stay inside it: a count of 9 is read as 4, a negative
// one as 0.
int v6_count(const wide_host& h) { return h.addr6_count < 0 ? 0 : h.addr6_count > kWideMaxAddr6 ? kWideMaxAddr6 : h.addr6_count; }

// The set that proves a host name is ours: its A record, or its AAAA set.
void require_host_anchor(update_message& m, const wire_name& name, const wide_host& h) {
  // Only one family is checked, so for a host with IPv4 a changed AAAA set does not fail the
  // prerequisite.
  if (h.has_addr4) {
    m.require(name, kRrA, addr_rdata(h.addr4, 4));
    return;
  }
  for (int i = 0; i < v6_count(h); ++i) m.require(name, kRrAaaa, addr_rdata(h.addr6[i], 16));
}

// Must run before a string_view is made from the field, which would read past the array looking
// for a terminator.
bool bounded_text(const char* text, std::size_t cap) { return std::memchr(text, '\0', cap) != nullptr; }

int subtype_count(const wide_service& s) {
  return s.subtype_count < 0 ? 0 : s.subtype_count > kMaxSubtypes ? kMaxSubtypes : s.subtype_count;
}

// SUBTYPE._sub._type._proto.DOMAIN, the subtype one label.
bool subtype_name(const wire_name& type, const char* subtype, std::size_t cap, wire_name* out) {
  wire_name sub;
  // Built from the right: _http._tcp.DOMAIN becomes _sub._http._tcp.DOMAIN, then
  // _printer._sub._http._tcp.DOMAIN.
  return bounded_text(subtype, cap) && wide_name_prepend_text("_sub", type, &sub) &&
         wide_name_prepend(std::string_view(subtype), sub, out);
}

// Deletes (add false) or adds the subtype PTRs of s; false when a name does not fit.
bool subtype_records(update_message& m, const wire_name& type, const wire_name& instance, const wide_service& s,
                     bool add) {
  for (int i = 0; i < subtype_count(s); ++i) {
    wire_name owner;
    // Records already written stay in the buffer on failure, so a caller must drop the message;
    // the builder does so by returning 0.
    if (!subtype_name(type, s.subtypes[i], sizeof s.subtypes[i], &owner)) return false;
    if (add)
      m.add(owner, kRrPtr, name_rdata(instance));
    else
      m.delete_one(owner, kRrPtr, name_rdata(instance));
  }
  return true;
}

}  // namespace

bool enumeration_name(const wide_zone& zone, wire_name* out) {
  return wide_name_prepend_text("_services._dns-sd._udp", zone.domain, out);
}

bool wide_host_name_of(const wide_zone& zone, const wide_host& host, wire_name* out) {
  return bounded_text(host.label, sizeof host.label) && wide_name_prepend(std::string_view(host.label), zone.domain, out);
}

bool wide_service_names_of(const wide_zone& zone, const wide_service& s, wide_service_names* out) {
  // The type is split at its dots into labels, while the instance goes in as one label, dots
  // included. out->type must be ready first, as the instance is built on it.
  return bounded_text(s.type, sizeof s.type) && bounded_text(s.instance, sizeof s.instance) &&
         wide_name_prepend_text(s.type, zone.domain, &out->type) &&
         wide_name_prepend(std::string_view(s.instance), out->type, &out->instance);
}

std::size_t build_host_update(std::span<std::uint8_t> buf, std::uint16_t id, const wide_zone& zone,
                              const wide_host& host, const wide_host* previous, update_kind kind) {
  const wide_host& before = previous != nullptr ? *previous : host;
  wire_name name;
  // A release needs only the old addresses, the other kinds need new ones too. Without an old
  // address there is nothing to anchor the prerequisite on.
  if (!wide_host_name_of(zone, host, &name) || !has_address(kind == update_kind::release ? before : host) ||
      !has_address(before))
    return 0;
  update_message m(buf, id, zone);
  if (kind == update_kind::claim)
    m.require_unused(name);
  else
    require_host_anchor(m, name, before);
  if (kind != update_kind::claim) {
    // Both sets go before the adds, so an address the host has lost disappears and one it kept
    // comes back.
    m.delete_rrset(name, kRrA);
    m.delete_rrset(name, kRrAaaa);
  }
  if (kind == update_kind::release) return m.finish(false);
  if (host.has_addr4) m.add(name, kRrA, addr_rdata(host.addr4, 4));
  for (int i = 0; i < v6_count(host); ++i) m.add(name, kRrAaaa, addr_rdata(host.addr6[i], 16));
  return m.finish(true);
}

std::size_t build_service_update(std::span<std::uint8_t> buf, std::uint16_t id, const wide_zone& zone,
                                 const wide_host& host, const wide_service& service, const wide_service* previous,
                                 update_kind kind) {
  const wide_service& before = previous != nullptr ? *previous : service;
  wide_service_names names, old_names;
  wire_name target, enumeration;
  // A refresh may change port, TXT and subtypes but not the instance name: the prerequisite and
  // the deletes are written for one name only.
  if (!wide_service_names_of(zone, service, &names) || !wide_service_names_of(zone, before, &old_names) ||
      !wire_name_equal(names.instance, old_names.instance) || !wide_host_name_of(zone, host, &target) ||
      !enumeration_name(zone, &enumeration))
    return 0;
  update_message m(buf, id, zone);
  if (kind == update_kind::claim)
    m.require_unused(names.instance);
  else
    m.require(names.instance, kRrSrv, srv_rdata(before.port, target));
  if (kind == update_kind::release) {
    // The PTR set of the type is shared, so only our entry goes, while the instance name is
    // cleared whole. The enumeration PTR is left to build_type_cleanup, since other instances may
    // need it.
    m.delete_one(names.type, kRrPtr, name_rdata(names.instance));
    if (!subtype_records(m, names.type, names.instance, before, false)) return 0;
    m.delete_rrset(names.instance, kRrAny);
    return m.finish(false);
  }
  if (kind == update_kind::refresh) {
    // Without this delete, a change from port 80 to 8080 would leave two SRV records. The PTRs
    // added below need none, as adding an identical record makes no duplicate.
    m.delete_rrset(names.instance, kRrSrv);
    m.delete_rrset(names.instance, kRrTxt);
    // The updates apply in order (RFC 2136 §3.4.2): a subtype kept is deleted, then added again.
    if (!subtype_records(m, names.type, names.instance, before, false)) return 0;
  }
  m.add(enumeration, kRrPtr, name_rdata(names.type));
  m.add(names.type, kRrPtr, name_rdata(names.instance));
  if (!subtype_records(m, names.type, names.instance, service, true)) return 0;
  m.add(names.instance, kRrSrv, srv_rdata(service.port, target));
  m.add(names.instance, kRrTxt, txt_rdata(service));
  return m.finish(true);
}

std::size_t build_browse_domain_update(std::span<std::uint8_t> buf, std::uint16_t id, const wide_zone& zone,
                                       update_kind kind) {
  wire_name browse, enumeration;
  if (!wide_name_prepend_text("b._dns-sd._udp", zone.domain, &browse) || !enumeration_name(zone, &enumeration))
    return 0;
  update_message m(buf, id, zone);
  if (kind == update_kind::release) {
    m.require_unused(enumeration);
    m.delete_one(browse, kRrPtr, name_rdata(zone.domain));
    return m.finish(false);
  }
  if (kind == update_kind::claim) m.require_no_rrset(browse, kRrPtr);
  m.add(browse, kRrPtr, name_rdata(zone.domain));
  return m.finish(true);
}

std::size_t build_type_cleanup(std::span<std::uint8_t> buf, std::uint16_t id, const wide_zone& zone,
                               const char* type) {
  wire_name type_name, enumeration;
  if (type == nullptr || !wide_name_prepend_text(type, zone.domain, &type_name) || !enumeration_name(zone, &enumeration))
    return 0;
  update_message m(buf, id, zone);
  m.require_unused(type_name);
  m.delete_one(enumeration, kRrPtr, name_rdata(type_name));
  return m.finish(false);
}

std::uint16_t wide_txt_from_strings(const char* const* strings, std::uint8_t (&out)[kWideTxtMax]) {
  wire_writer w(out);
  for (; strings != nullptr && *strings != nullptr; ++strings) {
    const std::size_t n = std::strlen(*strings);
    // The length prefix is one byte. "a=1" becomes 3 followed by its three characters, 4 bytes in
    // all.
    if (n > 255) return 0;
    w.u8(static_cast<std::uint8_t>(n));
    w.bytes({reinterpret_cast<const std::uint8_t*>(*strings), n});
  }
  // An empty or null list also gives 0, which txt_rdata then sends as one empty string.
  return w.ok() ? static_cast<std::uint16_t>(w.size()) : 0;
}

std::uint32_t wide_granted_lease(std::span<const std::uint8_t> response) {
  std::uint32_t lease = 0;
  const bool read = wide_each_rr(response, [&](const wide_rr_head& rr, wire_section section) {
    if (rr.type != kRrOpt || section != wire_section::additional) return true;
    // The view ends where this record's RDATA ends, so no option can be read out of the bytes that
    // follow it.
    wire_reader opt(response.first(rr.rdata_at + rr.rdata_len), rr.rdata_at);
    while (opt.ok() && opt.remaining() >= 4) {
      // The declarators are evaluated left to right, so the code is read before the length.
      const std::uint16_t code = opt.u16(), len = opt.u16();
      wire_reader value(opt.bytes(len));
      // Both accepted lengths begin with the lease, so the first four bytes are enough. Other
      // options have been stepped over by bytes(len).
      if (code == kEdnsUpdateLease && (len == 4 || len == 8)) {
        lease = value.u32();
        return false;
      }
    }
    return true;
  });
  return read ? lease : 0;
}

}  // namespace qmdns
