// SPDX-License-Identifier: MIT
// Only the local link is heard. A second host behind q1 sends from its
// on-link addresses and from addresses that are routed to it but lie off the
// link (192.0.2.7, fd00:99::7): the same query, conflicting answer or record
// for the browser is acted on from the first and dropped, without a reply, a
// rename or a cache entry, from the second, through the responder's IPv4 and
// IPv6 sockets and the browser's own socket alike.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "context.h"
#include "loop/loop.h"
#include "sender.h"
#include "mdns.h"
#include "claim.h"
#include "netns.h"
#include "net/source_check.h"
#include "wire.h"

using namespace qmdns;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t A = 1, PTR = 12;
constexpr const char* kOffLink4 = "192.0.2.7";
constexpr const char* kOffLink6 = "fd00:99::7";
constexpr const char* kOwn6 = "fd00:77::1";
constexpr const char* kPeer6 = "fd00:77::2";

// The peer's namespace, as the path that nsenter is given.
std::string peer_netns_path(const qtest::peer_ns& peer) {
  const std::string prefix = peer.prefix();
  const std::size_t at = prefix.find("/proc/");
  return prefix.substr(at, prefix.find(' ', at) - at);
}

// Runs fn on a thread that has entered the peer's namespace.
template <class Fn>
void in_peer(const qtest::peer_ns& peer, Fn fn) {
  std::thread([&] {
    const int ns = open(peer_netns_path(peer).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    fn();
  }).join();
}

// A UDP socket of the peer host bound to addr and port (0: any): made in the
// peer's namespace, and usable from any thread after.
int peer_socket(const qtest::peer_ns& peer, const std::string& addr, int port = 0) {
  int fd = -1;
  in_peer(peer, [&] {
    sockaddr_storage a{};
    socklen_t len;
    const std::size_t pct = addr.find('%');
    const std::string host = addr.substr(0, pct);
    if (host.find(':') != std::string::npos) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
      if (pct != std::string::npos) a6->sin6_scope_id = if_nametoindex(addr.substr(pct + 1).c_str());
      a6->sin6_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
      a4->sin_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof *a4;
    }
    fd = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

bool send_to(int fd, const std::vector<std::uint8_t>& msg, const std::string& addr, int port, unsigned scope = 0) {
  sockaddr_storage a{};
  socklen_t len;
  if (addr.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    a6->sin6_scope_id = scope;
    inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a4->sin_addr);
    len = sizeof *a4;
  }
  return sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), len) ==
         static_cast<ssize_t>(msg.size());
}

// Waits for a datagram with the given ID on fd; false when none comes.
bool reply_with_id(int fd, std::uint16_t id, std::chrono::milliseconds within) {
  const auto deadline = qtest::clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - qtest::clock::now());
    if (left <= 0ms) return false;
    timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    qtest::message m = qtest::decode(buf, static_cast<std::size_t>(n));
    if (m.ok && m.id == id) return true;
  }
}

std::uint64_t queries_received() {
  return nlohmann::json::parse(mdns_stats())["queries"].get<std::uint64_t>();
}

bool cached(const std::string& name) {
  for (const auto& row : nlohmann::json::parse(mdns_browse_results()))
    if (row["name"] == name) return true;
  return false;
}

std::string hostname() { return nlohmann::json::parse(mdns_stats())["hostname"].get<std::string>(); }

void reset_context() { qtest::reset_context(kOwn6); }

class SourceCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new qtest::peer_ns();
    // Off-link addresses of the peer host, routed to it from ours; on-link
    // IPv6 addresses of one prefix on both ends of the link.
    ASSERT_EQ(peer_->run("ip addr add 192.0.2.7/32 dev lo && ip -6 addr add fd00:99::7/128 dev lo && "
                         "ip -6 addr add fd00:77::2/64 dev q1 nodad"),
              0);
    qtest::add_global6(kOwn6);
    ASSERT_EQ(qtest::sh("ip route add 192.0.2.7/32 via 10.77.0.2 dev q0 && "
                        "ip -6 route add fd00:99::7/128 via fd00:77::2 dev q0"),
              0);
    peer_ll_ = qtest::sh_out(peer_->prefix() +
                             "ip -6 -o addr show dev q1 scope link | sed -n 's/.*inet6 \\([^/]*\\).*/\\1/p'");
    while (!peer_ll_.empty() && (peer_ll_.back() == '\n' || peer_ll_.back() == ' ')) peer_ll_.pop_back();
    source_check_forget();  // the table is read afresh with these addresses
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void TearDown() override {
    mdns_browse_stop();
    mdns_stop();
    mdns_browse_clear();
  }

  static qtest::peer_ns* peer_;
  static std::string peer_ll_;
};
qtest::peer_ns* SourceCheck::peer_ = nullptr;
std::string SourceCheck::peer_ll_;

sender_info sender(const char* addr) { return qtest::sender(addr, 0); }

}  // namespace

TEST_F(SourceCheck, TableComesFromTheKernel) {
  const struct {
    const char* addr;
    bool on_link;
  } cases[] = {
      {"10.77.0.2", true},   {"10.77.0.1", true}, {"10.77.0.254", true}, {kOffLink4, false}, {"10.77.1.2", false},
      {kPeer6, true},        {kOwn6, true},       {"fe80::99", true},     {kOffLink6, false}, {"fd00:77:1::2", false},
      {"127.0.0.1", true},   {"::1", true},
  };
  for (const auto& c : cases) {
    const sender_info s = sender(c.addr);
    EXPECT_EQ(source_on_link(&s), c.on_link) << c.addr;
  }
}

TEST_F(SourceCheck, AnAddressAddedOrRemovedCountsWithinAboutASecond) {
  const sender_info s = sender("10.88.0.5");
  ASSERT_FALSE(source_on_link(&s));
  ASSERT_EQ(qtest::sh("ip addr add 10.88.0.1/24 dev q0"), 0);
  EXPECT_TRUE(qtest::eventually([&] { return source_on_link(&s); }, 5s));
  ASSERT_EQ(qtest::sh("ip addr del 10.88.0.1/24 dev q0"), 0);
  EXPECT_TRUE(qtest::eventually([&] { return !source_on_link(&s); }, 5s));
}

// The off-link query goes first; the on-link one after it on the same
// socket is answered after it, so once its reply is in, a reply to the first
// would be in as well. The query counter shows that the dropped one never
// reached the handler.
TEST_F(SourceCheck, QueriesFromOffTheLinkGetNoReply) {
  reset_context();
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());  // names are answered once probed
  ASSERT_GE(g_ctx.sockets.sock6.load(), 0);
  const struct {
    const char* what;
    std::string off_link, on_link, to;
  } cases[] = {
      {"IPv4", kOffLink4, "10.77.0.2", qtest::kAddr4},
      {"IPv6 routed prefix", kOffLink6, kPeer6, kOwn6},
      {"IPv6 link-local asker", kOffLink6, peer_ll_ + "%q1", kOwn6},
  };
  std::uint16_t id = 0x5100;
  for (const auto& c : cases)
  for (const int port : {0, kDefaultPort, 53}) {
    SCOPED_TRACE(std::string(c.what) + ", port " + std::to_string(port));
    const int off = peer_socket(*peer_, c.off_link, port);
    const int on = peer_socket(*peer_, c.on_link);
    ASSERT_GE(off, 0);
    ASSERT_GE(on, 0);
    const std::uint64_t before = queries_received();
    const std::uint16_t off_id = ++id, on_id = ++id;
    ASSERT_TRUE(send_to(off, qtest::make_query(off_id, {{"quenlith.local", A}}), c.to, 5353));
    ASSERT_TRUE(send_to(on, qtest::make_query(on_id, {{"quenlith.local", A}}), c.to, 5353));
    EXPECT_TRUE(reply_with_id(on, on_id, 3s));
    EXPECT_FALSE(reply_with_id(off, off_id, 300ms));
    EXPECT_EQ(queries_received(), before + 1);
    close(off);
    close(on);
  }
}

// A query to the group may come from anywhere: it is a forged source off
// the link, most likely, aiming the reply at a third party. Whatever its
// port (an mDNS querier's, a resolver's, 53) and whether or not it asks for
// a unicast reply, it gets no copy of its own: only the groups hear the
// answer. An on-link query sent after it still gets its copy, so once that
// is in, a copy to the forged source would be in too.
TEST_F(SourceCheck, GroupQueriesFromOffTheLinkAreAnsweredOnTheGroupsOnly) {
  reset_context();
  qtest::listener group;
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());  // names are answered once probed
  ASSERT_GE(g_ctx.sockets.sock6.load(), 0);
  unsigned q1 = 0;
  in_peer(*peer_, [&] { q1 = if_nametoindex("q1"); });
  ASSERT_NE(q1, 0u);
  const struct {
    const char* what;
    int family;
    std::string off_link, on_link, group_addr;
  } families[] = {
      {"IPv4", AF_INET, kOffLink4, "10.77.0.2", "224.0.0.251"},
      {"IPv6", AF_INET6, kOffLink6, kPeer6, "ff02::fb"},
  };
  std::uint16_t id = 0x5300;
  for (const auto& f : families)
  for (const int port : {kDefaultPort, 40123, 53})
  for (const std::uint16_t qclass : {std::uint16_t{1}, std::uint16_t{0x8001}}) {
    SCOPED_TRACE(std::string(f.what) + ", port " + std::to_string(port) + (qclass == 1 ? "" : ", unicast wanted"));
    // Past the second since the last multicast of the record (RFC 6762, 6).
    g_mono_offset_ms.fetch_add(1000);
    const int off = peer_socket(*peer_, f.off_link, port);
    const int on = peer_socket(*peer_, f.on_link);
    ASSERT_GE(off, 0);
    ASSERT_GE(on, 0);
    const std::uint16_t off_id = ++id, on_id = ++id;
    const unsigned scope = f.family == AF_INET6 ? q1 : 0;
    if (f.family == AF_INET) {
      // The source lies on the peer's loopback: name the link the group is on.
      ip_mreqn via{};
      via.imr_ifindex = static_cast<int>(q1);
      ASSERT_EQ(setsockopt(off, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via), 0);
    }
    ASSERT_TRUE(send_to(off, qtest::make_query(off_id, {{"quenlith.local", A, qclass}}), f.group_addr, 5353, scope));
    EXPECT_TRUE(group.wait_for([&](const std::vector<qtest::datagram>& v) {
      for (const auto& d : v)
        if (d.family == f.family && qtest::decode(d.bytes).id == off_id) return true;
      return false;
    }, 3s)) << "the answer on the group";
    ASSERT_TRUE(send_to(on, qtest::make_query(on_id, {{"quenlith.local", A}}), f.group_addr, 5353, scope));
    EXPECT_TRUE(reply_with_id(on, on_id, 3s));
    EXPECT_FALSE(reply_with_id(off, off_id, 300ms)) << "a copy went off the link";
    close(off);
    close(on);
  }
}

TEST_F(SourceCheck, AnswersFromOffTheLinkChangeNothing) {
  reset_context();
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_EQ(mdns_browse_start(), 0);  // shared with the responder
  // Responses come from the mDNS port; from any other they are not heard at all.
  const int off4 = peer_socket(*peer_, kOffLink4, 5353);
  const int on4 = peer_socket(*peer_, "10.77.0.2", 5353);
  const int off6 = peer_socket(*peer_, kOffLink6, 5353);
  const int on6 = peer_socket(*peer_, kPeer6, 5353);
  ASSERT_GE(off4, 0);
  ASSERT_GE(on4, 0);
  ASSERT_GE(off6, 0);
  ASSERT_GE(on6, 0);
  auto ptr = [](const std::string& owner, std::uint16_t id) {
    return qtest::make_response(id, {{owner, PTR, 1, 4500, qtest::rdata_name("X." + owner)}});
  };
  auto claim = [](std::uint16_t id) {
    return qtest::make_response(id, {{"quenlith.local", A, 0x8001, 120, qtest::rdata_a("10.77.0.99")}});
  };
  // A claim on our name and a record for the browser, from off the link over
  // both families, then on each socket a record from on the link: once that
  // is cached, the ones before it on the same socket have been read.
  ASSERT_TRUE(send_to(off4, claim(1), qtest::kAddr4, 5353));
  ASSERT_TRUE(send_to(off4, ptr("_off4._tcp.local", 2), qtest::kAddr4, 5353));
  ASSERT_TRUE(send_to(off6, claim(3), kOwn6, 5353));
  ASSERT_TRUE(send_to(off6, ptr("_off6._tcp.local", 4), kOwn6, 5353));
  ASSERT_TRUE(send_to(on4, ptr("_on4._tcp.local", 5), qtest::kAddr4, 5353));
  ASSERT_TRUE(send_to(on6, ptr("_on6._tcp.local", 5), kOwn6, 5353));
  ASSERT_TRUE(qtest::eventually([] { return cached("_on4._tcp.local") && cached("_on6._tcp.local"); }, 3s));
  EXPECT_FALSE(cached("_off4._tcp.local"));
  EXPECT_FALSE(cached("_off6._tcp.local"));
  EXPECT_EQ(hostname(), "quenlith");

  // The same claim from on the link is heard.
  ASSERT_TRUE(send_to(on4, claim(6), qtest::kAddr4, 5353));
  EXPECT_TRUE(qtest::eventually([] { return hostname() != "quenlith"; }, 3s));
  close(off4);
  close(on4);
  close(off6);
  close(on6);
}

TEST_F(SourceCheck, TheBrowsersOwnSocketHearsOnlyTheLink) {
  reset_context();
  ASSERT_EQ(mdns_status(), 0);
  ASSERT_EQ(mdns_browse_start(), 0);  // own socket on 5353
  ASSERT_GE(g_ctx.sockets.browse.load(), 0);
  const int off = peer_socket(*peer_, kOffLink4, 5353);
  const int on = peer_socket(*peer_, "10.77.0.2", 5353);
  ASSERT_GE(off, 0);
  ASSERT_GE(on, 0);
  auto ptr = [](const std::string& owner, std::uint16_t id) {
    return qtest::make_response(id, {{owner, PTR, 1, 4500, qtest::rdata_name("X." + owner)}});
  };
  ASSERT_TRUE(send_to(off, ptr("_off._tcp.local", 7), qtest::kAddr4, 5353));
  ASSERT_TRUE(send_to(on, ptr("_on._tcp.local", 8), qtest::kAddr4, 5353));
  ASSERT_TRUE(qtest::eventually([] { return cached("_on._tcp.local"); }, 3s));
  EXPECT_FALSE(cached("_off._tcp.local"));
  close(off);
  close(on);
}

// A peer on the link may hold an address outside every prefix of ours (here a
// 169.254 fallback). What it sends to the group is heard, through the
// responder's socket and the browser's own alike; what it sends to our
// unicast address is still not.
TEST_F(SourceCheck, GroupTrafficFromTheLinkIsHeardWhateverItsSource) {
  ASSERT_EQ(peer_->run("ip addr add 169.254.10.20/16 dev q1"), 0);
  reset_context();
  const int ll = peer_socket(*peer_, "169.254.10.20", 5353);
  ASSERT_GE(ll, 0);
  auto ptr = [](const std::string& owner, std::uint16_t id) {
    return qtest::make_response(id, {{owner, PTR, 1, 4500, qtest::rdata_name("X." + owner)}});
  };

  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_EQ(mdns_browse_start(), 0);  // shared with the responder
  ASSERT_TRUE(send_to(ll, ptr("_unicast._tcp.local", 11), qtest::kAddr4, 5353));
  ASSERT_TRUE(send_to(ll, ptr("_group._tcp.local", 12), "224.0.0.251", 5353));
  EXPECT_TRUE(qtest::eventually([] { return cached("_group._tcp.local"); }, 3s));
  EXPECT_FALSE(cached("_unicast._tcp.local"));
  mdns_browse_stop();
  mdns_stop();

  ASSERT_EQ(mdns_browse_start(), 0);  // own socket on 5353
  ASSERT_GE(g_ctx.sockets.browse.load(), 0);
  ASSERT_TRUE(send_to(ll, ptr("_own._tcp.local", 13), "224.0.0.251", 5353));
  EXPECT_TRUE(qtest::eventually([] { return cached("_own._tcp.local"); }, 3s));
  close(ll);
  peer_->run("ip addr del 169.254.10.20/16 dev q1");
}
