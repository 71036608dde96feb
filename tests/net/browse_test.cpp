// SPDX-License-Identifier: MIT
// Browsing on the wire, in the test's private namespace: the seed query of
// both ways of browsing, what a second host's announcement leaves in the
// cache, stopping, and the failures of the own socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "browser/browser.h"
#include "context.h"
#include "mdns.h"
#include "netns.h"
#include "wire.h"

using namespace qmdns;
using namespace std::chrono_literals;
using qtest::cached;
using qtest::datagram;
using qtest::raw_record;
using nlohmann::json;

namespace {

constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, SRV = 33;

// The service-enumeration query, written out by hand.
const std::vector<std::uint8_t> kSeed = qtest::hex(
    "0000 0000 0001 0000 0000 0000"
    "09 5f 73 65 72 76 69 63 65 73"  // _services
    "07 5f 64 6e 73 2d 73 64"        // _dns-sd
    "04 5f 75 64 70"                 // _udp
    "05 6c 6f 63 61 6c 00"           // local
    "000c 0001");
// The first of a start asks for unicast answers as well (the top bit of its
// class): a responder that announced within the last second would not
// multicast its answer again so soon.
const std::vector<std::uint8_t> kFirstSeed = [] {
  std::vector<std::uint8_t> s = kSeed;
  s[s.size() - 2] = 0x80;
  return s;
}();

using qtest::thread_count;

std::vector<datagram> seeds(const std::vector<datagram>& all) {
  std::vector<datagram> out;
  for (const auto& d : all) {
    qtest::message m = qtest::decode(d.bytes);
    if (m.ok && (m.flags & 0x8000) == 0 && m.questions.size() == 1 &&
        m.questions[0].name == "_services._dns-sd._udp.local")
      out.push_back(d);
  }
  return out;
}

json results() {
  const std::string text = mdns_browse_results();
  json doc = json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << text;
  return doc.is_discarded() ? json::array() : doc;
}

const json* row_of(const json& doc, const std::string& name, int type) {
  for (const auto& r : doc)
    if (r["name"] == name && r["rrtype"] == type) return &r;
  return nullptr;
}

int bound_port(int fd, std::string* addr) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  *addr = text;
  return ntohs(a.sin_port);
}

class Browse : public ::testing::Test {
 protected:
  void SetUp() override { qtest::reset_browsing_context(); }
  void TearDown() override {
    mdns_browse_stop();
    mdns_stop();
    mdns_browse_clear();
  }
};

}  // namespace

TEST_F(Browse, SharedWaySendsOneSeedFromTheResponderSocket) {
  for (int port : {5353, 5354}) {
    SCOPED_TRACE(port);
    qtest::listener group(port, false);
    ASSERT_EQ(mdns_start(port == 5353 ? 0 : port), 0);
    const int threads = thread_count();
    group.clear();

    ASSERT_EQ(mdns_browse_start(), 0);
    ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) { return !seeds(v).empty(); }, 3s));
    // The repeats wait a second, then twice as long each time (RFC 6762,
    // 5.2): in 2.5 s the first and one repeat.
    std::this_thread::sleep_for(2500ms);
    const std::vector<datagram> got = seeds(group.snapshot());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, kFirstSeed);
    EXPECT_EQ(got[1].bytes, kSeed);
    EXPECT_GE(got[1].at - got[0].at, 900ms);
    for (const auto& d : got) EXPECT_EQ(d.source_port(), port) << "sent from the responder's socket";
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(g_ctx.sockets.browse.load(), -1);
    // The loop reads the responder's sockets and the link watch, no socket of the browser's own.
    for (int i = 0; i < g_ctx.loop.watch_count; ++i) {
      const int fd = g_ctx.loop.watches[i].fd;
      EXPECT_TRUE(fd == g_ctx.sockets.sock4.load() || fd == g_ctx.sockets.sock6.load() || fd == g_ctx.netlink_fd) << fd;
    }

    EXPECT_EQ(mdns_browse_start(), -7);
    EXPECT_STREQ(mdns_last_error(), "browse already running");
    EXPECT_EQ(mdns_browse_stop(), 0);
    EXPECT_EQ(g_ctx.browser.browsing.load(), 0);
    EXPECT_EQ(mdns_stop(), 0);
  }
}

TEST_F(Browse, OwnSocketBindsMdnsPortSeedsCapturesAndStops) {
  qtest::peer_ns peer;
  // The responder ran on another port last; the browser still takes 5353.
  ASSERT_EQ(mdns_start(5400), 0);
  ASSERT_EQ(mdns_stop(), 0);
  ASSERT_EQ(g_ctx.sockets.port, 5400);
  qtest::listener group(5353, false);
  const int threads = thread_count();

  const auto started = qtest::clock::now();
  ASSERT_EQ(mdns_browse_start(), 0);
  const int fd = g_ctx.sockets.browse.load();
  ASSERT_GE(fd, 0);
  std::string addr;
  EXPECT_EQ(bound_port(fd, &addr), 5353);
  EXPECT_EQ(addr, "0.0.0.0");
  EXPECT_EQ(thread_count(), threads + 1);
  EXPECT_EQ(mdns_browse_start(), -7);
  EXPECT_STREQ(mdns_last_error(), "browse already running");

  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) { return seeds(v).size() >= 2; }, 5s));
  const std::vector<datagram> got = seeds(group.snapshot());
  EXPECT_LT(got[0].at - started, 1s) << "the first seed goes out at once";
  EXPECT_LT(got[1].at - started, 3500ms) << "the thread's seed follows within about two seconds";
  EXPECT_EQ(got[0].bytes, kFirstSeed);
  for (const auto& d : got) {
    if (&d != &got[0]) {
      EXPECT_EQ(d.bytes, kSeed);
    }
    EXPECT_EQ(d.source_port(), 5353);
  }

  send_from_peer(peer, qtest::make_response(
                           0, {{"_http._tcp.local", PTR, 1, 4500, qtest::rdata_name("web._http._tcp.local")},
                               {"web._http._tcp.local", SRV, 0x8001, 120, qtest::rdata_srv(8080, "peer.local")},
                               {"web._http._tcp.local", TXT, 0x8001, 4500, qtest::rdata_txt({"path=/", "v=1"})},
                               {"peer.local", A, 0x8001, 120, qtest::rdata_a(qtest::kPeerAddr4)},
                               {"brief.local", A, 0x8001, 2, qtest::rdata_a(qtest::kPeerAddr4)}}));
  ASSERT_TRUE(qtest::eventually([] { return cached("brief.local", A) && cached("peer.local", A); }, 5s));
  // Nothing reads the results meanwhile: the thread's once-a-second prune removes it.
  EXPECT_TRUE(qtest::eventually([] { return !cached("brief.local", A); }, 5s));

  const auto stopping = qtest::clock::now();
  EXPECT_EQ(mdns_browse_stop(), 0);
  EXPECT_LT(qtest::clock::now() - stopping, 2s);
  EXPECT_TRUE(qtest::eventually([&] { return thread_count() == threads; }, 2s));
  EXPECT_EQ(g_ctx.sockets.browse.load(), -1);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF) << "the browse socket is closed";

  // The cache outlives the browse.
  const json doc = results();
  ASSERT_EQ(doc.size(), 4u) << doc.dump();
  const json* ptr = row_of(doc, "_http._tcp.local", PTR);
  const json* srv = row_of(doc, "web._http._tcp.local", SRV);
  const json* txt = row_of(doc, "web._http._tcp.local", TXT);
  const json* a = row_of(doc, "peer.local", A);
  ASSERT_TRUE(ptr && srv && txt && a) << doc.dump();
  EXPECT_EQ((*ptr)["target"], "web._http._tcp.local");
  EXPECT_EQ((*srv)["port"], 8080);
  EXPECT_EQ((*srv)["target"], "peer.local");
  EXPECT_EQ((*txt)["txt"], "path=/;v=1");
  EXPECT_EQ((*a)["ip"], qtest::kPeerAddr4);
  for (const json* r : {ptr, srv, txt, a}) EXPECT_EQ((*r)["from"], qtest::kPeerAddr4);

  EXPECT_EQ(mdns_browse_stop(), 0) << "stopping twice";
}

// Record sets on the wire: two addresses of one host are two rows; a goodbye
// with other data, a record from a port other than 5353 and a record without
// the cache-flush bit neither erase nor replace what the host announced. Each
// step ends with a marker record, so that once it is cached the datagrams
// before it were read.
TEST_F(Browse, ForgedGoodbyesAndRecordsWithoutFlushLeaveTheRealRecords) {
  qtest::peer_ns peer;
  ASSERT_EQ(mdns_browse_start(), 0);
  auto addresses = [] {
    std::vector<std::string> out;
    for (const auto& r : results())
      if (r["name"] == "host.local" && r["rrtype"] == A) out.push_back(r["ip"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  int markers = 0;
  auto settle = [&] {
    const std::string marker = "marker" + std::to_string(++markers) + ".local";
    send_from_peer(peer, qtest::make_response(0, {{marker, A, 0x8001, 120, qtest::rdata_a(qtest::kPeerAddr4)}}));
    ASSERT_TRUE(qtest::eventually([&] { return cached(marker.c_str(), A); }, 5s)) << marker;
  };
  send_from_peer(peer, qtest::make_response(
                           0, {{"host.local", A, 0x8001, 120, qtest::rdata_a("10.77.0.2")},
                               {"host.local", A, 0x8001, 120, qtest::rdata_a("10.77.0.12")},
                               {"web._http._tcp.local", SRV, 0x8001, 120, qtest::rdata_srv(8080, "host.local")}}));
  settle();
  EXPECT_EQ(addresses(), (std::vector<std::string>{"10.77.0.12", "10.77.0.2"})) << "two addresses, two rows";

  send_from_peer(peer, qtest::make_response(
                           0, {{"host.local", A, 0x8001, 0, qtest::rdata_a("10.77.0.66")},
                               {"web._http._tcp.local", SRV, 0x8001, 0, qtest::rdata_srv(9090, "host.local")}}));
  ASSERT_TRUE(peer.multicast(qtest::make_response(0, {{"host.local", A, 0x8001, 0, qtest::rdata_a("10.77.0.2")}}),
                             40000));
  settle();
  EXPECT_EQ(addresses(), (std::vector<std::string>{"10.77.0.12", "10.77.0.2"})) << "forged goodbyes";
  const json doc = results();
  const json* srv = row_of(doc, "web._http._tcp.local", SRV);
  ASSERT_NE(srv, nullptr) << "a goodbye for the SRV to another port removed the real one";
  EXPECT_EQ((*srv)["port"], 8080);

  send_from_peer(peer, qtest::make_response(0, {{"host.local", A, 1, 120, qtest::rdata_a("10.77.0.77")}}));
  settle();
  EXPECT_EQ(addresses(), (std::vector<std::string>{"10.77.0.12", "10.77.0.2", "10.77.0.77"}))
      << "without the cache-flush bit a record joins the set";

  // The host's own goodbye withdraws exactly its record.
  send_from_peer(peer, qtest::make_response(0, {{"host.local", A, 0x8001, 0, qtest::rdata_a("10.77.0.12")}}));
  // It takes effect one second later (RFC 6762, section 10.1).
  EXPECT_TRUE(qtest::eventually(
      [&] { return addresses() == std::vector<std::string>{"10.77.0.2", "10.77.0.77"}; }, 5s));
}

TEST_F(Browse, HeldPortFailsTheBindAndLeavesBrowsingOff) {
  // A socket without SO_REUSEADDR/SO_REUSEPORT keeps 5353 to itself.
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const int threads = thread_count();

  EXPECT_EQ(mdns_browse_start(), -2);
  EXPECT_EQ(std::string(mdns_last_error()), "browse bind() failed with error " + std::to_string(EADDRINUSE));
  EXPECT_EQ(g_ctx.browser.browsing.load(), 0);
  EXPECT_EQ(g_ctx.sockets.browse.load(), -1);
  EXPECT_EQ(thread_count(), threads);
  close(blocker);

  ASSERT_EQ(mdns_browse_start(), 0) << "the port is free again";
  EXPECT_EQ(mdns_browse_stop(), 0);
}

// With multicast loopback the responder hears its own announcements. An
// address change right after the start leaves the start's announcement,
// carrying the old address, in the receive queue; it must not be taken for
// another host's claim on the name.
TEST_F(Browse, OwnAnnouncementAfterAnAddressChangeNeverRenames) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(mdns_set_addr("10.77.0.50"), 0);
    ASSERT_EQ(mdns_start(0), 0);
    ASSERT_EQ(mdns_set_addr(qtest::kAddr4), 0);
    std::this_thread::sleep_for(50ms);  // let the receive thread drain what came back
    ASSERT_EQ(mdns_stop(), 0);
    lock_hold hold;
    ASSERT_STREQ(g_ctx.responder.host.hostname, "quenlith");
    ASSERT_EQ(g_ctx.responder.probe.conflict_count, 0);
  }
}
