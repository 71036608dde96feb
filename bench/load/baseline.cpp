// SPDX-License-Identifier: MIT
#include "baseline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/udp.h>
#include <poll.h>

#include <cstring>

namespace qload {

namespace {

constexpr int kBatch = 16;
// As the responder does: runs of at least this many replies of one size to
// one asker leave as one message the kernel cuts.
constexpr int kMinSegments = 4;
// Replies longer than this are never cut: the cut needs no fragments.
constexpr std::size_t kMaxSegmentSize = 1232;

bool same_peer(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  return alen == blen && std::memcmp(&a, &b, alen) == 0;
}

[[noreturn]] void serve_batched(int fd, const std::uint8_t* reply, std::size_t len) {
  static std::uint8_t in[kBatch][4096];
  static std::uint8_t out[kBatch][4096];
  static sockaddr_storage from[kBatch];
  mmsghdr rmsgs[kBatch];
  iovec riov[kBatch];
  mmsghdr smsgs[kBatch];
  iovec siov[kBatch];
  alignas(cmsghdr) static std::uint8_t control[kBatch][CMSG_SPACE(sizeof(std::uint16_t))];
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      riov[i] = {in[i], sizeof in[i]};
      rmsgs[i].msg_hdr = msghdr{};
      rmsgs[i].msg_hdr.msg_name = &from[i];
      rmsgs[i].msg_hdr.msg_namelen = sizeof from[i];
      rmsgs[i].msg_hdr.msg_iov = &riov[i];
      rmsgs[i].msg_hdr.msg_iovlen = 1;
    }
    // As a poll loop does: read while datagrams wait, sleep in poll when none does.
    int n = recvmmsg(fd, rmsgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    int replies = 0;
    for (int i = 0; i < n; ++i) {
      if (rmsgs[i].msg_len < 2) continue;
      std::memcpy(out[replies], reply, len);
      out[replies][0] = in[i][0];
      out[replies][1] = in[i][1];
      if (replies != i) {
        from[replies] = from[i];
        rmsgs[replies].msg_hdr.msg_namelen = rmsgs[i].msg_hdr.msg_namelen;
      }
      ++replies;
    }
    int m = 0;
    for (int at = 0; at < replies;) {
      int end = at + 1;
      while (end < replies && same_peer(from[at], rmsgs[at].msg_hdr.msg_namelen, from[end], rmsgs[end].msg_hdr.msg_namelen))
        ++end;
      const int run = end - at >= kMinSegments && len <= kMaxSegmentSize ? end - at : 1;
      for (int k = 0; k < run; ++k) siov[at + k] = {out[at + k], len};
      msghdr& h = smsgs[m].msg_hdr;
      h = msghdr{};
      h.msg_name = &from[at];
      h.msg_namelen = rmsgs[at].msg_hdr.msg_namelen;
      h.msg_iov = &siov[at];
      h.msg_iovlen = static_cast<std::size_t>(run);
      if (run > 1) {
        h.msg_control = control[m];
        h.msg_controllen = sizeof control[m];
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(len);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      ++m;
      at += run;
    }
    for (int sent = 0; sent < m;) {
      const int k = sendmmsg(fd, smsgs + sent, static_cast<unsigned>(m - sent), 0);
      if (k <= 0) break;
      sent += k;
    }
  }
}

[[noreturn]] void serve(int fd, std::uint8_t* reply, std::size_t len) {
  std::uint8_t buf[4096];
  for (;;) {
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Covers a failed receive (-1) as well as a datagram too short to hold an ID.
    if (n < 2) continue;
    reply[0] = buf[0];
    reply[1] = buf[1];
    sendto(fd, reply, len, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

}  // namespace

pid_t start_baseline(const char* addr, int port, const std::vector<std::uint8_t>& reply, baseline_kind kind) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::uint8_t bytes[4096];
    const std::size_t len = reply.size() < sizeof bytes ? reply.size() : sizeof bytes;
    std::memcpy(bytes, reply.data(), len);
    if (kind == baseline_kind::batched) serve_batched(fd, bytes, len);
    serve(fd, bytes, len);
  }
  close(fd);
  return pid;
}

}  // namespace qload
