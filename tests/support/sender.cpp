// SPDX-License-Identifier: MIT
#include "sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qtest {

// Fills the record from text: a colon in addr selects IPv6, the only case in which scope is used.
// The port goes in as network byte order, and family is read back from the address just written,
// so both branches share it.
qmdns::sender_info sender(const char* addr, int port, unsigned scope) {
  qmdns::sender_info s{};
  if (std::strchr(addr, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s.address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    a->sin6_scope_id = scope;
    inet_pton(AF_INET6, addr, &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s.address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, addr, &a->sin_addr);
  }
  s.family = s.address.ss_family;
  return s;
}

}  // namespace qtest
