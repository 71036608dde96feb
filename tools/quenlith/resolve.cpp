// SPDX-License-Identifier: MIT
// quenlith resolve: ask the link for host names, service instances and the
// host names of addresses, and print what answers within the time given.
#include <arpa/inet.h>

#include <cstdio>

#include "commands.h"
#include "library_events.h"
#include "mdns.h"
#include "services_view.h"
#include "support.h"

namespace quenlith {

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// A question that gets no answer is asked again after one second, then after
// twice as long each time (RFC 6762 section 5.2).
constexpr milliseconds kFirstRepeat(1000);

constexpr std::size_t kLabelMax = 63;  // RFC 1035 section 2.3.4
constexpr std::size_t kNameMax = 255;  // in wire form, RFC 1035 section 3.1

struct target {
  enum kind_t { host_name, instance, address } kind = host_name;
  std::string given;
  std::string name;  // the full name asked for: with ".local", or an address's reverse name
  bool done = false;
  std::string host;  // an instance's SRV target, once heard
};

// The address without an IPv6 zone ("fe80::1%eth0" is fe80::1 on eth0).
std::string without_zone(const std::string& text) { return text.substr(0, text.find('%')); }

// The name under which an address's host name is published (RFC 1035
// section 3.5, RFC 3596 section 2.5): the bytes reversed, in-addr.arpa for
// IPv4, one label per hex nibble under ip6.arpa for IPv6. "" for no address.
std::string reverse_name(const std::string& text) {
  const std::string bare = without_zone(text);
  unsigned char bytes[16];
  std::string name;
  char label[8];
  if (inet_pton(AF_INET, bare.c_str(), bytes) == 1) {
    for (int i = 3; i >= 0; --i) {
      std::snprintf(label, sizeof label, "%u.", bytes[i]);
      name += label;
    }
    return name + "in-addr.arpa";
  }
  if (inet_pton(AF_INET6, bare.c_str(), bytes) == 1) {
    for (int i = 15; i >= 0; --i) {
      std::snprintf(label, sizeof label, "%x.%x.", bytes[i] & 0x0f, bytes[i] >> 4);
      name += label;
    }
    return name + "ip6.arpa";
  }
  return "";
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && fold(text.substr(text.size() - tail.size())) == tail;
}

// "Office Printer._ipp._tcp" names an instance: its last labels are a
// service type (RFC 6763 section 4.1); anything else is a host name.
target target_of(const std::string& given) {
  target t;
  t.given = given;
  if (std::string reverse = reverse_name(given); !reverse.empty()) {
    t.kind = target::address;
    t.name = reverse;
    return t;
  }
  // A dot or backslash inside a label is written "\." or "\\" (RFC 6763
  // section 4.3): "Living Room\.2._http._tcp" is an instance of one label.
  std::string name = canonical_name(given);
  if (!ends_with(name, ".local")) name += ".local";
  t.name = name;
  std::string bare = name.substr(0, name.size() - 6);
  for (const char* proto : {"._tcp", "._udp"}) {
    if (!ends_with(bare, proto)) continue;
    std::size_t service = bare.rfind("._", bare.size() - 6);
    if (service != std::string::npos && service > 0) t.kind = target::instance;
  }
  return t;
}

// The name as it would be asked: labels of 1 to 63 bytes, 255 in all.
bool askable(const std::string& name) {
  std::size_t wire = 1;
  for (const auto& label : split_labels(name)) {
    if (label.empty() || label.size() > kLabelMax) return false;
    wire += 1 + label.size();
  }
  return wire <= kNameMax;
}

bool is_ipv6(const std::string& address) { return address.find(':') != std::string::npos; }

class resolver {
 public:
  explicit resolver(const resolve_options& options) : options_(options) {
    for (const auto& n : options.names) targets_.push_back(target_of(n));
  }

  // Asks every open question; false (the library's message printed) when it refuses one.
  bool ask_all() {
    for (auto& t : targets_) {
      if (t.done) continue;
      if (t.kind == target::address) {
        if (!ask(t.name, kTypePtr)) return false;
      } else if (t.kind == target::instance) {
        if (!ask(t.name, kTypeSrv) || !ask(t.name, kTypeTxt)) return false;
        if (!t.host.empty() && !ask_addresses(t.host)) return false;
      } else if (!ask_addresses(t.name)) {
        return false;
      }
    }
    return true;
  }

  // Prints the targets answered since the last look; true when all are.
  bool look() {
    std::string why;
    auto rows = parse_rows(mdns_browse_results(), &why).value_or(std::vector<cache_row>{});
    auto services = resolved_services();
    bool all = true;
    for (auto& t : targets_) {
      if (t.done) continue;
      if (t.kind == target::address)
        look_address(t, rows);
      else if (t.kind == target::instance)
        look_instance(t, rows, services);
      else
        look_host(t, rows);
      all = all && t.done;
    }
    return all;
  }

  int finish(milliseconds waited) const {
    int unresolved = 0;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g s", static_cast<double>(waited.count()) / 1000);
    for (const auto& t : targets_) {
      if (t.done) continue;
      ++unresolved;
      complain("resolve: " + t.given + ": no answer within " + seconds);
    }
    return unresolved == 0 ? 0 : kExitLibrary;
  }

 private:
  bool ask(const std::string& name, int rrtype) {
    if (mdns_query(name.c_str(), rrtype) == 0) return true;
    library_failure();
    return false;
  }
  bool ask_addresses(const std::string& host) {
    bool both = options_.ipv4 == options_.ipv6;
    return ((!both && !options_.ipv4) || ask(host, kTypeA)) && ((!both && !options_.ipv6) || ask(host, kTypeAaaa));
  }
  std::vector<std::string> wanted(const std::vector<std::string>& addresses) const {
    bool both = options_.ipv4 == options_.ipv6;
    std::vector<std::string> out;
    for (const auto& a : addresses)
      if (both || is_ipv6(a) == options_.ipv6) out.push_back(a);
    return out;
  }

  void look_host(target& t, const std::vector<cache_row>& rows) {
    std::vector<std::string> addresses;
    for (int type : {kTypeA, kTypeAaaa})
      for (const auto& r : rows)
        if (r.rrtype == type && !r.ip.empty() && fold(r.name) == fold(t.name)) addresses.push_back(r.ip);
    addresses = wanted(addresses);
    if (addresses.empty()) return;
    for (const auto& a : addresses) std::printf("%s\t%s\n", printable(t.name).c_str(), a.c_str());
    std::fflush(stdout);
    t.done = true;
  }

  // Printed as avahi-resolve -a prints it: the address, a tab, the host name.
  void look_address(target& t, const std::vector<cache_row>& rows) {
    std::string out;
    for (const auto& r : rows)
      if (r.rrtype == kTypePtr && !r.target.empty() && fold(r.name) == t.name)
        out += t.given + "\t" + printable(r.target) + "\n";
    if (out.empty()) return;
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    t.done = true;
  }

  void look_instance(target& t, const std::vector<cache_row>& rows, const std::vector<resolved_service>& services) {
    const resolved_service* s = find_instance(services, t.name);
    if (s == nullptr || s->port == 0) return;
    if (t.host.empty() && !s->host.empty()) {
      // The answer to the SRV question usually brings the addresses along;
      // when it did not, they are asked for now.
      t.host = s->host;
      if (wanted(s->addresses).empty()) ask_addresses(t.host);
    }
    bool txt_heard = false;
    for (const auto& r : rows) txt_heard = txt_heard || (r.rrtype == kTypeTxt && fold(r.name) == fold(t.name));
    auto addresses = wanted(s->addresses);
    if (!txt_heard || addresses.empty()) return;
    std::string out = printable(s->name) + "\n  host     " + printable(s->host) + "\n  port     " +
                      std::to_string(s->port) + "\n";
    for (const auto& a : addresses) out += "  address  " + a + "\n";
    // Each string whole, a backslash and the control characters as \DDD.
    for (const auto& entry : s->txt) out += "  txt      " + escape_decimal(entry, "\\") + "\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    t.done = true;
  }

  const resolve_options& options_;
  std::vector<target> targets_;
};

}  // namespace

std::string resolve_name_problem(const std::string& name, bool address_only) {
  const target t = target_of(name);
  if (address_only && t.kind != target::address) return "'" + name + "' is not an IPv4 or IPv6 address";
  if (t.kind != target::address && !askable(t.name))
    return "'" + name + "' is not a host name or a service instance: labels of 1 to 63 bytes, 255 in all";
  return "";
}

int run_resolve(const resolve_options& options) {
  hold_stop_signals();
  int events_fd = mdns_event_fd();
  if (events_fd < 0) return library_failure();
  if (mdns_browse_start() < 0) return library_failure();

  resolver r(options);
  auto start = steady::now();
  auto end = start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(options.timeout));
  auto repeat = kFirstRepeat;
  auto next_ask = start;
  bool all = false;
  for (;;) {
    take_events();
    if ((all = r.look())) break;
    auto now = steady::now();
    if (now >= end) break;
    if (now >= next_ask) {
      if (!r.ask_all()) {
        mdns_browse_stop();
        return kExitLibrary;
      }
      next_ask = now + repeat;
      repeat *= 2;
    }
    auto wait = std::chrono::ceil<milliseconds>(std::min(end, next_ask) - now);
    if (wait_for_signal_or(events_fd, std::max(wait, milliseconds(0))).signal != 0) break;
  }
  mdns_browse_stop();
  if (all) return 0;
  return r.finish(std::chrono::duration_cast<milliseconds>(end - start));
}

}  // namespace quenlith
