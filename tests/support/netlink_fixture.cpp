// SPDX-License-Identifier: MIT
#include "netlink_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "sender.h"
#include "net/source_check.h"

namespace qtest::nl {

namespace {

void pad(bytes& v) {
  while (v.size() % 4 != 0) v.push_back(0);
}

void append(bytes& v, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  v.insert(v.end(), b, b + n);
}

}  // namespace

// The family alone sets the size, 4 bytes for AF_INET and 16 otherwise. Text that does not parse
// marks the test failed, yet a buffer of that size is still returned.
bytes addr_bytes(int family, const char* text) {
  bytes out(family == AF_INET ? 4 : 16);
  EXPECT_EQ(inet_pton(family, text, out.data()), 1) << text;
  return out;
}

bytes text_bytes(const char* text) { return bytes(text, text + std::strlen(text) + 1); }

bytes message(std::uint16_t type, const void* body, std::size_t body_len, const std::vector<attr>& attrs) {
  // The header's place is reserved first and filled in last, because its length field is known
  // only once the attributes are in.
  bytes m(NLMSG_HDRLEN, 0);
  append(m, body, body_len);
  pad(m);
  for (const attr& a : attrs) {
    rtattr h{};
    // The attribute's length leaves out its padding: the name "q0" with its NUL has 3 bytes, so
    // rta_len is 7 while the attribute takes up 8.
    h.rta_len = static_cast<unsigned short>(RTA_LENGTH(a.data.size()));
    h.rta_type = a.type;
    append(m, &h, sizeof h);
    append(m, a.data.data(), a.data.size());
    pad(m);
  }
  nlmsghdr nh{};
  // The total does include padding: a link message named "q0" is 16 + 16 + 8 + 8 = 48 bytes.
  nh.nlmsg_len = static_cast<std::uint32_t>(m.size());
  nh.nlmsg_type = type;
  nh.nlmsg_flags = NLM_F_MULTI;
  std::memcpy(m.data(), &nh, sizeof nh);
  return m;
}

bytes address(const address_msg& a) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(a.family);
  ifa.ifa_prefixlen = static_cast<unsigned char>(a.prefix);
  // The header field has room for 8 bits only. Flags of 0x280 leave 0x80 here, and the full value
  // follows in IFA_FLAGS below.
  ifa.ifa_flags = static_cast<unsigned char>(a.flags & 0xff);
  ifa.ifa_scope = static_cast<unsigned char>(a.scope);
  ifa.ifa_index = static_cast<std::uint32_t>(a.index);
  std::vector<attr> attrs;
  // IFA_ADDRESS carries the peer when there is one and otherwise repeats the local address.
  const char* peer = a.peer != nullptr ? a.peer : a.local;
  // The kernel's layout: IPv4 always has both, IPv6 IFA_LOCAL only with a peer.
  attrs.push_back({IFA_ADDRESS, addr_bytes(a.family, peer)});
  if (a.family == AF_INET || a.peer != nullptr) attrs.push_back({IFA_LOCAL, addr_bytes(a.family, a.local)});
  if (a.label != nullptr) attrs.push_back({IFA_LABEL, text_bytes(a.label)});
  if (a.flags > 0xff) {
    bytes f(4);
    std::memcpy(f.data(), &a.flags, 4);
    attrs.push_back({IFA_FLAGS, f});
  }
  return message(a.type, &ifa, sizeof ifa, attrs);
}

bytes address(int family, const char* local, int prefix, const char* peer) {
  // Fields not named here keep the defaults of address_msg, so this is an RTM_NEWADDR on interface
  // index 2 without flags or label.
  return address({.family = family, .local = local, .prefix = prefix, .peer = peer});
}

bytes link(std::uint16_t type, int index, unsigned flags, const char* name, int family) {
  ifinfomsg ifi{};
  ifi.ifi_family = static_cast<unsigned char>(family);
  ifi.ifi_index = index;
  ifi.ifi_flags = flags;
  ifi.ifi_change = 0xffffffff;
  std::vector<attr> attrs;
  if (name != nullptr) attrs.push_back({IFLA_IFNAME, text_bytes(name)});
  attrs.push_back({IFLA_MTU, {0xdc, 0x05, 0, 0}});
  return message(type, &ifi, sizeof ifi, attrs);
}

bytes done_message() {
  const int zero = 0;
  return message(NLMSG_DONE, &zero, sizeof zero, {});
}

bytes error_message() {
  nlmsgerr e{};
  // Netlink reports errors as negative errno values; zero here would make the message an
  // acknowledgement.
  e.error = -1;
  return message(NLMSG_ERROR, &e, sizeof e, {});
}

bytes join(const std::vector<bytes>& parts) {
  bytes out;
  // Plain concatenation is enough, since message() pads its result to a multiple of 4 and the next
  // header therefore starts aligned.
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::unique_ptr<qmdns::interface_table> empty_table() {
  auto t = std::make_unique<qmdns::interface_table>();
  qmdns::interface_table_clear(t.get());
  return t;
}

qmdns::table_update feed(qmdns::interface_table* t, const bytes& b, bool dump) {
  return qmdns::interface_table_apply(t, b.data(), b.size(), dump);
}

bool accepts(const qmdns::interface_table& t, const char* addr) {
  const qmdns::sender_info s = qtest::sender(addr);
  return qmdns::link_table_accepts(t, s.family, s.address);
}

}  // namespace qtest::nl
