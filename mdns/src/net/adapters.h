// The host's adapters: listing, address choice, IPv6 scope, and the report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/core.h"

namespace qmdns {

struct interface_table;

struct adapter_info {
  char ip[kLabelText];
  char ip6[kLabelText];
  char name[128];
  char gateway[kLabelText];
  std::int32_t up;
  std::int32_t loopback;
};

// Active, non-loopback IPv4 adapters (not 127.x, not 169.254.x), at most 32 rows.
int enumerate_adapters(adapter_info (&rows)[kMaxAdapters]);
// The first of count rows whose IPv4 address is ip, or null (also for a null or empty ip).
const adapter_info* find_adapter(const adapter_info* rows, int count, const char* ip);
// The IPv6 address of the interface called name in the table: the first that
// is not link-local, else the first link-local one, else empty.
void companion_from_table(const interface_table& t, const char* name, char (&out)[kLabelText]);
// Both addresses auto-detection publishes, from one reading of the table.
// out4: the selected adapter's IPv4 address when selected names one, else the
// first adapter's; false, with out4 untouched, when there is no adapter.
// out6: the IPv6 address of the adapter selected names when it has one, else
// what auto_detect_ipv6 gives (possibly empty).
bool choose_addresses(const char* selected, char (&out4)[kLabelText], char (&out6)[kLabelText]);
// The IPv6 half of choose_addresses.
void choose_ipv6(const char* selected, char (&out)[kLabelText]);
// Fills out with the IPv6 address to publish, or leaves it empty: the first
// usable one that is not link-local, else the first link-local one.
void auto_detect_ipv6(char (&out)[kLabelText]);
// Index of the interface holding that IPv4 address text, or 0.
int ipv4_interface_for(const char* addr);
// Indices of the links that are up and running (carrier) and not loopback.
int running_links(std::uint32_t (&out)[kMaxInterfaces]);
// Indices of the up, non-loopback interfaces with an IPv6 address, each once,
// in the table's order, at most capacity of them; returns how many.
int ipv6_interfaces(int* out, int capacity);
// Index of the interface holding that IPv6 address text, or 0.
int ipv6_scope_for(const char* addr6);
// The interface the IPv6 socket joins on: the one that holds addr6 (what we
// publish), else the one that holds the address auto-detection would pick,
// else 0 (the system's choice).
int preferred_ipv6_index(const char* addr6);
// Writes rows as the interfaces document (a JSON array) into buf; a row that
// would not fit is left out and the array stays well formed. Returns the length.
std::size_t write_interfaces_json(const adapter_info* rows, int count, char* buf, std::size_t cap);
// The interfaces document of the adapters as they are now; its length.
std::size_t interfaces_write(char* buf, std::size_t cap);

}  // namespace qmdns
