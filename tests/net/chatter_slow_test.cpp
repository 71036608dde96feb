// SPDX-License-Identifier: MIT
// How much a link of publishers and browsers left running carries in the
// steady state: N publishers of the library and B browsers on one bridge,
// the mDNS packets and bytes crossing it counted per minute after a first
// minute of start-up, then the same link with python-zeroconf's publishers
// and browsers. A benchmark that prints its figures; it asserts only that
// the in-process browser still lists every publisher complete.
//   QMDNS_CHATTER_PUBLISHERS (10), QMDNS_CHATTER_BROWSERS (3),
//   QMDNS_CHATTER_MINUTES (1), QMDNS_CHATTER_WARMUP_SECONDS (20)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "mdns.h"
#include "netns.h"

using namespace std::chrono_literals;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Every mDNS datagram (UDP port 5353, IPv4 or IPv6) that crosses br0, by
// kind: a query whose questions all ask for SRV, A or AAAA records (what
// the refresh of the 120 s records asks) or another query; a response
// holding only SRV, A and AAAA answers (what such a refresh draws) or
// another response.
class link_counter {
 public:
  struct totals {
    long packets = 0, bytes = 0, refresh_packets = 0, queries = 0;
  };
  link_counter() {
    fd_ = qtest::open_bridge_capture();
    if (fd_ >= 0) thread_ = std::thread([this] { loop(); });
  }
  ~link_counter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  totals take() {
    std::lock_guard<std::mutex> hold(mu_);
    totals t = now_;
    now_ = {};
    return t;
  }

 private:
  static bool refresh_kind(const std::uint8_t* dns, std::size_t n) {
    const bool response = (dns[2] & 0x80) != 0;
    const int count = response ? (dns[6] << 8 | dns[7]) : (dns[4] << 8 | dns[5]);
    std::size_t at = 12;
    if (count == 0) return false;
    for (int i = 0; i < count; ++i) {
      while (at < n && dns[at] != 0 && (dns[at] & 0xC0) != 0xC0) at += 1u + dns[at];
      at += at < n && (dns[at] & 0xC0) == 0xC0 ? 2 : 1;
      if (at + 4 > n) return false;
      const int type = dns[at] << 8 | dns[at + 1];
      if (type != 33 && type != 1 && type != 28) return false;
      at += 4;
      if (response) {
        if (at + 6 > n) return false;
        at += 6 + static_cast<std::size_t>(dns[at + 4] << 8 | dns[at + 5]);
      }
    }
    return true;
  }
  void loop() {
    std::uint8_t f[9100];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, f, sizeof f, 0);
      if (n < 14 + 40 + 8 + 12) continue;
      std::size_t udp = 0;
      if (f[12] == 0x08 && f[13] == 0x00 && f[14 + 9] == 17) udp = 14 + static_cast<std::size_t>(f[14] & 0x0F) * 4;
      else if (f[12] == 0x86 && f[13] == 0xdd && f[14 + 6] == 17) udp = 14 + 40;
      if (udp == 0 || static_cast<std::size_t>(n) < udp + 8 + 12) continue;
      if (((f[udp] << 8) | f[udp + 1]) != 5353 && ((f[udp + 2] << 8) | f[udp + 3]) != 5353) continue;
      const std::uint8_t* dns = f + udp + 8;
      const std::size_t len = static_cast<std::size_t>(n) - udp - 8;
      std::lock_guard<std::mutex> hold(mu_);
      ++now_.packets;
      now_.bytes += static_cast<long>(len);
      if ((dns[2] & 0x80) == 0) ++now_.queries;
      if (refresh_kind(dns, len)) ++now_.refresh_packets;
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  totals now_;
  std::thread thread_;
};

struct run_figures {
  std::vector<link_counter::totals> minutes;
};

// Counts the link for the given minutes after the warm-up; prints a row a minute.
run_figures measure(link_counter& counter, const char* who, int warmup_s, int minutes) {
  std::this_thread::sleep_for(std::chrono::seconds(warmup_s));
  counter.take();
  run_figures out;
  for (int m = 1; m <= minutes; ++m) {
    std::this_thread::sleep_for(60s);
    const link_counter::totals t = counter.take();
    std::printf("| %s | minute %d | %ld packets | %ld bytes | %ld queries | %ld refresh (SRV/A/AAAA) |\n", who, m,
                t.packets, t.bytes, t.queries, t.refresh_packets);
    std::fflush(stdout);
    out.minutes.push_back(t);
  }
  return out;
}

void summary(const char* who, const run_figures& r) {
  link_counter::totals sum;
  for (const auto& t : r.minutes) {
    sum.packets += t.packets;
    sum.bytes += t.bytes;
    sum.queries += t.queries;
    sum.refresh_packets += t.refresh_packets;
  }
  const double n = r.minutes.empty() ? 1.0 : static_cast<double>(r.minutes.size());
  std::printf("%s: %.1f packets/min, %.0f bytes/min, %.1f queries/min, %.1f refresh packets/min\n", who,
              static_cast<double>(sum.packets) / n, static_cast<double>(sum.bytes) / n,
              static_cast<double>(sum.queries) / n, static_cast<double>(sum.refresh_packets) / n);
}

}  // namespace

TEST(ChatterSlow, SteadyStateOfPublishersAndBrowsersBesidePythonZeroconf) {
  const int publishers = env_int("QMDNS_CHATTER_PUBLISHERS", 10);
  const int browsers = std::max(1, env_int("QMDNS_CHATTER_BROWSERS", 3));
  const int minutes = std::max(1, env_int("QMDNS_CHATTER_MINUTES", 1));
  const int warmup = env_int("QMDNS_CHATTER_WARMUP_SECONDS", 20);
  // Hosts 1..N publish, N+1..N+B-1 browse (the test itself is the first
  // browser); host N+B runs python-zeroconf's publishers later.
  qtest::bridge_link link(publishers + browsers);
  ASSERT_TRUE(link.ok());
  link_counter counter;
  ASSERT_TRUE(counter.ok());
  std::vector<qtest::publisher> pubs;
  std::vector<int> ours;
  for (int i = 1; i <= publishers; ++i) {
    pubs.push_back(qtest::publisher_on(i));
    ours.push_back(qtest::start_publisher(link, pubs.back(), QMDNS_PUBLISHER));
  }
  ASSERT_EQ(mdns_set_interface(qtest::kBridgeAddr4), 0);
  ASSERT_EQ(mdns_browse_start(), 0);
  for (int b = 1; b < browsers; ++b) {
    const int host = publishers + b;
    ours.push_back(link.spawn(host, {QMDNS_BROWSER, qtest::bridge_link::host_addr(host)}));
  }
  std::printf("%d publishers, %d browsers, %d minute(s) after %d s\n", publishers, browsers, minutes, warmup);
  const run_figures quenlith = measure(counter, "quenlith", warmup, minutes);
  EXPECT_EQ(qtest::complete_in_cache(pubs), publishers) << "the browser still lists every publisher complete";
  mdns_browse_stop();
  mdns_browse_clear();
  for (int pid : ours) link.end(pid);
  std::this_thread::sleep_for(3s);  // the goodbyes

  // The same link with python-zeroconf: its publishers in one process, and
  // B browsers of its own.
  const int zc_host = publishers + browsers;
  std::vector<int> theirs;
  theirs.push_back(link.spawn(zc_host, {"/usr/bin/python3", "-B", QMDNS_ZC_PUBLISH,
                                        qtest::bridge_link::host_addr(zc_host), std::to_string(publishers),
                                        std::string(qtest::kBridgeType) + ".local."}));
  for (int b = 0; b < browsers; ++b) {
    const int host = publishers + 1 + b;
    theirs.push_back(link.spawn(host, {"/usr/bin/python3", "-B", QMDNS_ZC_BROWSE, qtest::bridge_link::host_addr(host),
                                       std::string(qtest::kBridgeType) + ".local."},
                                "/dev/null"));
  }
  const run_figures zeroconf = measure(counter, "python-zeroconf", warmup, minutes);
  for (int pid : theirs) link.end(pid);
  summary("quenlith", quenlith);
  summary("python-zeroconf", zeroconf);
}
