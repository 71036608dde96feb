// SPDX-License-Identifier: MIT
// The local-link test of senders: the interface table read from hand-built
// RTM_GETADDR dumps, and which senders it lets through.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "netlink_fixture.h"
#include "sender.h"
#include "net/source_check.h"

using namespace qmdns;

namespace {

using qtest::nl::accepts;
using qtest::nl::address;
using qtest::nl::addr_bytes;
using qtest::nl::bytes;
using qtest::nl::done_message;
using qtest::nl::join;

// The body is always an ifaddrmsg, even under another message type such as a route, so a reader
// that ignored the type would find a plausible address in it.
bytes message(std::uint16_t type, int family, int prefixlen, const std::vector<qtest::nl::attr>& attrs) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(family);
  ifa.ifa_prefixlen = static_cast<unsigned char>(prefixlen);
  ifa.ifa_index = 2;
  return qtest::nl::message(type, &ifa, sizeof ifa, attrs);
}

// For dumps that must be read without error; those meant to fail go to interface_table_apply
// directly. The done flag is separate, because a dump may be fine so far and still have more to
// come.
std::unique_ptr<interface_table> table_of(const bytes& dump, bool* done = nullptr) {
  auto t = qtest::nl::empty_table();
  const table_update u = qtest::nl::feed(t.get(), dump, true);
  EXPECT_TRUE(u.ok);
  if (done != nullptr) *done = u.done;
  return t;
}

}  // namespace

TEST(SourceCheck, SendersByTheInterfacePrefixes) {
  bool done = false;
  // Prefixes of 25 and 57 bits end inside a byte, so comparing whole bytes is not enough. The
  // point-to-point entry has a local address and a peer that share no subnet, and both ends must
  // be let through.
  const auto t = table_of(join({address(AF_INET, "10.77.0.1", 24), address(AF_INET, "172.20.5.130", 25),
                                address(AF_INET, "10.9.0.1", 32, "10.9.0.2"),  // point-to-point
                                address(AF_INET6, "fd00:77::1", 64), address(AF_INET6, "2001:db8:0:80::1", 57),
                                done_message()}),
                          &done);
  EXPECT_TRUE(done);
  const struct {
    const char* sender;
    bool on_link;
  } cases[] = {
      {"10.77.0.2", true},       {"10.77.0.1", true},         {"10.77.0.255", true},
      {"10.77.1.2", false},      {"192.0.2.7", false},        {"0.0.0.0", false},
      {"172.20.5.200", true},    {"172.20.5.128", true},      {"172.20.5.127", false},  // /25 boundary
      {"10.9.0.2", true},        {"10.9.0.1", true},          {"10.9.0.3", false},
      {"127.0.0.1", true},       {"127.200.1.1", true},       {"128.0.0.1", false},
      {"fd00:77::abcd", true},   {"fd00:77:0:1::1", false},   {"fd00:78::1", false},
      {"2001:db8:0:ff::1", true}, {"2001:db8:0:7f::1", false},  // /57 boundary
      {"fe80::1234", true},      {"febf::1", true},           {"fec0::1", false},
      {"::1", true},             {"::2", false},              {"::", false},
      {"::ffff:10.77.0.9", true}, {"::ffff:192.0.2.1", false}, {"::ffff:127.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(*t, c.sender), c.on_link) << c.sender;
}

TEST(SourceCheck, EmptyTableHearsOnlyLoopbackAndLinkLocal) {
  interface_table t;
  // Sets the counts to zero before the first lookup reads them.
  interface_table_clear(&t);
  EXPECT_TRUE(accepts(t, "127.0.0.1"));
  EXPECT_TRUE(accepts(t, "fe80::1"));
  EXPECT_TRUE(accepts(t, "::1"));
  EXPECT_FALSE(accepts(t, "10.77.0.2"));
  EXPECT_FALSE(accepts(t, "fd00:77::2"));
}

TEST(SourceCheck, FamilyMustMatchTheAddress) {
  const auto t = table_of(address(AF_INET, "10.77.0.1", 24));
  sockaddr_storage v4 = qtest::sender("10.77.0.2").address;
  // A link-local sender passes whatever the table holds, so its refusal below can only come from
  // the family.
  sockaddr_storage v6 = qtest::sender("fe80::2").address;
  EXPECT_TRUE(link_table_accepts(*t, AF_INET, v4));
  // The family argument and the one stored in the address must agree; otherwise IPv4 bytes would
  // be read as an IPv6 address.
  EXPECT_FALSE(link_table_accepts(*t, AF_INET6, v4));
  EXPECT_FALSE(link_table_accepts(*t, AF_INET, v6));
  EXPECT_FALSE(link_table_accepts(*t, 0, v4));
  // All zero, so the stored family is unspecified and matches nothing.
  sockaddr_storage none{};
  EXPECT_FALSE(link_table_accepts(*t, AF_INET, none));
  EXPECT_FALSE(source_on_link(nullptr));
}

TEST(SourceCheck, DumpFramingErrorsAndOtherMessages) {
  // A route message and an address of another family are passed over.
  bytes route = message(RTM_NEWROUTE, AF_INET, 24, {{RTA_DST, addr_bytes(AF_INET, "192.0.2.0")}});
  bytes other = message(RTM_NEWADDR, AF_PACKET, 0, {{IFA_ADDRESS, {1, 2, 3, 4}}});
  bool done = false;
  // The good address comes last, which shows that the two messages before it are stepped over and
  // do not end the reading.
  auto t = table_of(join({route, other, address(AF_INET, "10.77.0.1", 24)}), &done);
  EXPECT_FALSE(done);
  EXPECT_EQ(t->count4, 1);
  EXPECT_FALSE(accepts(*t, "192.0.2.1"));

  // An address of the wrong size, and an attribute whose length runs past
  // the message, add nothing.
  bytes short_addr = message(RTM_NEWADDR, AF_INET6, 64, {{IFA_ADDRESS, {0xfd, 0, 0, 0x77}}});
  bytes bad_attr = address(AF_INET, "192.0.2.1", 24);
  // The first attribute starts after the netlink header and the aligned ifaddrmsg. Its length now
  // claims at least 255 bytes, far more than the message has.
  bad_attr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg))] = 0xff;  // rta_len low byte
  // table_of also expects the dump to be accepted: bad content costs only its own message, while
  // bad framing fails the whole dump.
  t = table_of(join({short_addr, bad_attr}));
  EXPECT_EQ(t->count4, 0);
  EXPECT_EQ(t->count6, 0);

  // The kernel's error report, and a header that claims more bytes than
  // there are, fail the dump.
  bytes truncated = address(AF_INET, "10.77.0.1", 24);
  // The header keeps its old length, which is now four bytes more than the buffer holds.
  truncated.erase(truncated.end() - 4, truncated.end());
  for (const auto& b : {qtest::nl::error_message(), truncated}) {
    interface_table u;
    interface_table_clear(&u);
    EXPECT_FALSE(interface_table_apply(&u, b.data(), b.size(), true).ok);
    EXPECT_EQ(u.count4, 0);
  }
  // A few stray bytes after the last whole message are not a message.
  bytes tail = address(AF_INET, "10.77.0.1", 24);
  // Three bytes are fewer than a netlink header needs, so there is no length to read and nothing
  // to reject.
  tail.insert(tail.end(), {1, 2, 3});
  t = table_of(tail);
  EXPECT_EQ(t->count4, 1);
}

TEST(SourceCheck, TableIsBoundedAndKeepsARepeatedAddressOnce) {
  std::vector<bytes> parts;
  // Each turn gives a /24 of its own, 50 more than the table takes; i = 296 gives 10.1.40.1.
  for (int i = 0; i < kMaxInterfaceAddresses + 50; ++i) {
    const std::string a = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
    parts.push_back(address(AF_INET, a.c_str(), 24));
  }
  // The same address twice is one entry; two of one subnet are two.
  parts.push_back(address(AF_INET6, "fd00:77::1", 64));
  parts.push_back(address(AF_INET6, "fd00:77::1", 64));
  parts.push_back(address(AF_INET6, "fd00:77::2", 64));
  const auto t = table_of(join(parts));
  EXPECT_EQ(t->count4, kMaxInterfaceAddresses);
  // The IPv6 entries arrive after the IPv4 part is full and are still stored, so each family has
  // room of its own.
  EXPECT_EQ(t->count6, 2);
  // When the table is full the first entries stay and later ones are dropped.
  EXPECT_TRUE(accepts(*t, "10.0.0.9"));
  EXPECT_TRUE(accepts(*t, "fd00:77::99"));
  EXPECT_FALSE(accepts(*t, "10.1.40.9"));  // the 297th address did not fit
}
