// SPDX-License-Identifier: MIT
// Flood soak: for a bounded time (QMDNS_SOAK_SECONDS, 3 by default; CI runs
// it for longer) a second host sends a mix of valid queries and random
// datagrams as fast as it can, some of them from an address off the link.
// The responder keeps answering the valid queries it has time for, answers
// none from off the link, its memory and thread count stay flat, and it stops
// cleanly at the end. The figures are printed: queries answered per second
// under the flood, and the resident memory before and after.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mdns.h"
#include "claim.h"
#include "netns.h"
#include "wire.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t A = 1, PTR = 12, SRV = 33;
constexpr const char* kOffLink4 = "192.0.2.7";

std::chrono::seconds soak_duration() {
  const char* text = std::getenv("QMDNS_SOAK_SECONDS");
  const int s = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(s > 0 ? s : 3);
}

using qtest::count_entries;

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      f >> v;
      return v;
    }
    f.ignore(4096, '\n');
  }
  return -1;
}

// A UDP socket of the peer host bound to addr, made on a thread that has
// entered the peer's namespace; it stays in that namespace.
// A socket of the peer namespace bound to addr and port (0: any port).
int peer_socket(const qtest::peer_ns& peer, const char* addr, int port = 0) {
  const std::string prefix = peer.prefix();
  const std::size_t at = prefix.find("/proc/");
  const std::string path = prefix.substr(at, prefix.find(' ', at) - at);
  int fd = -1;
  std::thread([&] {
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
    timeval tv{0, 200000};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }).join();
  return fd;
}

void send_to_responder(int fd, const std::vector<std::uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, qtest::kAddr4, &to.sin_addr);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Counts the replies (QR set, at least one answer) that arrive on fd until
// told to stop. Like the senders, it allocates nothing once running, so that
// the memory measured is the library's (a sanitizer's quarantine would
// otherwise grow with every freed message).
void count_replies(int fd, const std::atomic<bool>& stop, std::atomic<std::uint64_t>* replies) {
  std::uint8_t buf[4096];
  while (!stop.load()) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 12 && (buf[2] & 0x80) != 0 && (buf[6] | buf[7]) != 0) replies->fetch_add(1);
  }
}

}  // namespace

TEST(Soak, FloodFromASecondHost) {
  qtest::peer_ns peer;
  ASSERT_EQ(peer.run("ip addr add 192.0.2.7/32 dev lo"), 0);
  ASSERT_EQ(qtest::sh("ip route add 192.0.2.7/32 via 10.77.0.2 dev q0"), 0);
  const int on_link = peer_socket(peer, qtest::kPeerAddr4);
  const int off_link = peer_socket(peer, kOffLink4);
  const int junk = peer_socket(peer, qtest::kPeerAddr4);
  ASSERT_GE(on_link, 0);
  ASSERT_GE(off_link, 0);
  ASSERT_GE(junk, 0);

  ASSERT_EQ(mdns_set_hostname("soak"), 0);
  ASSERT_EQ(mdns_set_addr(qtest::kAddr4), 0);
  ASSERT_GE(mdns_add_service("_http._tcp", "Soak Web", 8080, "{\"path\":\"/\"}"), 0);
  ASSERT_GE(mdns_add_service("_ipp._tcp", "Soak Printer", 631, "{\"rp\":\"ipp/print\"}"), 0);
  std::thread([] {}).join();  // a sanitizer's own thread, if any, starts now
  const int threads_idle = count_entries("/proc/self/task");
  const int fds_idle = count_entries("/proc/self/fd");
  // The browser on its own socket, then the responder: both receive the flood.
  ASSERT_EQ(mdns_browse_start(), 0);
  ASSERT_EQ(mdns_start(0), 0);
  const int threads_running = count_entries("/proc/self/task");

  std::atomic<bool> stop{false}, receivers_stop{false};
  std::atomic<std::uint64_t> sent_queries{0}, sent_junk{0}, answered{0}, answered_off_link{0};
  std::thread on_replies(count_replies, on_link, std::cref(receivers_stop), &answered);
  std::thread off_replies(count_replies, off_link, std::cref(receivers_stop), &answered_off_link);
  std::vector<std::uint8_t> asks[] = {
      qtest::make_query(0, {{"soak.local", A}}), qtest::make_query(0, {{"_services._dns-sd._udp.local", PTR}}),
      qtest::make_query(0, {{"_http._tcp.local", PTR}}),
      qtest::make_query(0, {{"Soak Printer._ipp._tcp.local", SRV}, {"soak.local", A}})};
  std::thread queries([&] {
    for (std::uint16_t id = 1; !stop.load(); ++id) {
      std::vector<std::uint8_t>& q = asks[id % 4];
      q[0] = static_cast<std::uint8_t>(id >> 8);
      q[1] = static_cast<std::uint8_t>(id);
      send_to_responder((id % 8) == 0 ? off_link : on_link, q);
      sent_queries.fetch_add(1);
    }
  });
  std::thread garbage([&] {
    std::mt19937 rng(20240611);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(1500);
    while (!stop.load()) {
      bytes.resize(rng() % 1500);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      if (bytes.size() >= 12 && (rng() & 1) != 0) bytes[2] = 0x84;  // a response, into the record walk
      send_to_responder(junk, bytes);
      sent_junk.fetch_add(1);
    }
  });
  const int threads_soaking = count_entries("/proc/self/task");

  // Memory after a first stretch of flood, when every buffer has been touched.
  const auto duration = soak_duration();
  std::this_thread::sleep_for(1s);
  const long rss_before = rss_kib();
  const std::uint64_t answered_at_start = answered.load();
  const std::uint64_t queries_at_start = sent_queries.load();
  const std::uint64_t junk_at_start = sent_junk.load();
  int threads_max = threads_soaking;
  const auto end = qtest::clock::now() + duration;
  while (qtest::clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    threads_max = std::max(threads_max, count_entries("/proc/self/task"));
  }
  const long rss_after = rss_kib();
  const std::uint64_t answered_in_soak = answered.load() - answered_at_start;
  const std::uint64_t queries_in_soak = sent_queries.load() - queries_at_start;
  const std::uint64_t junk_in_soak = sent_junk.load() - junk_at_start;
  stop.store(true);
  queries.join();
  garbage.join();

  // The flood is over: a query is answered at once, and the stop is clean.
  std::this_thread::sleep_for(300ms);
  const std::uint64_t off_link_answers = answered_off_link.load();
  const std::uint64_t before_last = answered.load();
  send_to_responder(on_link, qtest::make_query(0xfeed, {{"soak.local", A}}));
  EXPECT_TRUE(qtest::eventually([&] { return answered.load() > before_last; }, 3s));
  receivers_stop.store(true);
  on_replies.join();
  off_replies.join();

  const nlohmann::json stats = nlohmann::json::parse(mdns_stats());
  const auto stop_started = qtest::clock::now();
  EXPECT_EQ(mdns_stop(), 0);
  const auto stop_took = qtest::clock::now() - stop_started;
  EXPECT_EQ(mdns_browse_stop(), 0);

  const double seconds = std::chrono::duration<double>(duration).count();
  std::printf("soak: %.0f s; sent %.0f queries/s and %.0f random datagrams/s; answered %.0f queries/s\n", seconds,
              static_cast<double>(queries_in_soak) / seconds, static_cast<double>(junk_in_soak) / seconds,
              static_cast<double>(answered_in_soak) / seconds);
  std::printf("soak: library counted %llu queries and %llu answers; VmRSS %ld KiB before, %ld KiB after; "
              "threads %d idle, %d running, %d most during the flood; stop took %lld ms\n",
              stats["queries"].get<unsigned long long>(), stats["answers"].get<unsigned long long>(), rss_before,
              rss_after, threads_idle, threads_running, threads_max,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));

  EXPECT_GT(answered_in_soak, 0u) << "no query was answered under the flood";
  EXPECT_EQ(off_link_answers, 0u) << "queries from off the link were answered";
  // No heap in the library's work: a datagram costs no memory that stays.
  EXPECT_LT(rss_after - rss_before, 2048) << "VmRSS grew under the flood";
  EXPECT_EQ(threads_max, threads_soaking) << "threads came and went under the flood";
  EXPECT_LT(stop_took, 5s);
  EXPECT_EQ(count_entries("/proc/self/task"), threads_idle);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds_idle);
  close(on_link);
  close(off_link);
  close(junk);
}

// Empty datagrams are the cheapest to send. Each must be read off the socket
// like any other, not answered with a pause: a receive loop that rested
// 5 ms after each one could be kept from its queries by a trickle of them.
TEST(Soak, EmptyDatagramsDoNotStallTheReceiveLoops) {
  qtest::peer_ns peer;
  const int asker = peer_socket(peer, qtest::kPeerAddr4);
  const int empties = peer_socket(peer, qtest::kPeerAddr4);
  const int announcer = peer_socket(peer, qtest::kPeerAddr4, 5353);  // responses come from the mDNS port
  ASSERT_GE(announcer, 0);
  ASSERT_GE(asker, 0);
  ASSERT_GE(empties, 0);
  ASSERT_EQ(mdns_set_hostname("soak"), 0);
  ASSERT_EQ(mdns_set_addr(qtest::kAddr4), 0);

  struct way {
    const char* name;
    int (*start)();
    int (*stop)();
  };
  const way ways[] = {
      {"responder", [] { return mdns_start(0); }, [] { return mdns_stop(); }},
      {"browser's own socket", [] { return mdns_browse_start(); }, [] { return mdns_browse_stop(); }},
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(w.start(), 0);
    ASSERT_TRUE(qtest::wait_claimed());  // the responder answers its name once probed
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (!stop.load()) {
        send_to_responder(empties, {});
        std::this_thread::sleep_for(200us);
      }
    });
    std::atomic<std::uint64_t> answered{0};
    std::atomic<bool> receiving{true};
    std::thread replies([&] {
      std::vector<std::uint8_t> buf(4096);
      while (receiving.load())
        if (recv(asker, buf.data(), buf.size(), 0) > 0) answered.fetch_add(1);
    });
    // The browser answers queries only through the responder's socket, so
    // its way is checked with a response that must reach the cache.
    constexpr int kAsks = 20;
    for (int i = 0; i < kAsks; ++i) {
      if (w.start == ways[0].start)
        send_to_responder(asker, qtest::make_query(static_cast<std::uint16_t>(0x7000 + i), {{"soak.local", A}}));
      else
        send_to_responder(announcer, qtest::make_response(0, {{"peer" + std::to_string(i) + ".local", A, 1, 120,
                                                           qtest::rdata_a("10.77.0.2")}}));
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    stop.store(true);
    trickle.join();
    receiving.store(false);
    replies.join();
    if (w.start == ways[0].start) {
      EXPECT_GE(answered.load(), kAsks * 3 / 4);
    } else {
      const nlohmann::json heard = nlohmann::json::parse(mdns_browse_results());
      EXPECT_GE(heard.size(), static_cast<std::size_t>(kAsks * 3 / 4));
    }
    ASSERT_EQ(w.stop(), 0);
  }
  close(asker);
  close(empties);
  close(announcer);
}
