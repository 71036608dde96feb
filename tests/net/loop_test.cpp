// SPDX-License-Identifier: MIT
// The receive loop on the wire, in the test's private namespace: it wakes
// for a job scheduled earlier than its wait and not otherwise, each datagram
// is handled once whichever way browsing reads, a full send queue stalls
// nothing, and a failed IPv4 group join is told.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "browser/browser.h"
#include "loop/loop.h"
#include "context.h"
#include "mdns.h"
#include "claim.h"
#include "netns.h"
#include "wire.h"

using namespace qmdns;
using namespace std::chrono_literals;
using qtest::cached;
using qtest::datagram;

namespace {

constexpr std::uint16_t A = 1, PTR = 12;

std::uint64_t queries_received() {
  lock_hold hold;
  return g_ctx.responder.queries_received;
}

bool is_seed(const datagram& d) {
  const qtest::message m = qtest::decode(d.bytes);
  return m.ok && (m.flags & 0x8000) == 0 && m.questions.size() == 1 &&
         m.questions[0].name == "_services._dns-sd._udp.local";
}

// Answers (QR set) naming the host, among the datagrams to the group.
int host_answers(const std::vector<datagram>& all) {
  int n = 0;
  for (const datagram& d : all) {
    const qtest::message m = qtest::decode(d.bytes);
    if (m.ok && (m.flags & 0x8000) != 0 && m.questions.empty() && !m.answers.empty() &&
        m.answers[0].name == "quenlith.local" && m.answers.size() == 1)
      ++n;
  }
  return n;
}

int seed_count(const std::vector<datagram>& all) {
  int n = 0;
  for (const datagram& d : all) n += is_seed(d) ? 1 : 0;
  return n;
}

using ms = std::chrono::milliseconds;
ms since(qtest::clock::time_point t0) { return std::chrono::duration_cast<ms>(qtest::clock::now() - t0); }

std::atomic<long> g_job_thread{0};
std::atomic<std::uint64_t> g_job_ran_at{0};

void note_job(void*, std::uint64_t) {
  g_job_thread.store(static_cast<long>(syscall(SYS_gettid)));
  g_job_ran_at.store(mono_ms());
}

long voluntary_switches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

class Loop : public ::testing::Test {
 protected:
  void SetUp() override { qtest::reset_browsing_context(); }
  void TearDown() override {
    loop_cancel(g_ctx.loop, job_kind::test, 1);
    loop_cancel(g_ctx.loop, job_kind::test, 2);
    mdns_browse_stop();
    mdns_stop();
    mdns_browse_clear();
  }
};

}  // namespace

// The loop's wait ends at the earliest job, including one scheduled from
// another thread while it waits for a later one; between jobs it sleeps.
TEST_F(Loop, WakesForAnEarlierJobAndOtherwiseSleeps) {
  ASSERT_EQ(mdns_browse_start(), 0);  // the loop runs for the own socket
  ASSERT_TRUE(g_ctx.loop.live);
  std::this_thread::sleep_for(1s);  // past the first repeat of the seed
  ASSERT_TRUE(loop_schedule(g_ctx.loop, job{job_kind::test, note_job, nullptr, 2, mono_ms() + 3600000, 0, 0}));
  g_job_thread.store(0);
  const std::uint64_t asked = mono_ms();
  ASSERT_TRUE(loop_schedule(g_ctx.loop, job{job_kind::test, note_job, nullptr, 1, asked + 100, 0, 0}));
  ASSERT_TRUE(qtest::eventually([] { return g_job_thread.load() != 0; }, 3s));
  EXPECT_GE(g_job_ran_at.load(), asked + 100);
  EXPECT_LT(g_job_ran_at.load(), asked + 2000);
  const long loop_tid = g_job_thread.load();
  EXPECT_NE(loop_tid, static_cast<long>(syscall(SYS_gettid))) << "jobs run in the loop thread";

  // Nothing is due for the next hour but that job and the seed in 30 s: the
  // loop does not wake in these two seconds (a tick of a second would show).
  const long before = voluntary_switches(loop_tid);
  std::this_thread::sleep_for(2s);
  const long after = voluntary_switches(loop_tid);
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 1);
}

std::atomic<int> g_extra_reads{0};

// Reads the test's eventfd; gives it up on the second read.
watch_result read_extra(void*, int fd, short) {
  std::uint64_t n;
  (void)!read(fd, &n, sizeof n);
  return g_extra_reads.fetch_add(1) + 1 < 2 ? watch_result::idle : watch_result::stop;
}

bool poke(int fd) {
  const std::uint64_t one = 1;
  return write(fd, &one, sizeof one) == sizeof one;
}

// A descriptor given to the loop (as the kernel's link watch and a DNS
// server's exchange are): read in the loop when it becomes readable, and no
// longer once its handler gives it up.
TEST_F(Loop, AWatchedDescriptorIsReadUntilItsHandlerGivesUp) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  g_extra_reads.store(0);
  ASSERT_EQ(mdns_browse_start(), 0);
  pthread_mutex_lock(&g_ctx.lifecycle);
  loop_halt(g_ctx.loop);
  ASSERT_TRUE(loop_watch(g_ctx.loop, fd, POLLIN, read_extra, nullptr));
  ASSERT_TRUE(loop_resume(g_ctx.loop, true));
  pthread_mutex_unlock(&g_ctx.lifecycle);
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(poke(fd));
    EXPECT_TRUE(qtest::eventually([&] { return g_extra_reads.load() == round; }, 2s)) << round;
  }
  ASSERT_TRUE(poke(fd));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(g_extra_reads.load(), 2) << "read after its handler gave it up";
  pthread_mutex_lock(&g_ctx.lifecycle);
  loop_halt(g_ctx.loop);
  loop_unwatch(g_ctx.loop, fd);
  loop_resume(g_ctx.loop, true);
  pthread_mutex_unlock(&g_ctx.lifecycle);
  close(fd);
}

// A responder started on 5353 while browsing reads its own socket on 5353:
// only the responder's socket hears the group from then on, so one query is
// answered once and counted once, and browsing still hears its peers.
TEST_F(Loop, ResponderTakesOverTheBrowseSocketAndAnswersOnce) {
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_browse_start(), 0);
  ASSERT_GE(g_ctx.sockets.browse.load(), 0);
  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) { return seed_count(v) >= 2; }, 5s));
  ASSERT_EQ(mdns_start(0), 0);
  EXPECT_EQ(g_ctx.sockets.browse.load(), -1) << "the own browse socket was closed";
  EXPECT_EQ(g_ctx.browser.browsing.load(), 1);
  // The loop reads the responder's sockets and the link watch, no socket of the browser's own.
  for (int i = 0; i < g_ctx.loop.watch_count; ++i) {
    const int fd = g_ctx.loop.watches[i].fd;
    EXPECT_TRUE(fd == g_ctx.sockets.sock4.load() || fd == g_ctx.sockets.sock6.load() || fd == g_ctx.netlink_fd) << fd;
  }
  // The probes and announcements come back to the group listener; wait them
  // out. They multicast the host's address just now, and a reply multicasts
  // it only a second after that (RFC 6762, section 6): the library's clock
  // moves on.
  ASSERT_TRUE(qtest::wait_claimed());
  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) { return v.size() >= 5; }, 3s));
  std::this_thread::sleep_for(400ms);
  group.clear();
  g_mono_offset_ms.fetch_add(1000);

  const std::uint64_t before = queries_received();
  qtest::client asker;
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x4242, {{"quenlith.local", A}}), "224.0.0.251", 5353));
  std::vector<datagram> replies;
  datagram d;
  while (asker.recv(&d, 1s)) replies.push_back(d);
  EXPECT_EQ(replies.size(), 1u) << "the asker's copies";
  EXPECT_EQ(host_answers(group.snapshot()), 1) << "the answers to the group";
  EXPECT_EQ(queries_received(), before + 1);

  ASSERT_TRUE(peer.multicast(qtest::make_response(0, {{"_http._tcp.local", PTR, 1, 4500,
                                                 qtest::rdata_name("web._http._tcp.local")}})));
  EXPECT_TRUE(qtest::eventually([] { return cached("_http._tcp.local", PTR); }, 5s));
}

// Browsing that shared the responder's sockets moves to a socket of its own
// when the responder stops: it goes on seeding and hearing its peers.
TEST_F(Loop, BrowsingMovesToAnOwnSocketWhenTheResponderStops) {
  qtest::peer_ns peer;
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_EQ(mdns_browse_start(), 0);
  ASSERT_EQ(g_ctx.sockets.browse.load(), -1);
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_stop(), 0);
  EXPECT_EQ(g_ctx.browser.browsing.load(), 1);
  const int fd = g_ctx.sockets.browse.load();
  ASSERT_GE(fd, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(ntohs(bound.sin_port), 5353);
  EXPECT_TRUE(g_ctx.loop.live);

  ASSERT_TRUE(group.wait_for([](const std::vector<datagram>& v) { return seed_count(v) >= 1; }, 3s))
      << "the own socket's repeat of the seed";
  ASSERT_TRUE(
      peer.multicast(qtest::make_response(0, {{"peer.local", A, 0x8001, 120, qtest::rdata_a(qtest::kPeerAddr4)}})));
  EXPECT_TRUE(qtest::eventually([] { return cached("peer.local", A); }, 5s));
  EXPECT_EQ(mdns_browse_start(), -7);
  EXPECT_EQ(mdns_browse_stop(), 0);
  EXPECT_FALSE(g_ctx.loop.live);
}

// A rename after a conflict is announced from the receiving thread: the three
// copies keep their 100 ms spacing (they are jobs, not one batch), and the
// loop answers meanwhile instead of pausing.
TEST_F(Loop, ARenameIsAnnouncedInStepsWhileTheLoopAnswers) {
  qtest::peer_ns peer;
  ASSERT_EQ(mdns_start(0), 0);
  qtest::listener group(5353, false);
  ASSERT_TRUE(qtest::wait_claimed());
  std::this_thread::sleep_for(500ms);  // past the start's announcements
  group.clear();
  ASSERT_TRUE(
      peer.multicast(qtest::make_response(0, {{"quenlith.local", A, 0x8001, 120, qtest::rdata_a("10.77.0.2")}})));
  auto renamed = [](const std::vector<datagram>& v) {
    std::vector<qtest::clock::time_point> at;
    for (const datagram& d : v) {
      const qtest::message m = qtest::decode(d.bytes);
      if (m.ok && (m.flags & 0x8000) != 0 && !m.answers.empty() && m.answers[0].name == "quenlith-2.local")
        at.push_back(d.at);
    }
    return at;
  };
  ASSERT_TRUE(group.wait_for([&](const std::vector<datagram>& v) { return !renamed(v).empty(); }, 3s));
  qtest::client asker;
  ASSERT_TRUE(asker.send_to(qtest::make_query(0x5151, {{"quenlith-2.local", A, 0x8001}}), qtest::kAddr4, 5353));
  datagram reply;
  ASSERT_TRUE(asker.recv(&reply, 2s));
  const auto answered = qtest::clock::now();
  ASSERT_TRUE(group.wait_for([&](const std::vector<datagram>& v) { return renamed(v).size() >= 3; }, 3s));
  std::this_thread::sleep_for(300ms);
  const std::vector<qtest::clock::time_point> at = renamed(group.snapshot());
  ASSERT_EQ(at.size(), 3u);
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 80ms);
    EXPECT_LT(at[i] - at[i - 1], 1s);
  }
  EXPECT_LT(answered, at[2]) << "the query waited for the burst";
}

// A send queue that does not drain (a tiny send buffer before a link that
// passes 100 bytes a second) must not hold up the library: the replies and
// bursts it cannot take are dropped and counted, and every call returns.
TEST_F(Loop, AFullSendQueueStallsNothing) {
  // Each query asks for a record of its own, so that each reply goes to the
  // group as well: a record is multicast at most once a second (RFC 6762,
  // section 6), and the clock is moved past the second of the announcements.
  constexpr int kQueries = 40;
  for (int i = 0; i < kQueries; ++i)
    ASSERT_GE(mdns_add_service("_http._tcp", ("web" + std::to_string(i)).c_str(), 8000 + i, nullptr), 0);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());
  g_mono_offset_ms.fetch_add(1000);
  const int one = 1;
  ASSERT_EQ(setsockopt(g_ctx.sockets.sock4.load(), SOL_SOCKET, SO_SNDBUF, &one, sizeof one), 0);
  ASSERT_EQ(qtest::sh("tc qdisc add dev q0 root tbf rate 800bit burst 1600 limit 1000000"), 0);
  const std::uint64_t dropped = g_sends_dropped.load();
  const std::uint64_t before = queries_received();
  qtest::client asker;
  for (std::uint16_t id = 1; id <= kQueries; ++id) {
    const std::string instance = "web" + std::to_string(id - 1) + "._http._tcp.local";
    ASSERT_TRUE(asker.send_to(qtest::make_query(id, {{instance, kTypeSrv}}), qtest::kAddr4, 5353));
  }
  EXPECT_TRUE(qtest::eventually([&] { return queries_received() == before + kQueries; }, 5s));

  auto t0 = qtest::clock::now();
  const std::string stats = mdns_stats();
  const ms stats_took = since(t0);
  t0 = qtest::clock::now();
  EXPECT_EQ(mdns_add_service("_http._tcp", "web", 80, nullptr), kQueries);
  const ms add_took = since(t0);
  t0 = qtest::clock::now();
  EXPECT_EQ(mdns_stop(), 0);
  const ms stop_took = since(t0);
  qtest::sh("tc qdisc del dev q0 root");

  EXPECT_NE(stats.find("\"queries\":"), std::string::npos) << stats;
  EXPECT_LT(stats_took, 1s);
  EXPECT_LT(add_took, 2s) << "three announcements, 100 ms apart";
  EXPECT_LT(stop_took, 2s) << "two goodbyes, 250 ms apart";
  EXPECT_GT(g_sends_dropped.load(), dropped);
}

// Without a multicast route (a link-local appliance network) the groups are
// joined all the same, by the interface's index: no warning, and a query to
// the group is answered.
TEST_F(Loop, WithoutAMulticastRouteTheGroupIsJoinedByIndex) {
  ASSERT_EQ(qtest::sh("ip route del 224.0.0.0/4 dev q0"), 0);
  store_error("");
  const int rc = mdns_start(0);
  const std::string message = mdns_last_error();
  const bool member = qtest::sh("ip maddr show dev q0 | grep -q 224.0.0.251") == 0;
  bool answered = false;
  if (qtest::wait_claimed()) {
    qtest::client asker;
    asker.multicast_on("q0");
    asker.send_to(qtest::make_query(0x4242, {{"quenlith.local", 1}}), "224.0.0.251", 5353);
    datagram reply;
    while (!answered && asker.recv(&reply, 2s)) answered = qtest::decode(reply.bytes).id == 0x4242;
  }
  mdns_stop();
  ASSERT_EQ(qtest::sh("ip route add 224.0.0.0/4 dev q0"), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(message.find("join"), std::string::npos) << message;
  EXPECT_TRUE(member) << "224.0.0.251 joined on q0";
  EXPECT_TRUE(answered);
}
