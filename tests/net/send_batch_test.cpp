// SPDX-License-Identifier: MIT
// The batched send path on loopback inside the test's namespace: what a
// batch queues reaches each destination whole and in the order it was made;
// a run to one asker leaves as one message cut into datagrams by the kernel
// (a receiver that asks for coalesced datagrams gets it as one), and where
// the kernel refuses to cut, the datagrams still go one by one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "net/socket.h"

using namespace qmdns;

namespace {

struct received {
  std::vector<std::uint8_t> bytes;
  int segment_size = 0;  // given by a receiver that coalesces, 0 otherwise
};

class endpoint {
 public:
  explicit endpoint(bool coalescing = false) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof address_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
    const int one = 1;
    if (coalescing) setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one);
  }
  ~endpoint() { close(fd_); }
  endpoint(const endpoint&) = delete;
  endpoint& operator=(const endpoint&) = delete;

  const sockaddr* to() const { return reinterpret_cast<const sockaddr*>(&address_); }

  // Everything that arrived, until nothing more comes for 200 ms.
  std::vector<received> drain() const {
    std::vector<received> all;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) return all;
      received r;
      r.bytes.resize(65536);
      iovec iov{r.bytes.data(), r.bytes.size()};
      alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))];
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &h, 0);
      if (n < 0) return all;
      r.bytes.resize(static_cast<std::size_t>(n));
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&r.segment_size, CMSG_DATA(c), sizeof(int));
      all.push_back(std::move(r));
    }
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
};

// A datagram of len bytes that says which one it is in its first byte.
std::vector<std::uint8_t> datagram_of(std::uint8_t tag, std::size_t len) {
  std::vector<std::uint8_t> d(len);
  for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<std::uint8_t>(tag + i);
  return d;
}

struct planned {
  int to;  // index of the endpoint
  std::uint8_t tag;
  std::size_t len;
};

// Queues the plan in one batch from one socket and sends it.
void send_batch(int fd, const std::vector<const endpoint*>& to, const std::vector<planned>& plan) {
  static send_queue queue;
  send_batch_begin(queue);
  ASSERT_TRUE(sends_batched());
  for (const planned& p : plan) {
    const std::vector<std::uint8_t> d = datagram_of(p.tag, p.len);
    send_datagram(fd, d.data(), d.size(), to[static_cast<std::size_t>(p.to)]->to(), sizeof(sockaddr_in));
  }
  send_batch_end();
}

// The plan's datagrams to one endpoint, in the order they were queued.
std::vector<std::vector<std::uint8_t>> expected_at(const std::vector<planned>& plan, int to) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const planned& p : plan)
    if (p.to == to) out.push_back(datagram_of(p.tag, p.len));
  return out;
}

std::vector<std::vector<std::uint8_t>> bytes_of(const std::vector<received>& got) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const received& r : got) out.push_back(r.bytes);
  return out;
}

// Two askers whose sends interleave in the queue: to the first, a run of six
// of one size whose last is shorter, a longer one that ends the next run, a
// run too short to cut; to the second, four of one size.
const std::vector<planned> kInterleaved = {
    {0, 1, 100}, {1, 50, 70},  {0, 2, 100}, {0, 3, 100}, {1, 51, 70}, {0, 4, 100}, {0, 5, 100},
    {1, 52, 70}, {0, 6, 60},   {0, 7, 200}, {1, 53, 70}, {0, 8, 90},  {0, 9, 90},
};

class SendBatch : public ::testing::Test {
 protected:
  void SetUp() override { fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  void TearDown() override { close(fd_); }
  int fd_ = -1;
};

}  // namespace

// Whole datagrams, each destination's in the order they were made, whatever
// way they left.
TEST_F(SendBatch, EachAskerGetsItsDatagramsWholeAndInOrder) {
  const endpoint first, second;
  send_batch(fd_, {&first, &second}, kInterleaved);
  EXPECT_EQ(bytes_of(first.drain()), expected_at(kInterleaved, 0));
  EXPECT_EQ(bytes_of(second.drain()), expected_at(kInterleaved, 1));
}

// A receiver that coalesces sees which datagrams left as one message: the run
// of six (five of 100 bytes and the shorter last one) and the second asker's
// four; the longer one and the run of two go one by one.
TEST_F(SendBatch, RunsToOneAskerLeaveAsOneMessage) {
  const endpoint first(true), second(true);
  send_batch(fd_, {&first, &second}, kInterleaved);
  const std::vector<received> at_first = first.drain();
  const std::vector<received> at_second = second.drain();
  ASSERT_EQ(at_first.size(), 4u);
  EXPECT_EQ(at_first[0].bytes.size(), 560u);
  EXPECT_EQ(at_first[0].segment_size, 100);
  for (std::size_t i = 1; i < at_first.size(); ++i) EXPECT_EQ(at_first[i].segment_size, 0) << i;
  EXPECT_EQ(at_first[1].bytes, datagram_of(7, 200));
  EXPECT_EQ(at_first[3].bytes, datagram_of(9, 90));
  ASSERT_EQ(at_second.size(), 1u);
  EXPECT_EQ(at_second[0].bytes.size(), 280u);
  EXPECT_EQ(at_second[0].segment_size, 70);
}

// Datagrams too large to cut safely on every link leave one by one.
TEST_F(SendBatch, LargeDatagramsAreNotCut) {
  const endpoint asker(true);
  std::vector<planned> plan;
  for (std::uint8_t i = 0; i < 5; ++i) plan.push_back({0, i, kMaxSegmentSize + 1});
  send_batch(fd_, {&asker}, plan);
  const std::vector<received> got = asker.drain();
  ASSERT_EQ(got.size(), 5u);
  for (const received& r : got) EXPECT_EQ(r.segment_size, 0);
}

// Kept last: once the kernel refuses to cut (here a socket without UDP
// checksums, which it cannot cut), the library sends one by one from then on.
TEST_F(SendBatch, WhereTheKernelRefusesToCutTheDatagramsStillGo) {
  const int one = 1;
  ASSERT_EQ(setsockopt(fd_, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  const endpoint first, second(true);
  send_batch(fd_, {&first, &second}, kInterleaved);
  EXPECT_EQ(bytes_of(first.drain()), expected_at(kInterleaved, 0));
  const std::vector<received> at_second = second.drain();
  EXPECT_EQ(bytes_of(at_second), expected_at(kInterleaved, 1));
  for (const received& r : at_second) EXPECT_EQ(r.segment_size, 0);
}
