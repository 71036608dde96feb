// SPDX-License-Identifier: MIT
// The host's adapters: listing, address choice, IPv6 scope, and the report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/core.h"
#include "wire/json.h"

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
// The host's first addresses, from one reading of the table: what the status
// report shows as its address when the library picks them (each link
// publishes its own, net/links.h). out4: the selected adapter's IPv4 address
// when selected names one, else the first adapter's (among those named in the
// comma-separated list names, when given); false, with out4 untouched, when
// there is no adapter. out6: the IPv6 address of the adapter selected names
// when it has one, else what auto_detect_ipv6 gives (possibly empty).
bool choose_addresses(const char* selected, char (&out4)[kLabelText], char (&out6)[kLabelText],
                      const char* names = nullptr);
// The IPv6 half of choose_addresses.
void choose_ipv6(const char* selected, char (&out)[kLabelText], const char* names = nullptr);
// Fills out with the IPv6 address to publish, or leaves it empty: the first
// usable one that is not link-local, else the first link-local one.
void auto_detect_ipv6(char (&out)[kLabelText]);
// Index of the interface holding that IPv6 address text, or 0.
int ipv6_scope_for(const char* addr6);
// Writes rows as the interfaces document (a JSON array) into buf; a row that
// would not fit is left out and the array stays well formed. Each object ends
// with what more (when given) adds for its row. Returns the length.
using adapter_extra = void (*)(void* self, const adapter_info& row, json_out& out);
std::size_t write_interfaces_json(const adapter_info* rows, int count, char* buf, std::size_t cap,
                                  adapter_extra more = nullptr, void* self = nullptr);

}  // namespace qmdns
