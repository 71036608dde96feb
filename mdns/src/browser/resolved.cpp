// SPDX-License-Identifier: MIT
// The resolved-services report, which joins the browse cache into one row per
// service instance (PTR, SRV, TXT and the host's addresses).
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "browser/resolved.h"
#include "wire/codec.h"
#include "wire/json.h"
#include "wire/txt.h"

namespace qmdns {

namespace {

bool same(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// "_services._dns-sd._udp.local" on the link, the same under any domain browsed through a server.
bool is_enumeration(const browse_entry& e) { return strncasecmp(e.name, kEnumName, 23) == 0; }

// The instance name a row speaks of: the target of a PTR record of a
// service type, the owner of an SRV or TXT record.
const char* instance_of(const browse_entry& e) {
  if (e.rrtype == kTypePtr) return is_enumeration(e) ? nullptr : e.target;
  if (e.rrtype == kTypeSrv || e.rrtype == kTypeTxt) return e.name;
  return nullptr;
}

std::uint64_t join_hash(const char* name, std::uint32_t ifindex) {
  return browse_set_hash(name, 0) ^ (std::uint64_t{ifindex} * 0x9E3779B97F4A7C15ull);
}

// Every instance heard, once, in the order of the cache, into the storage's
// join slots (one per entry at most), found again through a hash of name
// and link (open addressing: the table holds twice the slots there can be).
int collect_instances_locked(const browse_cache& c) REQUIRES(g_lock) {
  join_slot* out = c.store.joins;
  std::int32_t* table = c.store.join_buckets;
  const std::uint32_t mask = c.store.bucket_mask;
  if (out == nullptr) return 0;
  std::memset(table, 0, (std::size_t{mask} + 1) * sizeof(std::int32_t));
  int count = 0;
  for (int i = 0; i < c.count; ++i) {
    const browse_entry& e = c.entries[i];
    const char* name = instance_of(e);
    if (name == nullptr || name[0] == '\0') continue;
    std::uint32_t at = static_cast<std::uint32_t>(join_hash(name, e.ifindex)) & mask;
    while (table[at] != 0 && !(out[table[at] - 1].ifindex == e.ifindex && same(out[table[at] - 1].name, name)))
      at = (at + 1) & mask;
    if (table[at] == 0) {
      out[count] = join_slot{name, e.ifindex, -1, -1, -1};
      table[at] = ++count;
    }
    join_slot& r = out[table[at] - 1];
    std::int32_t& slot = e.rrtype == kTypePtr ? r.ptr : e.rrtype == kTypeSrv ? r.srv : r.txt;
    // An instance has one SRV and one TXT; while a replaced one is still
    // cached beside its successor (RFC 6762, section 10.2 keeps members heard
    // within a second), the one heard last speaks for the instance.
    if (slot < 0 || (e.rrtype != kTypePtr && e.received_ms > c.entries[slot].received_ms)) slot = i;
  }
  return count;
}

// An instance's full name is <Instance>.<_service>.<_proto>.<domain>, and the
// instance label may itself hold dots (RFC 6763, section 4.3; escaped in the
// cache's text), while the domain may have any number of labels (section 11):
// the rightmost "_tcp" or "_udp" label with a domain after it marks the
// service type. False when the name has not that form.
struct instance_parts {
  char label[kNameText];   // unescaped
  char type[kNameText];
  char domain[kNameText];  // escaped, as the name is
};

bool is_proto_label(const char* at, const char* end) {
  return end - at == 4 && (strncasecmp(at, "_tcp", 4) == 0 || strncasecmp(at, "_udp", 4) == 0);
}

void copy_part(char (&dst)[kNameText], const char* from, const char* to) {
  const std::size_t n = std::min(static_cast<std::size_t>(to - from), kNameText - 1);
  std::memcpy(dst, from, n);
  dst[n] = '\0';
}

// The text with each escape replaced by the character it stands for.
void unescape_part(char (&dst)[kNameText], const char* from, const char* to) {
  std::size_t n = 0;
  for (const char* p = from; p < to && n < kNameText - 1; ++p) {
    if (*p == '\\' && p + 1 < to) ++p;
    dst[n++] = *p;
  }
  dst[n] = '\0';
}

bool split_instance(const char* full, instance_parts* out) {
  const std::size_t len = std::strlen(full);
  // The dots that end labels: those not escaped.
  std::size_t dots[kNameText];
  std::size_t count = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (full[i] == '\\')
      ++i;
    else if (full[i] == '.')
      dots[count++] = i;
  }
  // Label j runs from just past dots[j - 1] to dots[j]; the protocol label p
  // needs a domain after it and the service and instance labels before it.
  for (std::size_t p = count; p-- > 2;) {
    const char* proto = full + dots[p - 1] + 1;
    const char* service = full + dots[p - 2] + 1;
    if (!is_proto_label(proto, full + dots[p]) || *service != '_' || dots[p - 2] == 0) continue;
    unescape_part(out->label, full, full + dots[p - 2]);
    copy_part(out->type, service, full + dots[p]);
    copy_part(out->domain, full + dots[p] + 1, full + len);
    return true;
  }
  return false;
}

// The addresses of a host name heard on one link, IPv4 first, each once.
void write_addresses_locked(const browse_cache& c, json_out& out, const char* host, std::uint32_t ifindex)
    REQUIRES(g_lock) {
  out.raw("[");
  int written = 0;
  if (host[0] != '\0')
    for (const std::uint16_t type : {kTypeA, kTypeAaaa}) {
      // The set is walked newest first: its members are listed in the order they came.
      int found[kMaxListedAddresses];
      int n = 0;
      browse_each_in_set(c, host, type, [&](int i) REQUIRES(g_lock) {
        const browse_entry& e = c.entries[i];
        if (e.ifindex == ifindex && e.ip[0] != '\0' && n < kMaxListedAddresses) found[n++] = i;
        return true;
      });
      std::sort(found, found + n);
      for (int k = 0; k < n; ++k) {
        if (written++ > 0) out.raw(",");
        out.str(c.entries[found[k]].ip);
      }
    }
  out.raw("]");
}

// The time left of the rows an instance was joined from: the shortest, since
// the instance is whole only as long as every one of them lasts.
long long seconds_left(const browse_cache& c, const join_slot& r, std::uint64_t now) REQUIRES(g_lock) {
  std::uint64_t until = UINT64_MAX;
  for (const int i : {r.ptr, r.srv, r.txt})
    if (i >= 0) until = std::min(until, c.entries[i].expires_ms);
  if (until == UINT64_MAX || until <= now) return 0;
  return static_cast<long long>((until - now + 999) / 1000);
}

bool write_instance_locked(const browse_cache& c, json_out& row, const join_slot& r, const instance_parts& parts,
                           std::uint64_t now, bool separator) REQUIRES(g_lock) {
  const browse_entry* srv = r.srv >= 0 ? &c.entries[r.srv] : nullptr;
  const browse_entry* txt = r.txt >= 0 ? &c.entries[r.txt] : nullptr;
  const browse_entry& any = c.entries[r.srv >= 0 ? r.srv : r.ptr >= 0 ? r.ptr : r.txt];
  if (separator) row.raw(",");
  row.raw("{\"instance\":");
  row.str(parts.label);
  row.raw(",\"type\":");
  row.str(parts.type);
  row.raw(",\"domain\":");
  row.str(parts.domain);
  row.raw(",\"name\":");
  row.str(r.name);
  row.raw(",\"host\":");
  row.str(srv != nullptr ? srv->target : "");
  row.raw(",\"port\":");
  row.num(srv != nullptr ? srv->port : 0);
  row.raw(",\"txt\":");
  txt_write_object(row, txt != nullptr ? txt->txt : nullptr, txt != nullptr ? txt->txt_len : 0);
  row.raw(",\"txt_strings\":");
  txt_write_strings(row, txt != nullptr ? txt->txt : nullptr, txt != nullptr ? txt->txt_len : 0);
  row.raw(",\"addresses\":");
  write_addresses_locked(c, row, srv != nullptr ? srv->target : "", r.ifindex);
  row.raw(",\"from\":");
  row.str(any.from);
  row.raw(",\"expires_in\":");
  row.num(seconds_left(c, r, now));
  row.raw(",\"interface\":");
  row.str(any.ifname);
  row.raw(",\"family\":");
  row.unum(any.family);
  row.raw("}");
  return row.ok();
}

}  // namespace

resolved_rows resolved_fill_locked(browse_cache& c, char* buf, std::size_t cap) REQUIRES(g_lock) {
  browse_prune_locked(c);
  const int count = collect_instances_locked(c);
  const join_slot* instances = c.store.joins;
  const std::uint64_t now = mono_ms();  // expiries run on the monotonic clock
  resolved_rows rows{0, 0, 0};
  // Instances whose name has no service type form no row.
  for (int i = 0; i < count; ++i) {
    instance_parts parts;
    if (split_instance(instances[i].name, &parts)) ++rows.total;
  }
  rows.length = write_whole_rows(
      buf, cap, count,
      [&](json_out& row, int i, bool separator) NO_THREAD_SAFETY_ANALYSIS {  // called under our g_lock
        instance_parts parts;
        return split_instance(instances[i].name, &parts) &&
               write_instance_locked(c, row, instances[i], parts, now, separator);
      },
      &rows.held);
  return rows;
}

std::size_t resolved_write_locked(browse_cache& c, char* buf, std::size_t cap) REQUIRES(g_lock) {
  return resolved_fill_locked(c, buf, cap).length;
}

}  // namespace qmdns
