// SPDX-License-Identifier: MIT
// Adapter listing, address choice, IPv6 scope and the interfaces report, on
// interfaces that each test makes in the private namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/context.h"
#include "net/adapters.h"
#include "mdns.h"
#include "net/netlink.h"
#include "netns.h"

using namespace qmdns;
using qtest::sh;

namespace {

// A veth pair that lives as long as the object. Both ends are left down; the
// peer end is brought up with up_peer, since without carrier an interface
// gets no link-local address.
class link_pair {
 public:
  link_pair(const std::string& name, const std::string& peer) : name_(name), peer_(peer) {
    // The single quotes let a name hold a double quote or a backslash, as one test needs; a name
    // with a single quote would break the command.
    EXPECT_EQ(sh("ip link add '" + name + "' type veth peer name '" + peer + "'"), 0) << name;
  }
  void up_peer() const { sh("ip link set '" + peer_ + "' up"); }
  // Deleting one end of a veth pair removes the other as well.
  ~link_pair() { sh("ip link del '" + name_ + "' 2>/dev/null"); }
  // A copy would delete the same link a second time, and too early for the object still using it.
  link_pair(const link_pair&) = delete;
  link_pair& operator=(const link_pair&) = delete;

 private:
  std::string name_;
  std::string peer_;
};

// Without duplicate address detection a link-local address is usable at once instead of staying
// tentative. Call it before the link is set up, since that is when the address is made.
void no_dad(const std::string& dev) { sh("sysctl -qw net.ipv6.conf." + dev + ".accept_dad=0"); }

std::vector<adapter_info> rows() {
  adapter_info out[kMaxAdapters];
  // Only the first n entries are filled in, so only those are copied.
  const int n = enumerate_adapters(out);
  return std::vector<adapter_info>(out, out + n);
}

// Lists the adapters afresh on each call and keeps the kernel's order, so a link with several IPv4
// addresses gives several rows.
std::vector<adapter_info> rows_named(const std::string& name) {
  std::vector<adapter_info> out;
  for (const auto& r : rows())
    if (name == r.name) out.push_back(r);
  return out;
}

TEST(Adapters, TheTestLinkGivesOneRowAndTheReportHasItsShape) {
  const std::string ll = qtest::link_local6();
  ASSERT_FALSE(ll.empty());
  std::vector<adapter_info> all = rows();
  ASSERT_EQ(all.size(), 1u);  // q1 has no IPv4 address and lo is loopback
  EXPECT_STREQ(all[0].ip, qtest::kAddr4);
  EXPECT_EQ(all[0].ip6, ll);
  EXPECT_STREQ(all[0].name, "q0");
  EXPECT_STREQ(all[0].gateway, "");
  EXPECT_EQ(all[0].up, 1);
  EXPECT_EQ(all[0].loopback, 0);
  // The library does not run: the link's own fields say it is not joined and publishes nothing.
  EXPECT_EQ(std::string(mdns_interfaces()), "[{\"ip\":\"10.77.0.1\",\"ip6\":\"" + ll +
                                                "\",\"name\":\"q0\",\"gateway\":\"\",\"up\":1,\"loopback\":0,"
                                                "\"index\":" + std::to_string(qtest::iface_index()) +
                                                ",\"joined4\":false,\"joined6\":false,\"published\":[]}]");
  char best[kLabelText];
  char best6[kLabelText];
  ASSERT_TRUE(choose_addresses(nullptr, best, best6));
  EXPECT_STREQ(best, qtest::kAddr4);
}

// A table of the given IPv6 addresses, in order, as the kernel would list
// them; each name is a link of its own.
struct fake_listing {
  struct entry {
    std::string name;
    std::string addr;
  };
  // Entries with the same name share one link, and each entry adds one IPv6 address that refers to
  // its link by index. For {e1, e0x, e0} the links get the indexes 1, 2 and 3; for {e0, e0} there
  // is one link with index 1 and two addresses. The lists must stay within the table's arrays, as
  // nothing here checks that.
  explicit fake_listing(const std::vector<entry>& entries) : table(std::make_unique<interface_table>()) {
    interface_table_clear(table.get());
    interface_table& t = *table;
    for (const entry& e : entries) {
      // 0 stands for "no link yet", which works because the indexes given below start at 1.
      std::uint32_t index = 0;
      for (int i = 0; i < t.link_count && index == 0; ++i)
        if (e.name == t.links[i].name) index = t.links[i].index;
      if (index == 0) {
        interface_link& link = t.links[t.link_count++];
        link = interface_link{};
        // The count has already been raised, so the first link gets index 1.
        link.index = index = static_cast<std::uint32_t>(t.link_count);
        link.flags = IFF_UP;
        std::snprintf(link.name, sizeof link.name, "%s", e.name.c_str());
      }
      interface_address& a = t.v6[t.count6++];
      a = interface_address{};
      a.index = index;
      a.family = AF_INET6;
      inet_pton(AF_INET6, e.addr.c_str(), a.local);
    }
  }
  std::unique_ptr<interface_table> table;
};

TEST(Adapters, CompanionIPv6PrefersAnAddressThatIsNotLinkLocal) {
  struct row {
    const char* what;
    std::vector<fake_listing::entry> listing;
    const char* want;
  };
  const row table[] = {
      {"link-local listed first", {{"e0", "fe80::1"}, {"e0", "fd00::1"}}, "fd00::1"},
      {"link-local listed last", {{"e0", "2001:db8::1"}, {"e0", "fe80::1"}}, "2001:db8::1"},
      {"fe80::/10 reaches febf::", {{"e0", "febf::1"}, {"e0", "fec0::1"}}, "fec0::1"},
      {"only link-local: the first", {{"e0", "fe80::2"}, {"e0", "fe80::1"}}, "fe80::2"},
      {"loopback address skipped", {{"e0", "::1"}, {"e0", "fe80::3"}}, "fe80::3"},
      {"other interfaces ignored", {{"e1", "fd00::9"}, {"e0x", "fd00::8"}, {"e0", "fe80::4"}}, "fe80::4"},
      {"none", {{"e1", "fd00::9"}}, ""},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.what);
    fake_listing listing(r.listing);
    // The filler shows whether the call writes its output: the row without a match expects an
    // empty text, not an untouched buffer.
    char out[kLabelText] = "junk";
    companion_from_table(*listing.table, "e0", out);
    EXPECT_STREQ(out, r.want);
  }

  // The same on real interfaces: the kernel lists a global address before
  // the link-local one, whichever came first.
  link_pair a("a0", "a1"), c("c0", "c1"), d("d0", "d1");
  no_dad("a0");
  no_dad("c0");
  // With IPv6 off, d0 has an IPv4 address and no companion, which must give a row with an empty
  // ip6 and not lose the row.
  sh("sysctl -qw net.ipv6.conf.d0.disable_ipv6=1");
  sh("ip link set a0 up && ip -6 addr add fd00:a::1/64 dev a0 nodad && ip addr add 10.88.0.1/24 dev a0");
  sh("ip link set c0 up && ip addr add 10.89.0.1/24 dev c0");
  sh("ip link set d0 up && ip addr add 10.90.0.1/24 dev d0");
  a.up_peer();
  c.up_peer();
  d.up_peer();
  // a0 must hold a link-local address too, or the check that the global one is preferred would
  // prove nothing.
  ASSERT_FALSE(qtest::link_local6("a0").empty());
  const std::string c0_ll = qtest::link_local6("c0");
  ASSERT_FALSE(c0_ll.empty());
  ASSERT_EQ(rows_named("a0").size(), 1u);
  EXPECT_STREQ(rows_named("a0")[0].ip6, "fd00:a::1");
  ASSERT_EQ(rows_named("c0").size(), 1u);
  EXPECT_EQ(rows_named("c0")[0].ip6, c0_ll);
  ASSERT_EQ(rows_named("d0").size(), 1u);
  EXPECT_STREQ(rows_named("d0")[0].ip6, "");
}

TEST(Adapters, DownLoopbackAndLinkLocalAddressesGiveNoRow) {
  link_pair e("e0", "e1"), f("f0", "f1"), g("g0", "g1");
  sh("ip addr add 10.91.0.1/24 dev e0");  // e0 stays down
  sh("ip link set f0 up && ip addr add 169.254.5.5/16 dev f0");
  // This address sits on lo, which no link_pair deletes, so the test removes it itself at its end.
  sh("ip addr add 10.92.0.1/32 dev lo");
  no_dad("g0");
  sh("ip link set g0 up && ip addr add 10.94.0.1/24 dev g0 && ip addr add 10.94.0.2/24 dev g0 && "
     "ip addr add 127.5.0.1/32 dev g0");
  g.up_peer();
  ASSERT_FALSE(qtest::link_local6("g0").empty());
  EXPECT_TRUE(rows_named("e0").empty());
  EXPECT_TRUE(rows_named("f0").empty());
  EXPECT_TRUE(rows_named("lo").empty());
  std::vector<adapter_info> two = rows_named("g0");
  ASSERT_EQ(two.size(), 2u);  // 127.5.0.1 gives none
  EXPECT_STREQ(two[0].ip, "10.94.0.1");
  EXPECT_STREQ(two[1].ip, "10.94.0.2");
  EXPECT_STRNE(two[0].ip6, "");
  // The IPv6 address belongs to the interface, so both IPv4 rows of g0 carry the same one.
  EXPECT_STREQ(two[0].ip6, two[1].ip6);
  EXPECT_EQ(rows().size(), 3u);  // with q0's
  sh("ip addr del 10.92.0.1/32 dev lo");
}

// The index getifaddrs gives for the first entry whose address is text.
int reference_scope(const std::string& text) {
  // The result is -1 when the list can't be read and 0 when no entry has that text. An address
  // held by two interfaces gives the one listed first.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int index = 0;
  for (const ifaddrs* e = list; e != nullptr && index == 0; e = e->ifa_next) {
    // ifa_addr is null for an interface entry without an address, so it is tested before the
    // family is read.
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET6) continue;
    char buf[INET6_ADDRSTRLEN];
    // inet_ntop writes the canonical text, so the comparison below is one of spelling as well as
    // of address.
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr, buf, sizeof buf);
    if (text == buf) index = static_cast<int>(if_nametoindex(e->ifa_name));
  }
  freeifaddrs(list);
  return index;
}

std::vector<std::string> all_ipv6_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET6) continue;
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr, buf, sizeof buf);
    out.push_back(buf);
  }
  freeifaddrs(list);
  return out;
}

TEST(Adapters, Ipv6ScopeMatchesTheCanonicalTextOnly) {
  link_pair a("a0", "a1");
  sh("ip -6 addr add fd00:a::1/64 dev a0 nodad");  // a0 down: no flag test here
  const int a0 = static_cast<int>(if_nametoindex("a0"));
  ASSERT_GT(a0, 0);
  struct row {
    std::string text;
    int want;
  };
  const row table[] = {
      {"fd00:a::1", a0},
      {"FD00:A::1", 0},
      {"fd00:000a::1", 0},
      {"fd00:a:0:0:0:0:0:1", 0},
      {"fd00:dead::1", 0},
      {qtest::link_local6(), qtest::iface_index()},
      {"::1", static_cast<int>(if_nametoindex("lo"))},
  };
  // Three of the rows spell a0's own address in another way, in capitals, with leading zeros or
  // without "::", and still want 0: the text itself must match.
  for (const row& r : table) EXPECT_EQ(ipv6_scope_for(r.text.c_str()), r.want) << r.text;
  // Then every IPv6 address present is looked up and compared with what getifaddrs says, which
  // also covers addresses the table doesn't name.
  for (const std::string& text : all_ipv6_addresses())
    EXPECT_EQ(ipv6_scope_for(text.c_str()), reference_scope(text)) << text;
}

TEST(Adapters, NamesWithQuotesAndBackslashesAreEscaped) {
  link_pair p("q\"x", "q\\y");
  sh("ip link set 'q\"x' up && ip link set 'q\\y' up && ip addr add 10.95.0.1/24 dev 'q\"x' && "
     "ip addr add 10.96.0.1/24 dev 'q\\y'");
  const std::string doc = mdns_interfaces();
  // Without the C++ escapes, the report must hold q\"x for the link q"x, and q\\y for the link
  // q\y.
  EXPECT_NE(doc.find("\"name\":\"q\\\"x\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"name\":\"q\\\\y\""), std::string::npos) << doc;
  // The last argument turns off exceptions: a text that does not parse gives a discarded value,
  // which the next check reports together with the document.
  nlohmann::json parsed = nlohmann::json::parse(doc, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << doc;
  ASSERT_TRUE(parsed.is_array());
  std::vector<std::string> names;
  for (const auto& row : parsed) names.push_back(row.at("name").get<std::string>());
  EXPECT_NE(std::find(names.begin(), names.end(), "q\"x"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "q\\y"), names.end());
}

TEST(Adapters, MoreThan32AddressesGive32Rows) {
  link_pair h("h0", "h1");
  std::string cmd = "ip link set h0 up";
  // With q0's own address there are 41 candidates for 32 rows. The commands are joined with &&, so
  // the zero result below proves that all 40 were added.
  for (int i = 1; i <= 40; ++i) cmd += " && ip addr add 10.93.0." + std::to_string(i) + "/32 dev h0";
  ASSERT_EQ(sh(cmd), 0);
  EXPECT_EQ(rows().size(), 32u);
  nlohmann::json parsed = nlohmann::json::parse(std::string(mdns_interfaces()), nullptr, false);
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed.size(), 32u);
}

TEST(Adapters, ReportLeavesOutRowsThatDoNotFitAndStaysAnArray) {
  std::vector<adapter_info> crafted(kMaxAdapters);
  for (std::size_t i = 0; i < crafted.size(); ++i) {
    adapter_info& r = crafted[i];
    r = adapter_info{};
    std::snprintf(r.ip, sizeof r.ip, "10.0.0.%zu", i + 1);
    // Long rows first (each byte \u0001 takes six in JSON), then short ones
    // (a quote takes two).
    std::memset(r.name, i < crafted.size() / 2 ? 0x01 : '"', sizeof r.name - 1);
    r.up = 1;
  }
  char buf[8192];  // too small for every one of these rows
  const std::size_t len = write_interfaces_json(crafted.data(), static_cast<int>(crafted.size()), buf, sizeof buf);
  // The returned length leaves out the terminating zero, and the text must be whole even when rows
  // were dropped.
  EXPECT_EQ(len, std::strlen(buf));
  EXPECT_LT(len, sizeof buf);
  nlohmann::json parsed = nlohmann::json::parse(std::string(buf), nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << buf;
  ASSERT_GT(parsed.size(), 0u);
  EXPECT_LT(parsed.size(), crafted.size());
  // Shorter rows (quotes take two bytes each) still go in after longer ones were left out.
  EXPECT_EQ(parsed.back().at("name").get<std::string>(), std::string(127, '"'));
  EXPECT_EQ(parsed.front().at("name").get<std::string>(), std::string(127, '\x01'));

  // No rows still give a valid document, the two characters of an empty array.
  EXPECT_EQ(write_interfaces_json(crafted.data(), 0, buf, sizeof buf), 2u);
  EXPECT_STREQ(buf, "[]");
}

TEST(Adapters, AutoDetectedIPv6IsGlobalWhenOneExistsAndNeverLoopback) {
  link_pair j("j0", "j1"), i("i0", "i1");
  sh("ip -6 addr add fd00:d::1/64 dev j0 nodad");  // j0 is down: never chosen
  char out[kLabelText];
  auto_detect_ipv6(out);
  // rfind with position 0 tests for a prefix. While j0 is down, its global address doesn't count
  // and a link-local one is the best there is.
  EXPECT_EQ(std::string(out).rfind("fe80:", 0), 0u) << out;

  no_dad("i0");
  sh("ip link set i0 up && ip -6 addr add fd00:f::1/64 dev i0 nodad");  // no IPv4 on i0
  auto_detect_ipv6(out);
  EXPECT_STREQ(out, "fd00:f::1");
}

TEST(Adapters, AutoDetectedIPv4FallsBackToLoopbackWithAWarning) {
  lock_frame();
  {
    lock_hold hold;
    // A different address is put in first, so the check below shows that detection replaced it.
    set_addr_locked(qmdns::g_ctx.responder.host, "192.0.2.1");
    auto_detect_addresses_locked(g_ctx.responder.host, true, false);
    EXPECT_STREQ(g_ctx.responder.host.addr, qtest::kAddr4);
  }
  ASSERT_EQ(sh("ip link set q0 down"), 0);
  // Clears the text, so that the warning checked below can only come from the second detection.
  store_error("");
  {
    lock_hold hold;
    auto_detect_addresses_locked(g_ctx.responder.host, true, false);
    EXPECT_STREQ(g_ctx.responder.host.addr, "127.0.0.1");
  }
  EXPECT_STREQ(mdns_last_error(), "No non-loopback IPv4 adapter found; announcing on 127.0.0.1");
  // q0 gave the only row, and it is down now.
  EXPECT_EQ(std::string(mdns_interfaces()), "[]");
  // Taking q0 down drops its routes, so the multicast route is put back along with the link, which
  // other tests share.
  sh("ip link set q0 up && ip route replace 224.0.0.0/4 dev q0");
  // The link-local address went away with the link as well; the test ends only once it is known to
  // be back.
  EXPECT_FALSE(qtest::link_local6().empty());
}

}  // namespace
