// SPDX-License-Identifier: MIT
// Every exported function at once, from several threads, for a bounded time
// (QMDNS_STRESS_SECONDS, 3 by default; CI runs it for longer under
// ThreadSanitizer): a query flood and a stream of garbage datagrams from other
// sockets, the four setters, registering and clearing services, starting and
// stopping the browser, the three reports, start/stop cycles and adapter
// restarts. It passes when every call returns one of its documented codes, a
// watchdog sees every thread make progress, the responder still answers a
// query correctly at the end, and no descriptor or thread is left behind.
// Races, deadlocks and lock-order inversions are ThreadSanitizer's to report.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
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

constexpr std::uint16_t A = 1, PTR = 12;

int open_descriptors() { return qtest::descriptor_count(); }
int live_threads() { return qtest::thread_count(); }

std::chrono::seconds stress_duration() {
  const char* text = std::getenv("QMDNS_STRESS_SECONDS");
  const int s = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(s > 0 ? s : 3);
}

// What each worker thread has done, and when it last finished a step.
struct worker {
  std::string name;
  std::atomic<std::uint64_t> steps{0};
  std::atomic<std::int64_t> last_step_ms{0};
  std::atomic<bool> done{false};
  std::int64_t longest_gap_ms = 0;  // the watchdog's alone
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(qtest::clock::now().time_since_epoch()).count();
}

// Calls whose result is not one of the codes the call documents, with what
// was called.
class verdicts {
 public:
  void expect(bool ok, const std::string& what) {
    if (ok) return;
    std::lock_guard<std::mutex> g(mu_);
    if (bad_.size() < 20) bad_.push_back(what);
    ++count_;
  }
  int count() {
    std::lock_guard<std::mutex> g(mu_);
    return count_;
  }
  std::string first() {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto& b : bad_) out += b + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bad_;
  int count_ = 0;
};

bool in(int rc, std::initializer_list<int> codes) {
  for (int c : codes)
    if (rc == c) return true;
  return false;
}

std::string call(const char* fn, const char* arg, int rc) {
  return std::string(fn) + "(" + (arg != nullptr ? arg : "NULL") + ") returned " + std::to_string(rc);
}

class Stress : public ::testing::Test {
 protected:
  void run_for(std::chrono::seconds duration);
  void spawn(const std::string& name, const std::function<void(std::mt19937&)>& step);

  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<worker>> workers_;
  std::vector<std::thread> threads_;
  verdicts verdicts_;
};

// Each worker repeats its step until told to stop; every finished step counts
// as progress.
void Stress::spawn(const std::string& name, const std::function<void(std::mt19937&)>& step) {
  workers_.push_back(std::make_unique<worker>());
  worker* w = workers_.back().get();
  w->name = name;
  w->last_step_ms = now_ms();
  const unsigned seed = static_cast<unsigned>(workers_.size()) * 7919u;
  threads_.emplace_back([this, w, step, seed] {
    std::mt19937 rng(seed);
    while (!stop_.load()) {
      step(rng);
      w->steps.fetch_add(1);
      w->last_step_ms = now_ms();
    }
    w->done = true;
  });
}

// Runs the workers for the duration, then stops and joins them. The watchdog
// fails the test at once when a worker makes no step for a long time (a
// deadlock would otherwise hang the test until CTest's limit), and reports
// the longest pause of each.
void Stress::run_for(std::chrono::seconds duration) {
  // Generous: under ThreadSanitizer a restart with its goodbyes and
  // announcements takes a few seconds on a loaded machine.
  constexpr std::int64_t kStallMs = 60000;
  std::atomic<bool> joined{false};
  std::thread watchdog([&] {
    while (!joined.load()) {
      const std::int64_t now = now_ms();
      for (auto& w : workers_) {
        if (w->done.load()) continue;
        const std::int64_t gap = now - w->last_step_ms.load();
        if (gap > w->longest_gap_ms) w->longest_gap_ms = gap;
        if (gap > kStallMs) {
          std::fprintf(stderr, "watchdog: worker %s made no progress for %lld ms; deadlock?\n", w->name.c_str(),
                       static_cast<long long>(gap));
          std::fflush(stderr);
          std::abort();
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(duration);
  stop_.store(true);
  for (auto& t : threads_) t.join();
  joined.store(true);
  watchdog.join();
  for (auto& w : workers_) {
    std::printf("%-12s %8llu steps, longest pause %lld ms\n", w->name.c_str(),
                static_cast<unsigned long long>(w->steps.load()), static_cast<long long>(w->longest_gap_ms));
    EXPECT_GT(w->steps.load(), 0u) << w->name << " never finished a step";
  }
}

int udp_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{0, 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_bytes(int fd, const std::vector<std::uint8_t>& bytes, const char* addr) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, addr, &to.sin_addr);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace

TEST_F(Stress, EverythingAtOnce) {
  // A sanitizer's runtime may start a thread of its own at the first thread
  // created; let that happen before counting.
  std::thread([] {}).join();
  const int fds_before = open_descriptors();
  const int threads_before = live_threads();
  ASSERT_GT(fds_before, 0);
  ASSERT_GT(threads_before, 0);

  ASSERT_EQ(mdns_set_addr(qtest::kAddr4), 0);
  ASSERT_GE(mdns_add_service("_http._tcp", "Stress Web", 8080, "{\"path\":\"/\"}"), 0);
  ASSERT_EQ(mdns_start(0), 0);

  std::atomic<std::uint64_t> replies{0};
  const int flood_fd = udp_socket();
  const int garbage_fd = udp_socket();
  ASSERT_GE(flood_fd, 0);
  ASSERT_GE(garbage_fd, 0);
  spawn("flood", [&](std::mt19937& rng) {
    const int fd = flood_fd;
    static const char* const names[] = {"quenlith.local", "_services._dns-sd._udp.local", "_http._tcp.local",
                                        "Stress Web._http._tcp.local", "nobody.local"};
    for (int i = 0; i < 50; ++i) {
      const std::uint16_t type = (rng() & 1) != 0 ? A : PTR;
      send_bytes(fd, qtest::make_query(static_cast<std::uint16_t>(rng()), {{names[rng() % 5], type}}),
                 (rng() & 3) == 0 ? "224.0.0.251" : qtest::kAddr4);
    }
    std::uint8_t buf[4096];
    while (recv(fd, buf, sizeof buf, 0) > 0) replies.fetch_add(1);
  });
  spawn("garbage", [&](std::mt19937& rng) {
    const int fd = garbage_fd;
    for (int i = 0; i < 50; ++i) {
      std::vector<std::uint8_t> junk(rng() % 700);
      for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
      // Half of them look like a response with answers, so they get past the
      // dispatch into the record walk and the capture.
      if (junk.size() >= 12 && (rng() & 1) != 0) {
        junk[2] = 0x84;
        junk[6] = 0;
        junk[7] = static_cast<std::uint8_t>(1 + rng() % 8);
      }
      send_bytes(fd, junk, (rng() & 3) == 0 ? "224.0.0.251" : qtest::kAddr4);
    }
    std::uint8_t buf[4096];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  const int peer_fd = udp_socket();
  ASSERT_GE(peer_fd, 0);
  spawn("peers", [&](std::mt19937& rng) {
    // Well-formed answers for other names, with short lives and goodbyes, for
    // the browse cache; now and then a claim on one of our labels, which
    // renames the host and announces from a receive thread.
    static const char* const claimed[] = {"quenlith.local", "stress-host.local", "quenlith-2.local"};
    for (int i = 0; i < 20; ++i) {
      const std::string owner = "peer" + std::to_string(rng() % 300) + "._qpeer._tcp.local";
      const std::uint32_t ttl = static_cast<std::uint32_t>(rng() % 3);
      std::vector<qtest::raw_record> rs = {
          {"_qpeer._tcp.local", PTR, 1, ttl * 4500, qtest::rdata_name(owner)},
          {owner, 33, 0x8001, ttl, qtest::rdata_srv(static_cast<std::uint16_t>(1 + rng() % 9000), "peer.local")},
          {owner, 16, 0x8001, ttl, qtest::rdata_txt({"a=1", "b=2"})},
          {"peer.local", A, 0x8001, ttl, qtest::rdata_a("10.77.0.2")}};
      if (rng() % 50 == 0) rs.push_back({claimed[rng() % 3], A, 0x8001, 120, qtest::rdata_a("10.77.0.66")});
      send_bytes(peer_fd, qtest::make_response(0, rs), (rng() & 1) != 0 ? "224.0.0.251" : qtest::kAddr4);
    }
    std::this_thread::sleep_for(2ms);
  });
  spawn("setters", [&](std::mt19937& rng) {
    static const char* const labels[] = {"quenlith", "stress-host", "", "with.dot",
                                         "a123456789012345678901234567890123456789012345678901234567890123"};
    static const char* const addrs[] = {qtest::kAddr4, "10.77.0.50", nullptr, "", "300.1.1.1"};
    static const char* const addrs6[] = {"fd00:77::1", "", nullptr, "10.77.0.1", "abc", "fe80::1"};
    const char* label = labels[rng() % 5];
    const int h = mdns_set_hostname(label);
    verdicts_.expect(h == ((label[0] == '\0' || std::strchr(label, '.') || std::strlen(label) > 63) ? -1 : 0),
                     call("mdns_set_hostname", label, h));
    const char* addr = addrs[rng() % 5];
    const int a = mdns_set_addr(addr);
    verdicts_.expect(a == (addr != nullptr && std::strcmp(addr, "300.1.1.1") == 0 ? -1 : 0),
                     call("mdns_set_addr", addr, a));
    const char* addr6 = addrs6[rng() % 6];
    const int a6 = mdns_set_addr6(addr6);
    verdicts_.expect(a6 == (addr6 != nullptr && std::strcmp(addr6, "abc") == 0 ? -1 : 0),
                     call("mdns_set_addr6", addr6, a6));
  });
  spawn("interface", [&](std::mt19937& rng) {
    static const char* const ifs[] = {qtest::kAddr4, "", nullptr, "10.77.0.99", "not an address"};
    const char* choice = ifs[rng() % 5];
    const int rc = mdns_set_interface(choice);
    const bool bad = choice != nullptr && (std::strcmp(choice, "10.77.0.99") == 0 || choice[0] == 'n');
    verdicts_.expect(rc == (bad ? -1 : 0), call("mdns_set_interface", choice, rc));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
  });
  spawn("services", [&](std::mt19937& rng) {
    static const char* const types[] = {"_http._tcp", "_ipp._tcp", "_qstress._udp"};
    char name[32];
    std::snprintf(name, sizeof name, "Instance %u", static_cast<unsigned>(rng() % 8));
    const int port = static_cast<int>(rng() % 4) == 0 ? 0 : 1000 + static_cast<int>(rng() % 1000);
    const int rc = mdns_add_service(types[rng() % 3], name, port, (rng() & 1) != 0 ? "{\"k\":\"v\"}" : nullptr);
    verdicts_.expect(port == 0 ? rc == -1 : (rc >= 0 && rc < 64), call("mdns_add_service", name, rc));
    if (rng() % 4 == 0) verdicts_.expect(mdns_clear_services() == 0, "mdns_clear_services() did not return 0");
  });
  spawn("browse", [&](std::mt19937& rng) {
    const int rc = mdns_browse_start();
    verdicts_.expect(in(rc, {0, -7}), call("mdns_browse_start", "", rc));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    verdicts_.expect(mdns_browse_stop() == 0, "mdns_browse_stop() did not return 0");
    if (rng() % 8 == 0) verdicts_.expect(mdns_browse_clear() == 0, "mdns_browse_clear() did not return 0");
  });
  spawn("reports", [&](std::mt19937&) {
    // The only caller of the three reports, so nobody rewrites a document
    // while it is being read here.
    verdicts_.expect(nlohmann::json::accept(mdns_stats()), std::string("mdns_stats: ") + mdns_stats());
    verdicts_.expect(nlohmann::json::accept(mdns_interfaces()), "mdns_interfaces is not JSON");
    verdicts_.expect(nlohmann::json::accept(mdns_browse_results()), "mdns_browse_results is not JSON");
    const int status = mdns_status();
    verdicts_.expect(status == 0 || status == 1, "mdns_status: " + std::to_string(status));
    // Read while the setter and interface threads store their messages.
    const char* error = mdns_last_error();
    verdicts_.expect(error != nullptr && std::strlen(error) < 512, "mdns_last_error is not a text");
    std::this_thread::sleep_for(5ms);
  });
  spawn("lifecycle", [&](std::mt19937& rng) {
    const int rc = mdns_start(0);
    verdicts_.expect(in(rc, {0, -7}), call("mdns_start", "0", rc));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    verdicts_.expect(mdns_stop() == 0, "mdns_stop() did not return 0");
  });

  run_for(stress_duration());
  close(flood_fd);
  close(garbage_fd);
  close(peer_fd);
  std::printf("flood replies received: %llu\n", static_cast<unsigned long long>(replies.load()));
  EXPECT_EQ(verdicts_.count(), 0) << verdicts_.first();

  // Afterwards the responder still does its job.
  mdns_browse_stop();
  mdns_stop();
  ASSERT_EQ(mdns_set_hostname("after-stress"), 0);
  ASSERT_EQ(mdns_set_addr(qtest::kAddr4), 0);
  ASSERT_EQ(mdns_set_addr6(""), 0);
  ASSERT_EQ(mdns_set_interface(""), 0);
  ASSERT_EQ(mdns_clear_services(), 0);
  ASSERT_EQ(mdns_add_service("_http._tcp", "Final", 8080, nullptr), 0);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());
  {
    qtest::client asker;
    ASSERT_TRUE(asker.send_to(qtest::make_query(0x7777, {{"after-stress.local", A}, {"_http._tcp.local", PTR}}),
                              qtest::kAddr4, 5353));
    qtest::datagram reply;
    bool got = false;
    while (!got && asker.recv(&reply, 3s)) got = qtest::decode(reply.bytes).id == 0x7777;
    ASSERT_TRUE(got);
    qtest::message m = qtest::decode(reply.bytes);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.answers.size(), 2u);
    EXPECT_EQ(m.answers[0].name, "after-stress.local");
    EXPECT_EQ(m.answers[0].addr, qtest::kAddr4);
    EXPECT_EQ(m.answers[1].target, "Final._http._tcp.local");
  }
  EXPECT_EQ(mdns_stop(), 0);
  EXPECT_EQ(mdns_browse_stop(), 0);
  EXPECT_EQ(mdns_clear_services(), 0);

  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_EQ(live_threads(), threads_before);
}
