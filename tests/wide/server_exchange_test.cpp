// SPDX-License-Identifier: MIT
// The unicast exchange against scripted servers in the test's namespace:
// resending over UDP, strays ignored, truncation moving to TCP (with the
// length prefix split), a silent server timing out, an oversized answer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "netns.h"
#include "wide/unicast.h"

using namespace qmdns;
using bytes = std::vector<std::uint8_t>;

namespace {

// Plays the server side of the exchange on background threads while each test runs the client on
// its own. The UDP and TCP servers bind the same address and port number, because a truncated UDP
// answer sends the client to TCP at the same place. Both bind in their constructors, so a request
// sent afterwards waits in the socket even if the thread is not reading yet. Their destructors
// join the thread before closing the socket it uses.
constexpr int kPort = 5399;

int bound_socket(int type) {
  const int fd = socket(AF_INET, type, 0);
  const int one = 1;
  // Lets a later test bind the port again while a TCP connection from an earlier one is still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, qtest::kAddr4, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // From here the kernel completes connections by itself, so a client can connect before the
  // thread reaches accept.
  if (type == SOCK_STREAM) listen(fd, 4);
  return fd;
}

// The request's header turned into a response, with extra bytes after it.
bytes answer_to(const std::uint8_t* req, std::size_t n, std::uint16_t extra_flags, std::size_t body = 0) {
  bytes out(req, req + (n < 12 ? n : 12));
  // The result is 12 + body bytes whatever the request's length, and the 0xab filler lets a test
  // recognise the body.
  out.resize(12 + body, 0xab);
  // 0x80 marks a response. The flags are split over two bytes: 0x0200 puts 0x02, the truncation
  // bit, into this one and 0 into the next.
  out[2] = static_cast<std::uint8_t>(0x80 | req[2] | (extra_flags >> 8));
  out[3] = static_cast<std::uint8_t>(extra_flags);
  // All four section counts become zero, so the header announces no question and no records.
  for (int i = 4; i < 12; ++i) out[i] = 0;
  return out;
}

// A UDP server on q0's address driven by a script: how to treat each datagram.
class udp_server {
 public:
  enum class act { drop, answer, truncate, stray_then_answer };
  explicit udp_server(std::vector<act> script) : script_(std::move(script)), fd_(bound_socket(SOCK_DGRAM)) {
    // The thread starts in the constructor's body, when every member that loop() reads has been
    // initialised.
    thread_ = std::thread([this] { loop(); });
  }
  ~udp_server() {
    // loop() polls for at most 50 ms at a time, so it notices the flag soon and the join is short.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int received() const { return received_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[2048];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      // Datagrams beyond the script's end are dropped, so an empty script is a server that never
      // answers, yet they are still counted.
      const act a = received_ < static_cast<int>(script_.size()) ? script_[received_] : act::drop;
      ++received_;
      auto reply = [&](const bytes& b) {
        sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      if (a == act::stray_then_answer) {
        bytes stray = answer_to(buf, static_cast<std::size_t>(n), 0);
        // For the query's ID 0x1234 this gives 0x12cb, so only the ID tells the stray from a real
        // answer's header.
        stray[1] ^= 0xff;  // another ID
        reply(stray);
      }
      // Four body bytes after the 12-byte header make every UDP answer 16 bytes long.
      if (a != act::drop) reply(answer_to(buf, static_cast<std::size_t>(n), a == act::truncate ? 0x0200 : 0, 4));
    }
  }
  std::vector<act> script_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A TCP server answering one request with a body of the given size, the
// two-byte length prefix sent in two pieces.
class tcp_server {
 public:
  explicit tcp_server(std::size_t body) : fd_(bound_socket(SOCK_STREAM)) {
    thread_ = std::thread([this, body] { serve(body); });
  }
  ~tcp_server() {
    // serve() gives up when no client connects within five seconds, so this join ends even if the
    // exchange never moves to TCP.
    thread_.join();
    close(fd_);
  }

 private:
  void serve(std::size_t body) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    const int c = accept(fd_, nullptr, nullptr);
    std::uint8_t buf[4096];
    std::size_t got = 0;
    // TCP may deliver the request in pieces. The prefix is read only once two bytes are there;
    // after that a prefix of 30, for example, means waiting for 32 bytes in all.
    while (got < 2 || got < 2u + ((buf[0] << 8) | buf[1])) {
      const ssize_t n = recv(c, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const bytes resp = answer_to(buf + 2, got - 2, 0, body);
    // The prefix is big-endian: 3012 bytes, which is 0x0bc4, goes out as 0x0b and then 0xc4.
    const std::uint8_t hi = static_cast<std::uint8_t>(resp.size() >> 8), lo = static_cast<std::uint8_t>(resp.size());
    // If the client has already closed, MSG_NOSIGNAL makes send return an error instead of raising
    // SIGPIPE, which would end the whole test program.
    send(c, &hi, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the prefix arrives split
    send(c, &lo, 1, MSG_NOSIGNAL);
    send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    close(c);
  }
  int fd_;
  std::thread thread_;
};

unicast_server local_server() {
  unicast_server s;
  EXPECT_TRUE(unicast_parse_server(std::string(qtest::kAddr4) + ":" + std::to_string(kPort), 53, &s));
  return s;
}

bytes query() {
  bytes q(64);
  wire_name n;
  wide_name_from_text("example.test", &n);
  // build_query returns the length it wrote, and the 64-byte buffer is cut down to it.
  q.resize(build_query(q, 0x1234, n, kRrSoa));
  return q;
}

}  // namespace

TEST(UnicastExchange, ResendsOverUdpAndIgnoresStrays) {
  udp_server server({udp_server::act::drop, udp_server::act::stray_then_answer});
  const bytes q = query();
  std::uint8_t resp[512];
  unicast_exchange x;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(unicast_run(&x, local_server(), q, resp, 5000), exchange_status::answered);
  const double took = qtest::ms_since(t0);
  // The first datagram is dropped, so an answer can come only after the resend interval; the
  // factor 0.8 leaves room for timer inaccuracy.
  EXPECT_GE(took, 0.8 * kUdpRetryMs) << "answered by the resend";
  EXPECT_LT(took, 4000.0);
  EXPECT_EQ(server.received(), 2);
  EXPECT_EQ(x.response_len, 16u);
  EXPECT_EQ(resp[0], 0x12);
  // The stray would have left 0xcb here, so 0x34 shows that the second, matching answer was taken.
  EXPECT_EQ(resp[1], 0x34);
  EXPECT_FALSE(x.used_tcp);
  EXPECT_EQ(x.fd, -1) << "the socket is closed at the end";
}

TEST(UnicastExchange, TruncatedAnswersAreFetchedOverTcp) {
  udp_server udp({udp_server::act::truncate});
  tcp_server tcp(3000);
  const bytes q = query();
  static std::uint8_t resp[kWideMessageMax];
  unicast_exchange x;
  EXPECT_EQ(unicast_run(&x, local_server(), q, resp, 5000), exchange_status::answered);
  EXPECT_TRUE(x.used_tcp);
  // The 12-byte header plus the 3000-byte body; the prefix is not counted. The filler in the last
  // byte shows that the body arrived to its end.
  EXPECT_EQ(x.response_len, 3012u);
  EXPECT_EQ(resp[3011], 0xab);
}

TEST(UnicastExchange, AnAnswerLargerThanTheBufferFails) {
  udp_server udp({udp_server::act::truncate});
  tcp_server tcp(3000);
  const bytes q = query();
  std::uint8_t resp[1024];
  unicast_exchange x;
  // The TCP answer is 3012 bytes and the buffer holds 1024, so the exchange fails rather than
  // handing back a cut message.
  EXPECT_EQ(unicast_run(&x, local_server(), q, resp, 5000), exchange_status::failed);
  EXPECT_EQ(x.error, EMSGSIZE);
}

TEST(UnicastExchange, ASilentServerTimesOutAtTheDeadlineAndThePollInterfaceSaysWhen) {
  udp_server server({});
  const bytes q = query();
  std::uint8_t resp[512];
  unicast_exchange x;
  const auto t0 = std::chrono::steady_clock::now();
  exchange_status s = unicast_begin(&x, local_server(), q, resp, wide_monotonic_ms(), 1500);
  int wakes = 0;
  while (s == exchange_status::pending) {
    pollfd p{x.fd, unicast_poll_events(x), 0};
    EXPECT_EQ(p.events, POLLIN);
    const std::uint64_t now = wide_monotonic_ms(), wake = unicast_wake_ms(x);
    EXPECT_LE(wake, now + 1500);
    // The times are unsigned, so the comparison keeps a wake time already past from wrapping into
    // a huge timeout; poll then returns at once.
    poll(&p, 1, wake > now ? static_cast<int>(wake - now) : 0);
    s = unicast_step(&x, p.revents, wide_monotonic_ms());
    ++wakes;
  }
  const double took = qtest::ms_since(t0);
  EXPECT_EQ(s, exchange_status::timed_out);
  EXPECT_GE(took, 1400.0);
  EXPECT_LT(took, 3000.0);
  EXPECT_GE(server.received(), 2) << "one resend within 1.5 s";
  // A loop that woke without anything to do would go round far more often in 1.5 s, so the small
  // bound catches wake times that are too early.
  EXPECT_LT(wakes, 10) << "the loop sleeps until the next thing to do";
}
