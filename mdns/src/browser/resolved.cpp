// The resolved-services report, which joins the browse cache into one row per
// service instance (PTR, SRV, TXT and the host's addresses).
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "browser/resolved.h"
#include "wire/codec.h"
#include "wire/json.h"

namespace qmdns {

namespace {

// The cache rows that make one service instance; -1 where none was heard.
struct instance_rows {
  const char* name;  // the instance's full name, as the cache holds it
  int ptr = -1, srv = -1, txt = -1;
};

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

// Every instance heard, once, in the order of the cache.
int collect_instances_locked(const browse_cache& c, instance_rows (&out)[kMaxBrowse]) REQUIRES(g_lock) {
  int count = 0;
  for (int i = 0; i < c.count; ++i) {
    const browse_entry& e = c.entries[i];
    const char* name = instance_of(e);
    if (name == nullptr || name[0] == '\0') continue;
    int at = 0;
    while (at < count && !same(out[at].name, name)) ++at;
    if (at == count) out[count++] = instance_rows{name};
    int& slot = e.rrtype == kTypePtr ? out[at].ptr : e.rrtype == kTypeSrv ? out[at].srv : out[at].txt;
    // An instance has one SRV and one TXT; while a replaced one is still
    // cached beside its successor (RFC 6762, section 10.2 keeps members heard
    // within a second), the one heard last speaks for the instance.
    if (slot < 0 || (e.rrtype != kTypePtr && e.received_ms > c.entries[slot].received_ms)) slot = i;
  }
  return count;
}

// An instance's full name is <Instance>.<_service>.<_proto>.<domain>, and the
// instance label may itself hold dots (RFC 6763, section 4.3), while the
// domain may have any number of labels (section 11): the rightmost "_tcp" or
// "_udp" label marks the service type. False when the name has not that form.
struct instance_parts {
  char label[kNameText];
  char type[kNameText];
  char domain[kNameText];
};

bool is_proto_label(const char* at, const char* end) {
  return end - at == 4 && (strncasecmp(at, "_tcp", 4) == 0 || strncasecmp(at, "_udp", 4) == 0);
}

bool split_instance(const char* full, instance_parts* out) {
  const std::size_t len = std::strlen(full);
  std::size_t proto_dot = 0, domain_dot = len;
  bool found = false;
  for (std::size_t i = len; i > 0 && !found; --i) {
    if (full[i - 1] != '.') continue;
    if (is_proto_label(full + i, full + domain_dot) && domain_dot < len) {
      proto_dot = i - 1;
      found = true;
    } else {
      domain_dot = i - 1;
    }
  }
  if (!found) return false;
  std::size_t type_dot = proto_dot;
  while (type_dot > 0 && full[type_dot - 1] != '.') --type_dot;
  if (type_dot < 2 || full[type_dot] != '_') return false;
  --type_dot;
  const auto part = [full](char (&dst)[kNameText], std::size_t from, std::size_t to) {
    const std::size_t n = std::min(to - from, kNameText - 1);
    std::memcpy(dst, full + from, n);
    dst[n] = '\0';
  };
  part(out->label, 0, type_dot);
  part(out->type, type_dot + 1, domain_dot);
  part(out->domain, domain_dot + 1, len);
  return true;
}

// The TXT strings (joined with ";" in the cache) as one JSON object: "key"
// gives true, "key=value" the value (RFC 6763, section 6.4). A key that came
// already is passed over, since only the first counts (section 6.4), and so
// is an empty key.
void write_txt_object(json_out& out, const char* joined) {
  out.raw("{");
  char piece[kTxtBytes];
  const char* keys[kTxtBytes / 2];
  std::size_t key_lens[kTxtBytes / 2];
  int key_count = 0;
  for (const char* p = joined; *p != '\0';) {
    const char* end = std::strchr(p, ';');
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    const char* eq = static_cast<const char*>(std::memchr(p, '=', n));
    const std::size_t key_len = eq != nullptr ? static_cast<std::size_t>(eq - p) : n;
    bool seen = key_len == 0;
    for (int k = 0; k < key_count && !seen; ++k) seen = key_lens[k] == key_len && strncasecmp(keys[k], p, key_len) == 0;
    if (!seen) {
      if (key_count > 0) out.raw(",");
      keys[key_count] = p;
      key_lens[key_count++] = key_len;
      std::memcpy(piece, p, key_len);
      piece[key_len] = '\0';
      out.str(piece);
      if (eq == nullptr) {
        out.raw(":true");
      } else {
        const std::size_t value_len = n - key_len - 1;
        std::memcpy(piece, eq + 1, value_len);
        piece[value_len] = '\0';
        out.raw(":");
        out.str(piece);
      }
    }
    p = end != nullptr ? end + 1 : p + n;
  }
  out.raw("}");
}

// The addresses of a host name, IPv4 first, each once.
void write_addresses_locked(const browse_cache& c, json_out& out, const char* host) REQUIRES(g_lock) {
  out.raw("[");
  int written = 0;
  for (const std::uint16_t type : {kTypeA, kTypeAaaa}) {
    for (int i = 0; i < c.count; ++i) {
      const browse_entry& e = c.entries[i];
      if (e.rrtype != type || e.ip[0] == '\0' || host[0] == '\0' || !same(e.name, host)) continue;
      if (written++ > 0) out.raw(",");
      out.str(e.ip);
    }
  }
  out.raw("]");
}

// The time left of the rows an instance was joined from: the shortest, since
// the instance is whole only as long as every one of them lasts.
long long seconds_left(const browse_cache& c, const instance_rows& r, std::uint64_t now) REQUIRES(g_lock) {
  std::uint64_t until = UINT64_MAX;
  for (const int i : {r.ptr, r.srv, r.txt})
    if (i >= 0) until = std::min(until, c.entries[i].expires_ms);
  if (until == UINT64_MAX || until <= now) return 0;
  return static_cast<long long>((until - now + 999) / 1000);
}

bool write_instance_locked(const browse_cache& c, json_out& row, const instance_rows& r, const instance_parts& parts,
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
  write_txt_object(row, txt != nullptr ? txt->txt : "");
  row.raw(",\"addresses\":");
  write_addresses_locked(c, row, srv != nullptr ? srv->target : "");
  row.raw(",\"from\":");
  row.str(any.from);
  row.raw(",\"expires_in\":");
  row.num(seconds_left(c, r, now));
  row.raw("}");
  return row.ok();
}

}  // namespace

std::size_t resolved_write_locked(browse_cache& c, char* buf, std::size_t cap) REQUIRES(g_lock) {
  browse_prune_locked(c);
  instance_rows instances[kMaxBrowse];
  const int count = collect_instances_locked(c, instances);
  const std::uint64_t now = mono_ms();  // expiries run on the monotonic clock
  return write_whole_rows(buf, cap, count, [&](json_out& row, int i, bool separator) NO_THREAD_SAFETY_ANALYSIS {  // called under our g_lock
    instance_parts parts;
    return split_instance(instances[i].name, &parts) &&
           write_instance_locked(c, row, instances[i], parts, now, separator);
  });
}

}  // namespace qmdns
