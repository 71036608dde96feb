#include "netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qmdns {

namespace {

constexpr std::uint32_t kDumpSeq = 0x51d0;
// One datagram of a dump; a larger one is refused rather than read cut.
constexpr std::size_t kDumpBuffer = 16384;

}  // namespace

bool netlink_address_dump(int family, address_dump_chunk on_chunk, void* context) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  timeval limit{1, 0};  // the kernel answers a dump at once; callers may hold g_lock
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kDumpSeq;
  request.body.ifa_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof request);
  alignas(nlmsghdr) std::uint8_t buf[kDumpBuffer];
  bool done = false;
  while (ok && !done) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_TRUNC);
    ok = n > 0 && static_cast<std::size_t>(n) <= sizeof buf &&
         on_chunk(buf, static_cast<std::size_t>(n), context, &done);
  }
  close(fd);
  return ok;
}

}  // namespace qmdns
