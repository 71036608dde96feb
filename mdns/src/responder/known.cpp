// SPDX-License-Identifier: MIT
// Comparing one of our records, written once uncompressed, with the records
// another host listed, whose names may be compressed and in any letter case.
#include "responder/known.h"

#include <cstring>

#include "wire/codec.h"

namespace qmdns {

namespace {

bool comparable_type(std::uint16_t t) {
  return t == kTypeA || t == kTypeAaaa || t == kTypePtr || t == kTypeSrv || t == kTypeTxt;
}

// One record of ours as written: owner labels, type, TTL and RDATA.
struct our_record {
  const std::uint8_t* owner;
  std::size_t owner_len;
  std::uint16_t type;
  std::uint32_t ttl;
  const std::uint8_t* rdata;
  std::uint16_t rdlength;
};

// Reads the record at c; false when it cannot be read (never for ours).
bool read_ours(wire_cursor& c, const std::uint8_t* msg, our_record* out) {
  const std::size_t at = c.pos();
  c.skip_name();
  out->owner = msg + at;
  out->owner_len = c.pos() - at;
  out->type = c.u16();
  c.u16();
  out->ttl = c.u32();
  out->rdlength = c.u16();
  out->rdata = c.bytes(out->rdlength);
  return c.ok();
}

// RDATA the same: names (a PTR's, an SRV's target) label by label, the rest byte by byte.
bool same_rdata(const message_view& v, const record_view& rv, const our_record& ours) {
  std::size_t fixed = 0;
  if (ours.type == kTypeSrv)
    fixed = kSrvFixed;
  else if (ours.type != kTypePtr)
    return rv.rdlength == ours.rdlength && std::memcmp(v.msg + rv.rdata, ours.rdata, ours.rdlength) == 0;
  if (rv.rdlength < fixed || ours.rdlength < fixed || std::memcmp(v.msg + rv.rdata, ours.rdata, fixed) != 0)
    return false;
  wire_cursor c(v.msg, rv.rdata + static_cast<std::size_t>(rv.rdlength), rv.rdata + fixed);
  return c.same_labels(ours.rdata + fixed, ours.rdlength - fixed);
}

bool record_listed(const listed_records& l, const our_record& ours, listed_ttl need) {
  const std::uint32_t hash = wire_fold_hash(ours.owner, ours.owner_len);
  const message_view& v = *l.view;
  for (int i = 0; i < l.count; ++i) {
    if (l.hash[i] != hash) continue;
    const record_view& rv = v.records[l.index[i]];
    if (rv.type != ours.type) continue;
    const std::uint64_t have = rv.ttl, want = ours.ttl;
    if (need == listed_ttl::half ? have * 2 < want : have < want) continue;
    wire_cursor owner(v.msg, v.len, rv.owner);
    if (!owner.same_labels(ours.owner, ours.owner_len)) continue;
    if (same_rdata(v, rv, ours)) return true;
  }
  return false;
}

}  // namespace

void list_records(const message_view& view, bool every_section, listed_records* out) {
  out->view = &view;
  out->count = 0;
  const std::uint16_t n = every_section ? view.record_count : view.answer_count();
  for (std::uint16_t i = 0; i < n; ++i) {
    const record_view& rv = view.records[i];
    if (rv.rclass != kClassIn || !comparable_type(rv.type) || rv.ttl == 0) continue;
    std::uint8_t labels[kWireName];
    std::size_t len = 0;
    if (!view_labels_lower(view, rv.owner, labels, sizeof labels, &len)) continue;
    out->hash[out->count] = lower_name_hash(labels, len);
    out->index[out->count++] = i;
  }
}

bool key_listed(const listed_records& l, const host_identity& host, std::span<const service_entry> services,
                record_key key, const record_ttls& ttls, listed_ttl need) {
  if (l.count == 0) return false;
  std::uint8_t scratch[kMaxMessage];
  wire_writer w(scratch);
  const int written = write_record(w, host, services, key, ttls);
  if (written == 0) return false;
  wire_cursor c(scratch, w.size());
  for (int i = 0; i < written; ++i) {
    our_record ours;
    if (!read_ours(c, scratch, &ours) || !record_listed(l, ours, need)) return false;
  }
  return true;
}

}  // namespace qmdns
