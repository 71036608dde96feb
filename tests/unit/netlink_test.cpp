// SPDX-License-Identifier: MIT
// The interface table fed with recorded rtnetlink messages: a dump over
// several datagrams, then events (addresses come and go, links go down and
// up, an interface is removed), hostile framing, and the on-link answers
// that follow the table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/netlink.h"
#include "netlink_fixture.h"
#include "net/source_check.h"

using namespace qmdns;
using qtest::nl::accepts;
using qtest::nl::address;
using qtest::nl::bytes;
using qtest::nl::empty_table;
using qtest::nl::feed;
using qtest::nl::join;
using qtest::nl::link;

namespace {

constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_MULTICAST;

// The table as getifaddrs would list it: "name address/prefix", IPv4 first.
std::vector<std::string> listing(const interface_table& t) {
  // Walks the IPv4 list and then the IPv6 list, each in table order, so comparing the result
  // checks the order as well as the contents. The name is the address's own label where it has
  // one, such as q0:9, and otherwise that of its link.
  std::vector<std::string> out;
  for (auto [list, count, family] : {std::tuple{t.v4, t.count4, AF_INET}, std::tuple{t.v6, t.count6, AF_INET6}})
    for (int i = 0; i < count; ++i) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(family, list[i].local, text, sizeof text);
      out.push_back(std::string(interface_address_name(t, list[i])) + " " + text + "/" +
                    std::to_string(list[i].prefix));
    }
  return out;
}

// Lists links in table order as "index name up" or "index name down". Only IFF_UP decides the last
// word, not IFF_RUNNING.
std::vector<std::string> links(const interface_table& t) {
  std::vector<std::string> out;
  for (int i = 0; i < t.link_count; ++i)
    out.push_back(std::to_string(t.links[i].index) + " " + t.links[i].name +
                  ((t.links[i].flags & IFF_UP) != 0 ? " up" : " down"));
  return out;
}

// Without a label the listing shows the link's name. The label matters only for aliases such as
// q0:9.
bytes v4(const char* local, int prefix, int index, std::uint16_t type = RTM_NEWADDR, std::uint32_t flags = 0,
         const char* label = nullptr) {
  return address({.family = AF_INET, .local = local, .prefix = prefix, .index = index, .type = type, .flags = flags,
                  .label = label});
}

bytes v6(const char* local, int prefix, int index, std::uint16_t type = RTM_NEWADDR, std::uint32_t flags = 0) {
  return address({.family = AF_INET6, .local = local, .prefix = prefix, .index = index, .type = type, .flags = flags});
}

// A host as the kernel dumps it, cut over three datagrams as the kernel cuts
// a long dump: links, then IPv4 and IPv6 addresses, then the end.
std::vector<bytes> host_dump() {
  // The links' end marker shares the first datagram with them, while the addresses' marker comes
  // alone in the last, so both ways of ending a dump are covered. The host has loopback, q0 with a
  // primary, a secondary and two IPv6 addresses, and q1.
  return {
      join({link(RTM_NEWLINK, 1, IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "lo"), link(RTM_NEWLINK, 2, kUp, "q0"),
            link(RTM_NEWLINK, 3, kUp, "q1"), qtest::nl::done_message()}),
      join({v4("127.0.0.1", 8, 1, RTM_NEWADDR, 0, "lo"), v4("10.77.0.1", 24, 2, RTM_NEWADDR, 0, "q0"),
            v4("10.77.0.9", 24, 2, RTM_NEWADDR, IFA_F_SECONDARY, "q0:9")}),
      join({v4("10.78.0.1", 24, 3, RTM_NEWADDR, 0, "q1"), v6("::1", 128, 1), v6("fd00:77::1", 64, 2),
            v6("fe80::2", 64, 2, RTM_NEWADDR, IFA_F_PERMANENT), v6("fe80::3", 64, 3)}),
      qtest::nl::done_message(),
  };
}

std::unique_ptr<interface_table> dumped_host() {
  auto t = empty_table();
  // The last argument marks the bytes as part of a dump; the event tests leave it out.
  for (const bytes& b : host_dump()) EXPECT_TRUE(feed(t.get(), b, true).ok);
  return t;
}

}  // namespace

TEST(InterfaceTable, DumpAcrossDatagramsKeepsTheKernelsOrder) {
  auto t = empty_table();
  const std::vector<bytes> parts = host_dump();
  std::vector<bool> done;
  for (const bytes& b : parts) {
    const table_update u = feed(t.get(), b, true);
    EXPECT_TRUE(u.ok);
    done.push_back(u.done);
  }
  // The link dump ends in the first datagram, the address dump in the last.
  EXPECT_EQ(done, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(links(*t), (std::vector<std::string>{"1 lo up", "2 q0 up", "3 q1 up"}));
  EXPECT_EQ(listing(*t), (std::vector<std::string>{"lo 127.0.0.1/8", "q0 10.77.0.1/24", "q0:9 10.77.0.9/24",
                                                   "q1 10.78.0.1/24", "lo ::1/128", "q0 fd00:77::1/64",
                                                   "q0 fe80::2/64", "q1 fe80::3/64"}));
  EXPECT_EQ(t->v4[2].flags, static_cast<std::uint32_t>(IFA_F_SECONDARY));
  EXPECT_EQ(t->v6[2].flags, static_cast<std::uint32_t>(IFA_F_PERMANENT));  // from IFA_FLAGS, past 8 bits
  // Fatal, because the next line follows the pointer. An index the table does not know gives null,
  // as checked for 9.
  ASSERT_NE(interface_table_link(*t, 1), nullptr);
  EXPECT_NE(interface_table_link(*t, 1)->flags & IFF_LOOPBACK, 0u);
  EXPECT_EQ(interface_table_link(*t, 9), nullptr);
}

// Each step is one event; the table, the change flag and the on-link answers
// are checked after each.
TEST(InterfaceTable, EventsKeepTheTableCurrent) {
  // All steps work on this one table, so each starts from what the one before left behind.
  // Reordering or removing a step changes what the later ones should expect.
  auto t = dumped_host();
  const struct step {
    const char* what;
    bytes event;
    bool changed;
    std::vector<std::string> links;  // empty: unchanged from the dump
    std::vector<const char*> heard, not_heard;
  } steps[] = {
      {"new address", v4("10.88.0.1", 24, 2, RTM_NEWADDR, 0, "q0"), true, {}, {"10.88.0.77"}, {"10.89.0.1"}},
      {"the same again", v4("10.88.0.1", 24, 2, RTM_NEWADDR, 0, "q0"), false, {}, {"10.88.0.77"}, {}},
      {"deleted address", v4("10.88.0.1", 24, 2, RTM_DELADDR), true, {}, {"10.77.0.5"}, {"10.88.0.77"}},
      {"deleting it twice", v4("10.88.0.1", 24, 2, RTM_DELADDR), false, {}, {}, {"10.88.0.77"}},
      {"same address, other prefix: another one", v4("10.77.0.1", 16, 2, RTM_DELADDR), false, {}, {"10.77.0.5"}, {}},
      {"IPv6 address", v6("fd00:99::1", 64, 3), true, {}, {"fd00:99::5"}, {"fd00:98::5"}},
      {"link down", link(RTM_NEWLINK, 2, IFF_MULTICAST, "q0"), true, {"1 lo up", "2 q0 down", "3 q1 up"},
       {"10.77.0.5"}, {}},
      {"link up", link(RTM_NEWLINK, 2, kUp, "q0"), true, {"1 lo up", "2 q0 up", "3 q1 up"}, {}, {}},
      {"a bridge port message is not the device", link(RTM_DELLINK, 3, kUp, "q1", AF_BRIDGE), false, {}, {}, {}},
      {"renamed", link(RTM_NEWLINK, 3, kUp, "q9"), true, {"1 lo up", "2 q0 up", "3 q9 up"}, {}, {}},
      {"interface removed with its addresses", link(RTM_DELLINK, 3, kUp, "q9"), true, {"1 lo up", "2 q0 up"},
       {"10.77.0.5"}, {"10.78.0.5", "fd00:99::5"}},
      {"a new interface between, by index", link(RTM_NEWLINK, 7, kUp, "q7"), true, {"1 lo up", "2 q0 up", "7 q7 up"},
       {}, {}},
      {"and one before it", link(RTM_NEWLINK, 4, 0, "q4"), true, {"1 lo up", "2 q0 up", "4 q4 down", "7 q7 up"}, {},
       {}},
  };
  std::vector<std::string> expected_links = links(*t);
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    const table_update u = feed(t.get(), s.event);
    EXPECT_TRUE(u.ok);
    EXPECT_FALSE(u.done);
    // Repeating an event must not report a change, or callers would react to news that is none.
    EXPECT_EQ(u.changed, s.changed);
    // An empty list keeps the expectation of the step before, so after the rename the table must
    // go on showing q9 until a step says otherwise.
    if (!s.links.empty()) expected_links = s.links;
    EXPECT_EQ(links(*t), expected_links);
    for (const char* a : s.heard) EXPECT_TRUE(accepts(*t, a)) << a;
    for (const char* a : s.not_heard) EXPECT_FALSE(accepts(*t, a)) << a;
  }
  // What is left is the dump without anything on index 3; the address added and deleted on q0 has
  // left no trace.
  EXPECT_EQ(listing(*t), (std::vector<std::string>{"lo 127.0.0.1/8", "q0 10.77.0.1/24", "q0:9 10.77.0.9/24",
                                                   "lo ::1/128", "q0 fd00:77::1/64", "q0 fe80::2/64"}));
}

TEST(InterfaceTable, NewAddressesTakeTheKernelsPlace) {
  auto t = dumped_host();
  // IPv4: a secondary goes last on its interface, a primary after the
  // primaries; an interface's first address goes among the others by index.
  feed(t.get(), v4("10.77.0.10", 24, 2, RTM_NEWADDR, IFA_F_SECONDARY, "q0"));
  // A primary that arrives after the secondaries still goes before them, behind 10.77.0.1.
  feed(t.get(), v4("10.90.0.1", 24, 2, RTM_NEWADDR, 0, "q0"));
  // The link has to be there before fd00:95::1 is listed, since that address has no label and
  // takes the name q5 from it.
  feed(t.get(), link(RTM_NEWLINK, 5, kUp, "q5"));
  feed(t.get(), v4("10.95.0.1", 24, 5, RTM_NEWADDR, 0, "q5"));
  feed(t.get(), v4("10.91.0.1", 24, 2, RTM_NEWADDR, 0, "q0"));
  // IPv6: a wider scope before a narrower one, the newest of a scope first.
  feed(t.get(), v6("fe80::22", 64, 2));
  // Goes before fd00:77::1, which has the same scope and is older, and before both fe80 addresses
  // of q0.
  feed(t.get(), v6("fd00:78::1", 64, 2));
  feed(t.get(), v6("fd00:95::1", 64, 5));
  EXPECT_EQ(listing(*t), (std::vector<std::string>{
                             "lo 127.0.0.1/8", "q0 10.77.0.1/24", "q0 10.90.0.1/24", "q0 10.91.0.1/24",
                             "q0:9 10.77.0.9/24", "q0 10.77.0.10/24", "q1 10.78.0.1/24", "q5 10.95.0.1/24",
                             "lo ::1/128", "q0 fd00:78::1/64", "q0 fd00:77::1/64", "q0 fe80::22/64", "q0 fe80::2/64",
                             "q1 fe80::3/64", "q5 fd00:95::1/64"}));

  // A flag change (DAD done) stays in place; a promoted secondary moves up
  // behind the primaries.
  EXPECT_TRUE(feed(t.get(), v6("fd00:77::1", 64, 2, RTM_NEWADDR, IFA_F_TENTATIVE)).changed);
  // Still entry 2, behind ::1 and fd00:78::1, so only the flags were rewritten.
  EXPECT_EQ(t->v6[2].flags, static_cast<std::uint32_t>(IFA_F_TENTATIVE));
  EXPECT_TRUE(feed(t.get(), v4("10.77.0.1", 24, 2, RTM_DELADDR)).changed);
  EXPECT_TRUE(feed(t.get(), v4("10.77.0.9", 24, 2, RTM_NEWADDR, 0, "q0:9")).changed);
  const std::vector<std::string> after = listing(*t);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 6),
            (std::vector<std::string>{"lo 127.0.0.1/8", "q0 10.90.0.1/24", "q0 10.91.0.1/24", "q0:9 10.77.0.9/24",
                                      "q0 10.77.0.10/24", "q1 10.78.0.1/24"}));
}

// Two kinds of bad input are told apart. Broken framing or an error from the kernel makes ok
// false; a sound frame with useless contents is skipped and ok stays true. Neither may alter the
// table.
TEST(InterfaceTable, HostileMessagesAreBoundedAndChangeNothing) {
  auto reference = dumped_host();
  bytes overlong = v4("10.50.0.1", 24, 2);
  overlong.erase(overlong.end() - 4, overlong.end());  // the header claims 4 bytes more
  bytes bad_attr = v4("10.51.0.1", 24, 2);
  // This is the second byte of the first attribute's rta_len. On a little-endian host the length
  // becomes at least 0x7f00, 32512 bytes, far more than the message has.
  bad_attr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg)) + 1] = 0x7f;  // rta_len past the message
  bytes short_link = link(RTM_NEWLINK, 9, kUp, "q9");
  short_link.resize(NLMSG_HDRLEN + 8);
  // The length is set to the shortened size, so the frame itself is sound and only the link body
  // is too short.
  reinterpret_cast<nlmsghdr*>(short_link.data())->nlmsg_len = static_cast<std::uint32_t>(short_link.size());
  ifaddrmsg packet{};
  // A well-formed address message of a family the table does not keep.
  packet.ifa_family = AF_PACKET;
  packet.ifa_index = 2;
  bytes short_header = v4("10.52.0.1", 24, 2);
  // Less than the 16 bytes of the header itself, so the length cannot be used to find the next
  // message.
  reinterpret_cast<nlmsghdr*>(short_header.data())->nlmsg_len = 8;
  const struct {
    const char* what;
    bytes b;
    bool ok;
  } cases[] = {
      {"header longer than the datagram", overlong, false},
      {"header shorter than a header", short_header, false},
      {"the kernel's error", qtest::nl::error_message(), false},
      {"attribute past the message", bad_attr, true},
      {"link message without its body", short_link, true},
      {"index 0", link(RTM_NEWLINK, 0, kUp, "zero"), true},
      {"another family", qtest::nl::message(RTM_NEWADDR, &packet, sizeof packet, {{IFA_ADDRESS, {1, 2, 3, 4}}}),
       true},
      {"a stray tail", bytes{1, 2, 3}, true},
      {"nothing", bytes{}, true},
      {"a route", qtest::nl::message(RTM_NEWROUTE, "\x02\x18\0\0\0\0\0\0\0\0\0\0", 12, {}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh table, so one that did change something could not spoil the cases
    // after it.
    auto t = dumped_host();
    const table_update u = feed(t.get(), c.b);
    EXPECT_EQ(u.ok, c.ok);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(listing(*t), listing(*reference));
    EXPECT_EQ(links(*t), links(*reference));
  }

  // A name without its NUL is cut to the size of a name; a prefix past the
  // address's bits is the whole address.
  auto t = empty_table();
  feed(t.get(), qtest::nl::message(RTM_NEWLINK,
                                    "\0\0\0\0\x06\0\0\0\x01\0\0\0\0\0\0\0", 16,
                                    {{IFLA_IFNAME, bytes(40, 'n')}}));
  ASSERT_EQ(t->link_count, 1);
  // The 40-byte name is cut to leave room for the terminating NUL.
  EXPECT_EQ(std::string(t->links[0].name), std::string(kInterfaceName - 1, 'n'));
  feed(t.get(), v4("10.60.0.1", 99, 6));
  ASSERT_EQ(t->count4, 1);
  EXPECT_EQ(t->v4[0].prefix, 32);
  EXPECT_FALSE(accepts(*t, "10.60.0.2"));
}

TEST(InterfaceTable, CapacitiesCutAndNeverOverrun) {
  auto t = empty_table();
  // Starts at 1 because a link with index 0 is ignored. The ten links past the capacity are
  // dropped and the count stays at the limit.
  for (int i = 1; i <= kMaxInterfaces + 10; ++i)
    feed(t.get(), link(RTM_NEWLINK, i, kUp, ("x" + std::to_string(i)).c_str()));
  EXPECT_EQ(t->link_count, kMaxInterfaces);
  for (int i = 0; i < kMaxInterfaceAddresses + 10; ++i) {
    const std::string a = "fd00:" + std::to_string(i) + "::1";
    // The addresses are spread over interfaces 1 to 5, so removing one interface later frees some
    // of the slots and not all.
    feed(t.get(), v6(a.c_str(), 64, 1 + i % 5));
  }
  EXPECT_EQ(t->count6, kMaxInterfaceAddresses);
  // With the table full a new address is dropped and no change is reported.
  EXPECT_FALSE(feed(t.get(), v6("fd00:ffff::1", 64, 1)).changed);
  // Removing an interface makes room again.
  EXPECT_TRUE(feed(t.get(), link(RTM_DELLINK, 1, kUp, "x1")).changed);
  EXPECT_LT(t->count6, kMaxInterfaceAddresses);
  // The address refused above now fits, on interface 2 since interface 1 is gone.
  EXPECT_TRUE(feed(t.get(), v6("fd00:ffff::1", 64, 2)).changed);
}

// Mutated recordings: whatever the bytes, the table stays within its bounds.
TEST(InterfaceTable, MutatedRecordingsStayWithinBounds) {
  // The fixed seed gives the same mutations on each run, so a failing round can be repeated.
  std::mt19937 rng(1234);
  const bytes recording = join(host_dump());
  for (int round = 0; round < 2000; ++round) {
    bytes b = recording;
    // Overwrites 1 to 8 bytes at random places, which may be lengths, types or contents.
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    // Then cuts the buffer at a random length from 0 to its full size, so messages also end in the
    // middle of a header or an attribute.
    b.resize(rng() % (b.size() + 1));
    auto t = empty_table();
    // Even rounds feed the bytes as a dump and odd rounds as events, so both ways in get damaged
    // input.
    feed(t.get(), b, round % 2 == 0);
    ASSERT_GE(t->link_count, 0);
    ASSERT_LE(t->link_count, kMaxInterfaces);
    ASSERT_LE(t->count4, kMaxInterfaceAddresses);
    ASSERT_LE(t->count6, kMaxInterfaceAddresses);
    for (int i = 0; i < t->count4; ++i) ASSERT_LE(t->v4[i].prefix, 32);
    // A strlen below kInterfaceName shows that each name is still terminated inside its field.
    for (int i = 0; i < t->link_count; ++i) ASSERT_LT(std::strlen(t->links[i].name), kInterfaceName);
  }
}
