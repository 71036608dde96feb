// SPDX-License-Identifier: MIT
// interface_table_apply on arbitrary bytes, as a dump and as events, one
// datagram after another on the same table. After every datagram the table
// must hold together: counts within the arrays, every name terminated inside
// its buffer, every address in the array of its family with a prefix its
// family can have, and a name for every address.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/netlink.h"

using namespace qmdns;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "interface table: %s\n", what);
  std::abort();
}

bool terminated(const char* text, std::size_t cap) { return std::memchr(text, '\0', cap) != nullptr; }

void check_addresses(const interface_table& t, const interface_address* list, int count, std::uint8_t family,
                     int bits) {
  for (int i = 0; i < count; ++i) {
    const interface_address& a = list[i];
    check(a.family == family, "address in the array of another family");
    check(a.prefix <= bits, "prefix longer than the address");
    check(terminated(a.label, sizeof a.label), "label not terminated");
    const char* name = interface_address_name(t, a);
    check(name != nullptr && std::strlen(name) < kInterfaceName, "address without a usable name");
  }
}

void check_table(const interface_table& t) {
  check(t.link_count >= 0 && t.link_count <= kMaxInterfaces, "link count outside the array");
  check(t.count4 >= 0 && t.count4 <= kMaxInterfaceAddresses, "IPv4 count outside the array");
  check(t.count6 >= 0 && t.count6 <= kMaxInterfaceAddresses, "IPv6 count outside the array");
  for (int i = 0; i < t.link_count; ++i) {
    check(terminated(t.links[i].name, sizeof t.links[i].name), "link name not terminated");
    check(interface_table_link(t, t.links[i].index) != nullptr, "a listed link is not found by its index");
  }
  check_addresses(t, t.v4, t.count4, 2 /* AF_INET */, 32);
  check_addresses(t, t.v6, t.count6, 10 /* AF_INET6 */, 128);
}

interface_table g_table;

}  // namespace

// The input is a series of datagrams: a byte whose low bit says dump or
// event and a 16-bit length, then that many bytes (cut at the input's end).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  interface_table_clear(&g_table);
  std::size_t at = 0;
  while (size - at >= 3) {
    const bool dump = (data[at] & 1) != 0;
    std::size_t n = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    interface_table_apply(&g_table, data + at, n, dump);
    check_table(g_table);
    at += n;
  }
  return 0;
}
