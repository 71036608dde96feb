// SPDX-License-Identifier: MIT
#include "netlab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qload {

// Builds a two-ended network out of namespaces and a veth pair by running ip commands through the
// shell. open() first moves the calling thread into a fresh namespace, then forks a holder whose
// only job is to keep a second one alive. The descriptors it saves for both are what enter() later
// switches between, so open() must succeed first.
bool sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

bool netlab::enter(int fd) { return fd >= 0 && setns(fd, CLONE_NEWNET) == 0; }

bool netlab::open(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("cannot create a network namespace: ") + std::strerror(errno);
    return false;
  }
  server_ns_fd_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int ready[2];
  if (pipe(ready) != 0) return false;
  holder_ = fork();
  if (holder_ == 0) {
    // Ties the holder to its parent, since the pause() loop below never ends by itself.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the parent's write end closed, a holder that dies early gives end of file, so the read
  // below returns 0 instead of blocking.
  close(ready[1]);
  char ok = 0;
  if (holder_ < 0 || read(ready[0], &ok, 1) != 1 || ok != 1) {
    close(ready[0]);
    *why = "cannot create the generator's namespace";
    return false;
  }
  close(ready[0]);
  client_ns_fd_ = ::open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  const std::string peer = "nsenter --net=/proc/" + std::to_string(holder_) + "/ns/net -- ";
  // q1 changes namespace before it gets its address, because such a move drops addresses.
  // Duplicate address detection is off so the IPv6 addresses are usable at once.
  const bool laid =
      sh("ip link set lo up && ip link add q0 type veth peer name q1 && "
         "sysctl -qw net.ipv6.conf.q0.accept_dad=0 net.ipv6.conf.q1.accept_dad=0 && "
         "ip link set q1 netns " + std::to_string(holder_) +
         " && ip link set q0 up && ip addr add 10.77.0.1/24 dev q0 && ip -6 addr add fd00:77::1/64 dev q0 nodad && "
         "ip route add 224.0.0.0/4 dev q0") &&
      sh(peer + "sh -c 'ip link set lo up && ip link set q1 up && ip addr add 10.77.0.2/24 dev q1 && "
                "ip route add 224.0.0.0/4 dev q1'");
  if (!laid || client_ns_fd_ < 0) {
    *why = "cannot lay out the veth link (is iproute2 installed?)";
    return false;
  }
  // The pair carries traffic once both ends are up; q0 reports it for both.
  for (int i = 0; i < 50; ++i) {
    if (sh("ip -o link show q0 | grep -q 'state UP'")) return true;
    usleep(100000);
  }
  *why = "the veth link did not come up";
  return false;
}

// Killing alone would leave a zombie, so the holder is also waited for.
netlab::~netlab() {
  if (holder_ > 0) {
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
  }
  if (client_ns_fd_ >= 0) close(client_ns_fd_);
  if (server_ns_fd_ >= 0) close(server_ns_fd_);
}

}  // namespace qload
