// SPDX-License-Identifier: MIT
// main() of every socket test: moves the process into a private network
// namespace of its own, lays out the test link there, then runs the tests.
// Without the rights to do so the tests are skipped (exit 77), except under
// CI, where they must run.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "netns.h"

namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

bool enter_private_netns(std::string* why) {
  if (unshare(CLONE_NEWNET) == 0) return true;
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    *why = std::string("cannot create a network namespace: ") + std::strerror(errno);
    return false;
  }
  write_file("/proc/self/setgroups", "deny");
  if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    *why = "cannot map the user into a user namespace";
    return false;
  }
  return true;
}

// q1 stays without any address while it is in this namespace (until a test
// moves it to a second host): the library runs on every interface with an
// address, and this namespace is a host of one link.
bool lay_out_link() {
  return qtest::sh(
             "ip link set lo up && ip link add q0 type veth peer name q1 && "
             "sysctl -qw net.ipv6.conf.q0.accept_dad=0 net.ipv6.conf.q1.accept_dad=0 "
             "net.ipv6.conf.q1.disable_ipv6=1 && "
             "ip link set q0 up && ip link set q1 up && ip addr add 10.77.0.1/24 dev q0 && "
             "ip route add 224.0.0.0/4 dev q0") == 0 &&
         !qtest::link_local6().empty() && qtest::wait_running();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  bool under_ci = std::getenv("CI") != nullptr && std::strcmp(std::getenv("CI"), "true") == 0;
  std::string why;
  if (!enter_private_netns(&why) || (why = "cannot lay out the test link (is iproute2 installed?)", !lay_out_link())) {
    std::fprintf(stderr, "socket tests skipped: %s\n", why.c_str());
    return under_ci ? 1 : 77;
  }
  return RUN_ALL_TESTS();
}
