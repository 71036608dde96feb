// SPDX-License-Identifier: MIT
// The netlink watch against the kernel of a private namespace: after each
// change of addresses and links, read when the descriptor says so, the table
// lists what getifaddrs lists, in its order, and the on-link check, the IPv6
// scope and the adapter rows follow.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/adapters.h"
#include "net/netlink.h"
#include "netns.h"
#include "sender.h"
#include "net/source_check.h"

using namespace qmdns;
using namespace std::chrono_literals;
using qtest::sh;

namespace {

std::string entry_text(const char* name, int family, const void* addr, unsigned flags) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(family, addr, text, sizeof text);
  return std::string(name) + " " + text + ((flags & IFF_UP) != 0 ? " up" : " down");
}

// The independent view: what getifaddrs gives, IPv4 and IPv6 entries in order.
std::vector<std::string> system_listing() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr) continue;
    if (e->ifa_addr->sa_family == AF_INET)
      out.push_back(entry_text(e->ifa_name, AF_INET, &reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr,
                               e->ifa_flags));
    else if (e->ifa_addr->sa_family == AF_INET6)
      out.push_back(entry_text(e->ifa_name, AF_INET6, &reinterpret_cast<sockaddr_in6*>(e->ifa_addr)->sin6_addr,
                               e->ifa_flags));
  }
  freeifaddrs(list);
  return out;
}

// The table as it stands, without bringing it up to date.
std::vector<std::string> table_listing() {
  std::vector<std::string> out;
  netlink_table_read(table_read::current, [&](const interface_table& t) {
    for (auto [list, count, family] : {std::tuple{t.v4, t.count4, AF_INET}, std::tuple{t.v6, t.count6, AF_INET6}})
      for (int i = 0; i < count; ++i) {
        const interface_link* l = interface_table_link(t, list[i].index);
        out.push_back(entry_text(interface_address_name(t, list[i]), family, list[i].local, l ? l->flags : 0));
      }
  });
  return out;
}

// Reads the watch whenever its descriptor is readable, until pred holds or
// the time is up.
bool follow(int fd, const std::function<bool()>& pred, std::chrono::milliseconds within) {
  const auto deadline = qtest::clock::now() + within;
  for (;;) {
    if (pred()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - qtest::clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & POLLIN) != 0) netlink_watch_read(fd);
  }
}

bool heard(const char* addr) {
  const sender_info s = qtest::sender(addr, 5353);
  return source_on_link(&s);
}

int index_of(const char* name) { return static_cast<int>(if_nametoindex(name)); }

class NetlinkWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = netlink_watch_open();
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    netlink_watch_close(fd_);
    sh("ip link del n0 2>/dev/null; ip addr flush dev q0 scope global; ip addr add 10.77.0.1/24 dev q0");
  }
  // Runs a change and waits, by the descriptor, for the table to list what
  // the system lists.
  void change(const std::string& cmd) {
    ASSERT_EQ(sh(cmd), 0) << cmd;
    EXPECT_TRUE(follow(fd_, [] { return table_listing() == system_listing(); }, 1s)) << cmd;
    EXPECT_EQ(table_listing(), system_listing()) << cmd;
  }
  int fd_ = -1;
};

}  // namespace

TEST_F(NetlinkWatch, TheDumpListsWhatTheSystemLists) {
  EXPECT_EQ(table_listing(), system_listing());
  EXPECT_FALSE(netlink_watch_read(fd_));  // nothing changed
  EXPECT_TRUE(heard("10.77.0.9"));
  EXPECT_FALSE(heard("10.88.0.5"));
}

TEST_F(NetlinkWatch, AnAddressChangeReachesTheOnLinkCheckWithinASecond) {
  const std::uint64_t before = netlink_table_generation();
  ASSERT_EQ(sh("ip addr add 10.88.0.1/24 dev q0"), 0);
  const auto added = qtest::clock::now();
  EXPECT_TRUE(follow(fd_, [] { return heard("10.88.0.5"); }, 1s));
  EXPECT_LT(qtest::clock::now() - added, 1s);
  EXPECT_GT(netlink_table_generation(), before);

  ASSERT_EQ(sh("ip addr del 10.88.0.1/24 dev q0"), 0);
  EXPECT_TRUE(follow(fd_, [] { return !heard("10.88.0.5"); }, 1s));
  EXPECT_TRUE(heard("10.77.0.9"));
  EXPECT_EQ(table_listing(), system_listing());
}

// The table's order is the kernel's after events too, not only after a dump:
// adapters are chosen by it.
TEST_F(NetlinkWatch, EventsKeepTheSystemsOrder) {
  change("sysctl -qw net.ipv4.conf.q0.promote_secondaries=1");
  change("ip addr add 10.77.0.5/24 dev q0");             // a secondary
  change("ip addr add 10.79.0.1/24 dev q0 label q0:7");  // a primary, labelled
  change("ip addr add 10.80.0.1/32 dev q0 scope link");
  change("ip addr del 10.77.0.1/24 dev q0");  // 10.77.0.5 is promoted
  change("ip -6 addr add fd00:88::1/64 dev q0 nodad");
  change("ip -6 addr add fd00:88::2/64 dev q0 nodad");
  // Without DAD: a tentative address is listed at once but announced only
  // when its DAD starts, up to a second later.
  change("ip link add n0 type veth peer name n1 && "
         "sysctl -qw net.ipv6.conf.n0.accept_dad=0 net.ipv6.conf.n1.accept_dad=0");
  change("ip addr add 10.81.0.1/24 dev n1 && ip addr add 10.82.0.1/24 dev n0");
  change("ip link set n0 up && ip link set n1 up");
  change("ip -6 addr add fd00:89::1/64 dev n1 nodad");
  change("ip link set n0 down");
  change("ip link del n0");
}

TEST_F(NetlinkWatch, LinkDownAndUpAndTheScopeOfAnIPv6Address) {
  ASSERT_EQ(sh("ip link add n0 type veth peer name n1 && sysctl -qw net.ipv6.conf.n0.accept_dad=0 && "
               "ip link set n0 up && ip link set n1 up && ip addr add 10.83.0.1/24 dev n0"),
            0);
  const int n0 = index_of("n0");
  ASSERT_GT(n0, 0);
  const auto n0_up = [&](bool want) {
    return [&, want] {
      bool up = false;
      netlink_table_read(table_read::current, [&](const interface_table& t) {
        const interface_link* l = interface_table_link(t, static_cast<std::uint32_t>(n0));
        up = l != nullptr && (l->flags & IFF_UP) != 0;
      });
      return up == want;
    };
  };
  const auto has_row = [] {
    adapter_info rows[kMaxAdapters];
    const int n = enumerate_adapters(rows);
    for (int i = 0; i < n; ++i)
      if (std::string(rows[i].name) == "n0") return true;
    return false;
  };
  EXPECT_TRUE(follow(fd_, n0_up(true), 1s));
  EXPECT_TRUE(has_row());
  ASSERT_EQ(sh("ip link set n0 down"), 0);
  EXPECT_TRUE(follow(fd_, n0_up(false), 1s));
  EXPECT_FALSE(has_row());
  ASSERT_EQ(sh("ip link set n0 up"), 0);
  EXPECT_TRUE(follow(fd_, n0_up(true), 1s));
  EXPECT_TRUE(has_row());

  // The scope of a send follows the interface that holds the address.
  ASSERT_EQ(sh("ip -6 addr add fd00:83::1/64 dev n0 nodad"), 0);
  EXPECT_TRUE(follow(fd_, [&] { return ipv6_scope_for("fd00:83::1") == n0; }, 1s));
  ASSERT_EQ(sh("ip -6 addr del fd00:83::1/64 dev n0 && ip -6 addr add fd00:83::1/64 dev q0 nodad"), 0);
  EXPECT_TRUE(follow(fd_, [&] { return ipv6_scope_for("fd00:83::1") == qtest::iface_index(); }, 1s));
  ASSERT_EQ(sh("ip link del n0"), 0);
  EXPECT_TRUE(follow(fd_, [&] { return ipv6_scope_for("fd00:83::1") == qtest::iface_index() && !n0_up(true)(); }, 1s));
}

// The adapter readers want the system as it is now: they apply what is
// pending themselves, so the loop's reading cannot be overtaken.
TEST_F(NetlinkWatch, AdapterReadersSeeAChangeAtOnce) {
  ASSERT_EQ(sh("ip addr add 10.84.0.1/24 dev q0"), 0);
  adapter_info rows[kMaxAdapters];
  const int n = enumerate_adapters(rows);
  bool found = false;
  for (int i = 0; i < n; ++i) found = found || std::string(rows[i].ip) == "10.84.0.1";
  EXPECT_TRUE(found);
  // The watch still reports the change it did not read itself.
  EXPECT_TRUE(netlink_watch_read(fd_));
  EXPECT_FALSE(netlink_watch_read(fd_));
}

// A queue that overflowed lost events: the table is read afresh.
TEST_F(NetlinkWatch, LostEventsMakeTheTableReadAgain) {
  const int small = 1024;
  ASSERT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string cmd = "true";
  for (int i = 1; i <= 120; ++i) cmd += " && ip addr add 10.85." + std::to_string(i) + ".1/24 dev q0";
  ASSERT_EQ(sh(cmd), 0);
  EXPECT_TRUE(follow(fd_, [] { return table_listing() == system_listing(); }, 2s));
  EXPECT_TRUE(heard("10.85.120.9"));
}

// Every open gives a descriptor on the one watch; the table is kept until the
// last is closed, and then the on-link check reads the kernel again.
TEST(NetlinkWatches, ShareOneSocketAndFallBackWhenAllAreClosed) {
  const int a = netlink_watch_open();
  const int b = netlink_watch_open();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  ASSERT_EQ(sh("ip addr add 10.86.0.1/24 dev q0"), 0);
  EXPECT_TRUE(follow(b, [] { return heard("10.86.0.5"); }, 1s));
  EXPECT_TRUE(netlink_watch_read(a));  // a was told too
  netlink_watch_close(b);
  ASSERT_EQ(sh("ip addr del 10.86.0.1/24 dev q0"), 0);
  EXPECT_TRUE(follow(a, [] { return !heard("10.86.0.5"); }, 1s));
  netlink_watch_close(a);

  // Descriptors that are not the watch's are neither read nor closed.
  const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(netlink_watch_read(other));
  netlink_watch_close(other);
  EXPECT_EQ(close(other), 0);

  ASSERT_EQ(sh("ip addr add 10.87.0.1/24 dev q0"), 0);
  EXPECT_TRUE(qtest::eventually([] { return heard("10.87.0.5"); }, 5s));
  ASSERT_EQ(sh("ip addr del 10.87.0.1/24 dev q0"), 0);
  EXPECT_TRUE(qtest::eventually([] { return !heard("10.87.0.5"); }, 5s));
}

// The loop's thread reads the watch while other threads check senders, look
// up scopes and list adapters; under ThreadSanitizer this shows the locking.
TEST(NetlinkWatches, ReadersOnOtherThreadsWhileTheLoopReads) {
  const int fd = netlink_watch_open();
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) netlink_watch_read(fd);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<long> checks{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        if (r == 0) heard("10.89.0.5");
        if (r == 1) ipv6_scope_for("fd00:89::1");
        if (r == 2) {
          adapter_info rows[kMaxAdapters];
          enumerate_adapters(rows);
        }
        checks.fetch_add(1);
      }
    });
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(sh("ip addr add 10.89.0.1/24 dev q0 && ip -6 addr add fd00:89::1/64 dev q0 nodad"), 0);
    EXPECT_TRUE(qtest::eventually([] { return heard("10.89.0.5"); }, 1s));
    ASSERT_EQ(sh("ip addr del 10.89.0.1/24 dev q0 && ip -6 addr del fd00:89::1/64 dev q0"), 0);
    EXPECT_TRUE(qtest::eventually([] { return !heard("10.89.0.5"); }, 1s));
  }
  stop.store(true);
  loop.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(checks.load(), 0);
  netlink_watch_close(fd);
}
