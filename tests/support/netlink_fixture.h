// SPDX-License-Identifier: MIT
// Hand-built rtnetlink messages, laid out as the kernel lays them out, for
// the tests of the interface table and the on-link check.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "net/netlink.h"

namespace qtest::nl {

using bytes = std::vector<std::uint8_t>;

struct attr {
  unsigned short type;
  bytes data;
};

bytes addr_bytes(int family, const char* text);
bytes text_bytes(const char* text);  // with its NUL, as the kernel sends names
// One message: header, body (ifaddrmsg or ifinfomsg), attributes, each padded to 4.
bytes message(std::uint16_t type, const void* body, std::size_t body_len, const std::vector<attr>& attrs);

struct address_msg {
  int family = 0;
  const char* local = nullptr;
  int prefix = 0;
  const char* peer = nullptr;  // IFA_ADDRESS when it differs from local
  int index = 2;
  std::uint16_t type = RTM_NEWADDR;
  std::uint32_t flags = 0;     // IFA_F_*; past 8 bits they go in IFA_FLAGS
  int scope = 0;
  const char* label = nullptr;
};
bytes address(const address_msg& a);
bytes address(int family, const char* local, int prefix, const char* peer = nullptr);

bytes link(std::uint16_t type, int index, unsigned flags, const char* name, int family = 0);
bytes done_message();
bytes error_message();
bytes join(const std::vector<bytes>& parts);

// A table as it is before the first dump, and messages applied to one.
std::unique_ptr<qmdns::interface_table> empty_table();
qmdns::table_update feed(qmdns::interface_table* t, const bytes& b, bool dump = false);
// Whether the on-link check of the table lets a sender at addr (IPv4 or IPv6 text) through.
bool accepts(const qmdns::interface_table& t, const char* addr);

}  // namespace qtest::nl
