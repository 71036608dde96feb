// SPDX-License-Identifier: MIT
#include "generator.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dns_min.h"

namespace qload {

namespace {

constexpr std::uint64_t kTimeoutNs = 200'000'000;  // a query unanswered this long is lost

// The monotonic clock keeps latencies and deadlines unaffected by changes to the wall-clock time.
std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The queries in flight, by ID: at most K at once, IDs taken in turn.
struct flight {
  std::vector<std::uint64_t> sent_at = std::vector<std::uint64_t>(65536, 0);  // 0: not in flight
  std::uint16_t next_id = 1;
  int open = 0;
};

}  // namespace

// 2,500 ns lands in bucket 2; anything of 100 ms or more is clamped into the last bucket, 100,000.
void histogram::add(std::uint64_t ns) {
  ++counts[std::min<std::uint64_t>(ns / 1000, counts.size() - 1)];
  ++total;
}

// Walks the buckets until the running count passes the rank, and returns that bucket's midpoint.
// With 100 samples, q = 0.99 gives rank 98, the 99th smallest; if it lies in bucket 42 the result
// is 42.5.
double histogram::quantile_us(double q) const {
  if (total == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total - 1));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    seen += counts[i];
    if (seen > rank) return static_cast<double>(i) + 0.5;
  }
  return static_cast<double>(counts.size());
}

// Percentiles of two runs cannot be combined, so they are recomputed from the summed buckets.
// Seconds add up as for runs one after another; a caller merging simultaneous runs has to set
// seconds itself.
void load_result::merge(const load_result& o) {
  sent += o.sent;
  replies += o.replies;
  bad += o.bad;
  late += o.late;
  lost += o.lost;
  seconds += o.seconds;
  for (std::size_t i = 0; i < latency.counts.size(); ++i) latency.counts[i] += o.latency.counts[i];
  latency.total += o.latency.total;
  p50_us = latency.quantile_us(0.50);
  p99_us = latency.quantile_us(0.99);
}

// The port stays 0, which makes bind pick an ephemeral one.
int open_client_socket(const char* addr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the query once and does not repeat it; datagrams that fail the checks are skipped until
// the deadline, so a retry is up to the caller.
std::size_t ask_once(int fd, const sockaddr_in& server, const std::string& name, std::uint16_t qtype,
                     std::uint8_t* reply, std::size_t cap, int timeout_ms) {
  std::uint8_t q[512];
  const std::uint16_t id = 0x7e57;
  const std::size_t n = write_query(q, sizeof q, id, name, qtype);
  sendto(fd, q, n, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  const std::uint64_t end = now_ns() + static_cast<std::uint64_t>(timeout_ms) * 1'000'000u;
  for (std::uint64_t now = now_ns(); now < end; now = now_ns()) {
    pollfd p{fd, POLLIN, 0};
    // The added millisecond rounds up: with 0.4 ms left, the division gives 0 and poll would
    // return at once, spinning until the deadline.
    if (poll(&p, 1, static_cast<int>((end - now) / 1'000'000u) + 1) <= 0) continue;
    const ssize_t got = recv(fd, reply, cap, MSG_DONTWAIT);
    if (got >= 12 && get_id(reply) == id && answers(reply, static_cast<std::size_t>(got), name, qtype))
      return static_cast<std::size_t>(got);
  }
  return 0;
}

// A closed loop: the first in_flight queries go out together, then each valid or given-up one is
// replaced until stop, after which the loop waits for those still open.
load_result run_load(int fd, const sockaddr_in& server, const load_case& c) {
  std::uint8_t query[512];
  // Built once with ID 0; send_one patches just the ID, which keeps encoding out of the measured
  // loop.
  const std::size_t qlen = write_query(query, sizeof query, 0, c.name, c.qtype);
  std::uint8_t reply[4096];
  flight f;
  load_result r;
  histogram& h = r.latency;
  // Drains whatever an earlier case left behind.
  while (recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0) {
  }

  // Takes the next free ID, passing over 0 when the counter wraps after 65,535. At least one
  // nonzero ID must be free, or the search would not end.
  auto send_one = [&](std::uint64_t now) {
    while (f.sent_at[f.next_id] != 0 || f.next_id == 0) ++f.next_id;
    const std::uint16_t id = f.next_id++;
    set_id(query, id);
    f.sent_at[id] = now;
    ++f.open;
    ++r.sent;
    sendto(fd, query, qlen, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  };

  const std::uint64_t start = now_ns();
  const std::uint64_t stop = start + static_cast<std::uint64_t>(c.seconds * 1e9);
  std::uint64_t next_sweep = start + kTimeoutNs;
  for (int i = 0; i < c.in_flight; ++i) send_one(now_ns());
  std::uint64_t now = start;
  while (f.open > 0) {
    const ssize_t got = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    now = now_ns();
    if (got > 0) {
      // A datagram too short for the 12-byte header is mapped to ID 0, whose slot is never filled,
      // so it counts as late.
      const std::uint16_t id = static_cast<std::size_t>(got) >= 12 ? get_id(reply) : 0;
      if (f.sent_at[id] == 0) {  // a reply after its query was given up, or a stray datagram
        ++r.late;
        continue;
      }
      // The query stays in flight after a bad reply: a right one may still complete it, or the
      // sweep gives it up.
      if (!answers(reply, static_cast<std::size_t>(got), c.name, c.qtype)) {
        ++r.bad;
        continue;
      }
      h.add(now - f.sent_at[id]);
      f.sent_at[id] = 0;
      --f.open;
      ++r.replies;
      if (now < stop) send_one(now);
      continue;
    }
    // Reached when recv returns no data, so replies already queued are taken before their queries
    // can be given up. Sweeps are at least 50 ms apart to limit the cost of scanning all the IDs.
    if (now >= next_sweep) {
      // Queries whose reply never came are given up and replaced.
      for (std::size_t id = 1; id < f.sent_at.size(); ++id) {
        if (f.sent_at[id] != 0 && now - f.sent_at[id] > kTimeoutNs) {
          f.sent_at[id] = 0;
          --f.open;
          ++r.lost;
          // The replacement may get a higher ID that this same scan still visits, but its age is
          // then 0, so it is kept.
          if (now < stop) send_one(now);
        }
      }
      next_sweep = now + kTimeoutNs / 4;
    }
    if (now >= stop + kTimeoutNs) break;
    // The short wait brings the loop back to the sweep and the final deadline even when no reply
    // arrives.
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5);
  }
  // Waiting for the last replies after stop is left out of the time.
  r.seconds = static_cast<double>(std::min(now, stop) - start) / 1e9;
  r.p50_us = h.quantile_us(0.50);
  r.p99_us = h.quantile_us(0.99);
  return r;
}

}  // namespace qload
