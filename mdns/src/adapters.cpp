/*
 * Lists the host's network adapters with getifaddrs and picks from them the addresses to publish.
 * A single filter decides which IPv4 entries count; the JSON report and IPv4 detection both build
 * on the rows it fills, and each row takes its IPv6 address from the same list by interface name.
 * IPv6 detection walks the list by itself, over all interfaces. Finding the interface index behind
 * an IPv6 address goes another way: a netlink dump is searched chunk by chunk, with the result
 * carried in a small context struct.
 */
#include "adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "json.h"
#include "netlink.h"
#include "mdns.h"

namespace qmdns {

namespace {

// Tests the ten prefix bits of fe80::/10, so the second byte may be 0x80 to 0xbf: febf::1 passes,
// while fec0::1 does not (0xc0 & 0xc0 is 0xc0).
bool is_link_local6(const in6_addr& a) { return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80; }

// One comparison checks both flags: up must be set and loopback clear.
bool usable_flags(unsigned flags) { return (flags & (IFF_UP | IFF_LOOPBACK)) == IFF_UP; }

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Fills row from one IPv4 entry when it qualifies.
bool adapter_row(const ifaddrs* list, const ifaddrs* e, adapter_info* row) {
  // getifaddrs gives one entry per address, so an interface with two IPv4 addresses yields two
  // rows, and an entry may have no address at all. A rejected entry leaves row untouched.
  if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET || !usable_flags(e->ifa_flags)) return false;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, text, sizeof text) == nullptr)
    return false;
  if (starts_with(text, "127.") || starts_with(text, "169.254.")) return false;
  // Fields not set below, gateway among them, read as empty in the report.
  std::memset(row, 0, sizeof *row);
  copy_text(row->ip, text);
  copy_text(row->name, e->ifa_name != nullptr ? e->ifa_name : "");
  if (row->name[0] != '\0') companion_ipv6(list, row->name, row->ip6);
  row->up = 1;
  row->loopback = 0;
  return true;
}

// One adapter object, without separator; false when it does not fit in cap.
bool interface_object(const adapter_info& row, char* buf, std::size_t cap, std::size_t* len) {
  json_out out(buf, cap);
  out.raw("{\"ip\":");
  out.str(row.ip);
  out.raw(",\"ip6\":");
  out.str(row.ip6);
  out.raw(",\"name\":");
  out.str(row.name);
  out.raw(",\"gateway\":");
  out.str(row.gateway);
  out.raw(",\"up\":");
  out.num(row.up);
  out.raw(",\"loopback\":");
  out.num(row.loopback);
  out.raw("}");
  *len = out.size();
  return out.ok();
}

// The attribute of an RTM_NEWADDR message that holds the interface's own
// address, as getifaddrs reads it: IFA_LOCAL where present, else IFA_ADDRESS.
const in6_addr* local_address6(const nlmsghdr* h) {
  // The caller must have checked that the message is long enough to hold an ifaddrmsg.
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  const in6_addr* address = nullptr;
  int left = static_cast<int>(IFA_PAYLOAD(h));
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    // The size is checked before the cast, so a short attribute is never read as a 16-byte
    // address.
    if (RTA_PAYLOAD(a) != sizeof(in6_addr)) continue;
    // On a point-to-point link IFA_ADDRESS is the peer's address, so it is only remembered while
    // the search for IFA_LOCAL goes on; the order of the attributes does not matter.
    if (a->rta_type == IFA_LOCAL) return static_cast<const in6_addr*>(RTA_DATA(a));
    if (a->rta_type == IFA_ADDRESS) address = static_cast<const in6_addr*>(RTA_DATA(a));
  }
  return address;
}

// Looks through one datagram of an RTM_GETADDR dump for addr6; returns the
// index of its interface, or 0. done is set at the end of the dump.
int find_in_address_dump(const char* buf, std::size_t n, const char* addr6, bool* done) {
  std::size_t at = 0;
  while (at + sizeof(nlmsghdr) <= n) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
    // A length below the header size could stop the loop from advancing, and one beyond the
    // remaining bytes would lead reads past the buffer. n - at cannot wrap, because the loop
    // condition holds here.
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > n - at) break;
    if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
      *done = true;
      return 0;
    }
    if (h->nlmsg_type == RTM_NEWADDR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      const in6_addr* a = ifa->ifa_family == AF_INET6 ? local_address6(h) : nullptr;
      char text[INET6_ADDRSTRLEN];
      // The match is on text, so addr6 must be spelled as inet_ntop writes it: "fe80::1", not
      // "FE80::1".
      if (a != nullptr && inet_ntop(AF_INET6, a, text, sizeof text) != nullptr && std::strcmp(text, addr6) == 0)
        return static_cast<int>(ifa->ifa_index);
    }
    // Messages start on 4-byte boundaries: a length of 73 moves at by 76.
    at += NLMSG_ALIGN(h->nlmsg_len);
  }
  return 0;
}

// Carries the wanted address into the dump callback and the result out; index 0 means not found,
// as interface indexes start at 1.
struct scope_search {
  const char* addr6;
  int index;
};

// Stops the dump once the address is found.
bool scope_chunk(const void* bytes, std::size_t n, void* context, bool* done) {
  auto* search = static_cast<scope_search*>(context);
  search->index = find_in_address_dump(static_cast<const char*>(bytes), n, search->addr6, done);
  return search->index == 0;
}

}  // namespace

// Flags are not looked at: the row's IPv4 entry has passed that test already.
void companion_ipv6(const ifaddrs* list, const char* name, char (&out)[kLabelText]) {
  out[0] = '\0';
  char fallback[kLabelText] = "";
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET6) continue;
    if (e->ifa_name == nullptr || std::strcmp(e->ifa_name, name) != 0) continue;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr;
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr || std::strcmp(text, "::1") == 0) continue;
    // The first address that is not link-local wins at once, while the first link-local one is
    // only kept in reserve: fe80::1 followed by 2001:db8::5 gives 2001:db8::5.
    if (!is_link_local6(a)) {
      copy_text(out, text);
      return;
    }
    if (fallback[0] == '\0') copy_text(fallback, text);
  }
  copy_text(out, fallback);
}

// A failed getifaddrs gives 0, the same as a host without usable adapters. The rows hold copies of
// the texts, so they outlive the freed list.
int enumerate_adapters(adapter_info (&rows)[kMaxAdapters]) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int count = 0;
  for (const ifaddrs* e = list; e != nullptr && count < kMaxAdapters; e = e->ifa_next)
    if (adapter_row(list, e, &rows[count])) ++count;
  freeifaddrs(list);
  return count;
}

// Returns 1 with out filled, or 0 with out left as it was.
int pick_best_adapter(adapter_info* out) {
  adapter_info rows[kMaxAdapters];
  int count = enumerate_adapters(rows);
  if (count == 0) return 0;
  for (int i = 0; i < count; ++i) {
    if (rows[i].gateway[0] != '\0') {
      *out = rows[i];
      return 1;
    }
  }
  *out = rows[0];
  return 1;
}

// Calls the _locked helpers, so the caller must already hold the lock. Without an adapter it still
// sets an address, and the stored text serves as a warning.
void auto_detect_ipv4() {
  adapter_info row;
  if (pick_best_adapter(&row) != 0) {
    set_addr_locked(row.ip);
    return;
  }
  store_error_locked("No non-loopback IPv4 adapter found; announcing on 127.0.0.1");
  set_addr_locked("127.0.0.1");
}

// Unlike companion_ipv6 this takes entries of any interface, so it has to check the flags itself.
// out ends up empty when nothing qualifies.
void auto_detect_ipv6(char (&out)[kLabelText]) {
  out[0] = '\0';
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  char fallback[kLabelText] = "";
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET6 || !usable_flags(e->ifa_flags)) continue;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr;
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr || std::strcmp(text, "::1") == 0) continue;
    if (!is_link_local6(a)) {
      copy_text(out, text);
      freeifaddrs(list);
      return;
    }
    if (fallback[0] == '\0') copy_text(fallback, text);
  }
  freeifaddrs(list);
  copy_text(out, fallback);
}

// Runs for every IPv6 multicast send, so it asks the kernel directly over
// rtnetlink for the IPv6 addresses only, into a fixed buffer: getifaddrs
// would list every link and family and allocate on each call.
int ipv6_scope_for(const char* addr6) {
  if (addr6 == nullptr || addr6[0] == '\0') return 0;
  scope_search search{addr6, 0};
  netlink_address_dump(AF_INET6, scope_chunk, &search);
  return search.index;
}

// Needs at least 3 bytes, for "[]" and the terminator; with less it writes an empty text, or
// nothing when cap is 0.
std::size_t write_interfaces_json(const adapter_info* rows, int count, char* buf, std::size_t cap) {
  if (cap < 3) {
    if (cap > 0) buf[0] = '\0';
    return 0;
  }
  json_out doc(buf, cap);
  doc.raw("[");
  int appended = 0;
  for (int i = 0; i < count; ++i) {
    // Each object is built apart first, so that it enters the array whole or not at all.
    char object[1024];
    std::size_t len = 0;
    if (!interface_object(rows[i], object, sizeof object, &len) || len == 0) continue;
    // With cap 200, a first object of 100 bytes fits (1 + 0 + 100 + 2 is 103, within 199); a
    // second one does not (101 + 1 + 100 + 2 is 204). The loop goes on, as a shorter later row may
    // still fit.
    std::size_t sep = appended > 0 ? 1 : 0;
    // Room must stay for the closing bracket and the terminator.
    if (doc.size() + sep + len + 2 > cap - 1) continue;
    if (sep != 0) doc.raw(",");
    doc.raw(object, len);
    ++appended;
  }
  doc.raw("]");
  return doc.size();
}

}  // namespace qmdns

extern "C" const char* mdns_interfaces(void) {
  using namespace qmdns;
  lock_frame();
  // Held while the shared report buffer is filled, so that two callers cannot write it at once.
  lock_hold hold;
  adapter_info rows[kMaxAdapters];
  int count = enumerate_adapters(rows);
  write_interfaces_json(rows, count, g_ifaces_buffer, sizeof g_ifaces_buffer);
  return g_ifaces_buffer;
}
