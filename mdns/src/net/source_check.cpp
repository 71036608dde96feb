// SPDX-License-Identifier: MIT
// The local-link test of received datagrams (RFC 6762, section 11), read
// off the interface table that netlink keeps in fixed storage: the receive
// path stays free of the heap and of system calls.
#include "net/source_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

namespace qmdns {

namespace {

// Whether addr lies in the prefix of net, both of bytes length.
bool in_prefix(const std::uint8_t* net, int bits, const std::uint8_t* addr, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    const int keep = bits - i * 8;
    if (keep <= 0) return true;
    const auto mask = static_cast<std::uint8_t>(keep >= 8 ? 0xFF : 0xFF << (8 - keep));
    if (((net[i] ^ addr[i]) & mask) != 0) return false;
  }
  return true;
}

// An interface address covers its own prefix and, on a point-to-point link,
// its peer's.
bool covered(const interface_address* list, int count, const std::uint8_t* a, int bytes) {
  for (int i = 0; i < count; ++i)
    if (in_prefix(list[i].local, list[i].prefix, a, bytes) || in_prefix(list[i].peer, list[i].prefix, a, bytes))
      return true;
  return false;
}

bool accepts4(const interface_table& t, const std::uint8_t* a) {
  if (a[0] == 127) return true;  // 127/8: our own loopback
  return covered(t.v4, t.count4, a, 4);
}

bool accepts6(const interface_table& t, const std::uint8_t* a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (is_link_local6(a) || is_loopback6(a)) return true;
  if (std::memcmp(a, kMapped, 12) == 0) return accepts4(t, a + 12);
  return covered(t.v6, t.count6, a, 16);
}

}  // namespace

bool link_table_accepts(const interface_table& table, int family, const sockaddr_storage& address) {
  if (family == AF_INET6 && address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    return accepts6(table, a->sin6_addr.s6_addr);
  }
  if (family == AF_INET && address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &a->sin_addr.s_addr, 4);
    return accepts4(table, bytes);
  }
  return false;
}

bool source_on_link(const sender_info* from) {
  if (from == nullptr) return false;
  bool ok = false;
  netlink_table_read(table_read::recent,
                     [&](const interface_table& t) { ok = link_table_accepts(t, from->family, from->address); });
  return ok;
}

std::uint16_t sender_port(const sender_info& from) {
  if (from.family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&from.address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&from.address)->sin_port);
}

void source_check_forget() { netlink_table_forget(); }

}  // namespace qmdns
