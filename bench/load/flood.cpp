// SPDX-License-Identifier: MIT
#include "flood.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dns_min.h"

namespace qload {

namespace {

using clock = std::chrono::steady_clock;

// Splits ms because timeval holds whole seconds plus microseconds: 100 becomes 0 s and 100,000 us.
// The timeout lets the reader threads of run_flood look at done again when nothing arrives.
void set_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The flood's IDs are 1..queries; the responder's announcements carry 0.
bool flood_id(std::uint16_t id, std::uint64_t queries) { return id != 0 && id <= queries; }

}  // namespace

// Binding to the group address rather than to any address keeps unicast datagrams for the same
// port out of this socket. SO_REUSEADDR has to be set before bind to have an effect on it.
int open_group_socket(int port, int ifindex) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "224.0.0.251", &a.sin_addr);
  ip_mreqn m{};
  inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  m.imr_ifindex = ifindex;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The calling thread sends while two threads count what arrives on each socket. They capture
// locals by reference, so both must be joined before returning. queries must not be empty and rate
// must be positive, since both are divisors.
flood_result run_flood(int asker, int group, const sockaddr_in& to, const std::vector<flood_query>& queries,
                       int rate, double seconds) {
  flood_result r;
  r.queries = static_cast<std::uint64_t>(rate * seconds);
  // Each query needs its own nonzero 16-bit ID, so 1,000 a second for 70 s is cut from 70,000 to
  // 65,535.
  if (r.queries > 65535) r.queries = 65535;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> answered{0}, replies{0}, bytes{0};
  set_timeout(asker, 100);
  set_timeout(group, 100);
  std::thread asker_reader([&] {
    std::uint8_t buf[9000];
    while (!done.load()) {
      const ssize_t n = recv(asker, buf, sizeof buf, 0);
      if (n >= 12 && flood_id(get_id(buf), r.queries)) ++answered;
    }
  });
  std::thread group_reader([&] {
    std::uint8_t buf[9000];
    while (!done.load()) {
      const ssize_t n = recv(group, buf, sizeof buf, 0);
      // The flood's own queries can reach this socket too; the QR bit, the top bit of byte 2,
      // tells responses from them.
      if (n < 12 || (buf[2] & 0x80) == 0 || !flood_id(get_id(buf), r.queries)) continue;
      ++replies;
      bytes += static_cast<std::uint64_t>(n);
    }
  });
  std::uint8_t q[512];
  const auto start = clock::now();
  const auto step = std::chrono::nanoseconds(static_cast<long long>(1e9 / rate));
  for (std::uint64_t i = 0; i < r.queries; ++i) {
    // Each deadline counts from start, so a late wake-up does not shift later sends: at 1,000 a
    // second, query 250 is due at 250 ms.
    std::this_thread::sleep_until(start + step * static_cast<long long>(i));
    const flood_query& fq = queries[i % queries.size()];
    const std::size_t n = write_query(q, sizeof q, static_cast<std::uint16_t>(i + 1), fq.name, fq.qtype);
    q[n - 2] &= 0x7f;  // a plain query: the reply may go to the group
    sendto(asker, q, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Taken before the grace period, so rates derived from it cover the sending time alone.
  r.seconds = std::chrono::duration<double>(clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last replies
  done = true;
  asker_reader.join();
  group_reader.join();
  r.answered = answered.load();
  r.multicast_replies = replies.load();
  r.multicast_bytes = bytes.load();
  return r;
}

}  // namespace qload
