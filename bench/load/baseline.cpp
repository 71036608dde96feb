/*
 * Binds the UDP socket in the parent and serves it in a forked child, so queries sent as soon as
 * start_baseline returns already queue on a bound port. The child answers from its own copy of the
 * reply, cut to 4096 bytes, and loops until killed. A failed socket or bind returns before any
 * fork.
 */
#include "baseline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qload {

namespace {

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

pid_t start_baseline(const char* addr, int port, const std::vector<std::uint8_t>& reply) {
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
    // serve never returns, so the kernel has to end the child when its parent goes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::uint8_t bytes[4096];
    const std::size_t len = reply.size() < sizeof bytes ? reply.size() : sizeof bytes;
    std::memcpy(bytes, reply.data(), len);
    serve(fd, bytes, len);
  }
  close(fd);
  return pid;
}

}  // namespace qload
