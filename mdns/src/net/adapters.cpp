// SPDX-License-Identifier: MIT
#include "net/adapters.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "wire/json.h"
#include "net/netlink.h"

namespace qmdns {

namespace {

bool usable_flags(unsigned flags) { return (flags & (IFF_UP | IFF_LOOPBACK)) == IFF_UP; }

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The IPv6 address to name for a set of candidates offered in the system's
// order: the first that is not link-local, else the first link-local one;
// ::1 never.
class ipv6_choice {
 public:
  // False once the choice is made and later offers are moot.
  bool offer(const std::uint8_t* a) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, a, text, sizeof text) == nullptr || std::strcmp(text, "::1") == 0) return true;
    if (!is_link_local6(a)) {
      copy_text(chosen_, text);
      return false;
    }
    if (fallback_[0] == '\0') copy_text(fallback_, text);
    return true;
  }
  void result(char (&out)[kLabelText]) const { copy_text(out, chosen_[0] != '\0' ? chosen_ : fallback_); }

 private:
  char chosen_[kLabelText] = "";
  char fallback_[kLabelText] = "";
};

// Flags of the link an address belongs to, as getifaddrs gives them with it.
unsigned link_flags(const interface_table& t, const interface_address& a) {
  const interface_link* link = interface_table_link(t, a.index);
  return link != nullptr ? link->flags : 0;
}

// Fills row from one IPv4 address when it qualifies.
bool adapter_row(const interface_table& t, const interface_address& a, adapter_info* row) {
  if (!usable_flags(link_flags(t, a))) return false;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, a.local, text, sizeof text) == nullptr) return false;
  if (starts_with(text, "127.") || starts_with(text, "169.254.")) return false;
  std::memset(row, 0, sizeof *row);
  copy_text(row->ip, text);
  copy_text(row->name, interface_address_name(t, a));
  if (row->name[0] != '\0') companion_from_table(t, row->name, row->ip6);
  row->up = 1;
  row->loopback = 0;
  return true;
}

// Whether the address's interface is in the comma-separated list (every
// interface when there is none).
bool among(const interface_table& t, const interface_address& a, const char* names) {
  if (names == nullptr || names[0] == '\0') return true;
  const interface_link* link = interface_table_link(t, a.index);
  return link != nullptr && interface_named_in(names, link->name);
}

// The rows of the table's qualifying IPv4 addresses, in its order.
int adapter_rows(const interface_table& t, adapter_info (&rows)[kMaxAdapters], const char* names = nullptr) {
  int count = 0;
  for (int i = 0; i < t.count4 && count < kMaxAdapters; ++i)
    if (among(t, t.v4[i], names) && adapter_row(t, t.v4[i], &rows[count])) ++count;
  return count;
}

// The IPv6 address auto-detection picks from the table, whatever interface holds it.
void detect_ipv6(const interface_table& t, char (&out)[kLabelText], const char* names = nullptr) {
  ipv6_choice choice;
  for (int i = 0; i < t.count6; ++i)
    if (usable_flags(link_flags(t, t.v6[i])) && among(t, t.v6[i], names) && !choice.offer(t.v6[i].local)) break;
  choice.result(out);
}

// The adapter readers run at setters, at start, at a check of the links and
// for the report, so they read the table as the kernel has it at this moment.
template <class F>
void read_exact(const F& f) {
  netlink_table_read(table_read::exact, f);
}

// One adapter object, without separator; false when it does not fit in cap.
bool interface_object(const adapter_info& row, char* buf, std::size_t cap, std::size_t* len, adapter_extra more,
                      void* self) {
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
  if (more != nullptr) more(self, row, out);
  out.raw("}");
  *len = out.size();
  return out.ok();
}

}  // namespace

// Flags are not looked at: the row's IPv4 address has passed that test already.
void companion_from_table(const interface_table& t, const char* name, char (&out)[kLabelText]) {
  ipv6_choice choice;
  for (int i = 0; i < t.count6; ++i)
    if (std::strcmp(interface_address_name(t, t.v6[i]), name) == 0 && !choice.offer(t.v6[i].local)) break;
  choice.result(out);
}

int enumerate_adapters(adapter_info (&rows)[kMaxAdapters]) {
  int count = 0;
  read_exact([&](const interface_table& t) { count = adapter_rows(t, rows); });
  return count;
}

const adapter_info* find_adapter(const adapter_info* rows, int count, const char* ip) {
  if (ip == nullptr || ip[0] == '\0') return nullptr;
  for (int i = 0; i < count; ++i)
    if (std::strcmp(rows[i].ip, ip) == 0) return &rows[i];
  return nullptr;
}

bool choose_addresses(const char* selected, char (&out4)[kLabelText], char (&out6)[kLabelText], const char* names) {
  adapter_info rows[kMaxAdapters];
  int count = 0;
  char detected6[kLabelText];
  read_exact([&](const interface_table& t) {
    count = adapter_rows(t, rows, names);
    detect_ipv6(t, detected6, names);
  });
  const char* chosen6 = detected6;
  for (int i = 0; i < count && selected != nullptr && selected[0] != '\0'; ++i)
    if (std::strcmp(rows[i].ip, selected) == 0 && rows[i].ip6[0] != '\0') {
      chosen6 = rows[i].ip6;
      break;
    }
  copy_text(out6, chosen6);
  if (count == 0) return false;
  const adapter_info* chosen4 = find_adapter(rows, count, selected);
  copy_text(out4, (chosen4 != nullptr ? chosen4 : &rows[0])->ip);
  return true;
}

void choose_ipv6(const char* selected, char (&out)[kLabelText], const char* names) {
  char unused4[kLabelText];
  choose_addresses(selected, unused4, out, names);
}

void auto_detect_ipv6(char (&out)[kLabelText]) {
  read_exact([&](const interface_table& t) { detect_ipv6(t, out); });
}

// While a watch keeps the table, a look at it, with no system call. Only the
// canonical text matches, as a comparison of texts would.
int ipv6_scope_for(const char* addr6) {
  if (addr6 == nullptr || addr6[0] == '\0') return 0;
  in6_addr want;
  char canonical[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, addr6, &want) != 1 || inet_ntop(AF_INET6, &want, canonical, sizeof canonical) == nullptr ||
      std::strcmp(canonical, addr6) != 0)
    return 0;
  int index = 0;
  netlink_table_read(table_read::current, [&](const interface_table& t) {
    for (int i = 0; i < t.count6 && index == 0; ++i)
      if (std::memcmp(t.v6[i].local, want.s6_addr, 16) == 0) index = static_cast<int>(t.v6[i].index);
  });
  return index;
}

std::size_t write_interfaces_json(const adapter_info* rows, int count, char* buf, std::size_t cap,
                                  adapter_extra more, void* self) {
  if (cap < 3) {
    if (cap > 0) buf[0] = '\0';
    return 0;
  }
  json_out doc(buf, cap);
  doc.raw("[");
  int appended = 0;
  for (int i = 0; i < count; ++i) {
    char object[2048];
    std::size_t len = 0;
    if (!interface_object(rows[i], object, sizeof object, &len, more, self) || len == 0) continue;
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
