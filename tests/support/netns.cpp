// SPDX-License-Identifier: MIT
#include "netns.h"
#include "wire.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace qtest {

// Returns the command's exit status, 128 when the shell was ended by a signal, or -1 when it could
// not be started.
int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc == -1) return -1;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// The exit status is dropped, so a command that fails without printing looks the same as one with
// nothing to say.
std::string sh_out(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

int count_entries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  // Names with a leading dot are skipped, which covers "." and ".." but also hidden files.
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

int iface_index() { return static_cast<int>(if_nametoindex(kIface)); }

// The predicate runs at least once, even with a zero timeout, and is tried again after the last
// sleep. It is not interrupted, so a slow one can overrun the deadline.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string link_local6(const char* iface) {
  std::string addr;
  eventually(
      [&] {
        std::string out = sh_out(std::string("ip -6 -o addr show dev ") + iface + " scope link 2>/dev/null");
        std::size_t at = out.find("inet6 ");
        if (at == std::string::npos) return false;
        // Steps over "inet6 " so that the text up to the slash is the address: "inet6 fe80::1/64"
        // gives "fe80::1". If none appears within five seconds the result is empty.
        at += 6;
        std::size_t slash = out.find('/', at);
        addr = out.substr(at, slash - at);
        return true;
      },
      std::chrono::seconds(5));
  return addr;
}

// Looks at the operational state, not the administrative flag: a veth end that is set up while its
// partner is down does not count as UP.
bool wait_running(const char* iface) {
  const std::string cmd = std::string("ip -o link show dev ") + iface + " 2>/dev/null | grep -q 'state UP'";
  return eventually([&] { return sh(cmd) == 0; }, std::chrono::seconds(5));
}

std::string add_global6(const char* addr) {
  // With nodad the address is usable at once instead of staying tentative during duplicate address
  // detection. The exit status is ignored, so adding an address that is already there does no
  // harm.
  sh(std::string("ip -6 addr add ") + addr + "/64 dev " + kIface + " nodad 2>/dev/null");
  return addr;
}

// ---- peer namespace -----------------------------------------------------------

int fork_netns_holder() {
  // The pipe makes the parent wait until the child has tried to unshare, so a pid is returned only
  // once its namespace exists.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child never exits by itself; this ends it when the test dies without reaching the code
    // that kills it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    const char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    close(ready[1]);
    // A network namespace without other references lasts as long as a process is in it, so the
    // child just sleeps.
    for (;;) pause();
  }
  // The parent must drop its own write end before reading. Then a child that died, or a fork that
  // failed, shows up as end of file with ok still 0, instead of a read that blocks forever.
  close(ready[1]);
  char ok = 0;
  (void)!read(ready[0], &ok, 1);
  close(ready[0]);
  if (pid > 0 && ok == 1) return pid;
  // The child is still pausing after a failed unshare, so it has to be killed and reaped here.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

peer_ns::peer_ns() {
  const int pid = fork_netns_holder();
  if (pid < 0) return;
  holder_pid_ = pid;
  sh("ip link set " + std::string(kPeerIface) + " netns " + std::to_string(pid));
  // Moving an interface to another namespace takes it down and drops its addresses, so it is
  // configured from scratch. Duplicate address detection is turned off before q1 goes up, because
  // it starts then. The multicast route is needed since this namespace has no default route.
  run("ip link set lo up && sysctl -qw net.ipv6.conf.q1.accept_dad=0 && ip link set q1 up && "
      "ip addr add " + std::string(kPeerAddr4) + "/24 dev q1 && ip route add 224.0.0.0/4 dev q1");
  link_local6(kIface);
  eventually([&] { return run("ip -6 -o addr show dev q1 scope link | grep -q inet6") == 0; },
             std::chrono::seconds(5));
  wait_running(kIface);
}

peer_ns::~peer_ns() {
  if (holder_pid_ <= 0) return;
  // Bring q1 home first: when its namespace dies, the whole veth pair would go with it.
  run("ip link set q1 netns " + std::to_string(getpid()));
  // q1 arrives down. IPv6 is disabled before it goes up, so that it takes no link-local address in
  // the test's namespace. The semicolon lets the link come up even if sysctl fails.
  sh("sysctl -qw net.ipv6.conf.q1.accept_dad=0 net.ipv6.conf.q1.disable_ipv6=1; ip link set q1 up");
  wait_running(kIface);
  kill(holder_pid_, SIGKILL);
  waitpid(holder_pid_, nullptr, 0);
}

// Only the network namespace is entered, so commands see the same files and processes as the test.
// The trailing space lets a command be appended directly.
std::string peer_ns::prefix() const {
  return "nsenter --net=/proc/" + std::to_string(holder_pid_) + "/ns/net ";
}

// The command is wrapped in single quotes and must not contain any itself; double quotes are fine.
int peer_ns::run(const std::string& cmd) const { return sh(prefix() + "sh -c '" + cmd + "'"); }

bool peer_ns::multicast(const std::vector<std::uint8_t>& msg, int source_port) const {
  // The message travels as hex on the command line, followed by the group and the source port. The
  // script writes str() for an empty host because both kinds of quote are already taken by the
  // shell.
  const std::string hex = hex_text(msg);
  const std::string cmd =
      "/usr/bin/python3 -c \"import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
      "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_TTL,255); "
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEPORT,1); "
      "s.bind((str(),int(sys.argv[3]))); "
      "s.sendto(bytes.fromhex(sys.argv[1]),(sys.argv[2],5353))\" " +
      hex + " 224.0.0.251 " + std::to_string(source_port);
  return run(cmd) == 0;
}

// ASSERT_TRUE returns from this helper only: the test is marked failed, but the caller carries on.
void send_from_peer(const peer_ns& peer, const std::vector<std::uint8_t>& msg) { ASSERT_TRUE(peer.multicast(msg)); }

int peer_ns::spawn(const std::string& cmd) const {
  // Because of exec, the shell becomes nsenter and nsenter becomes the command, so the pid
  // returned is the command's own and signals reach it. This holds for a simple command, not for
  // several joined by && or a semicolon.
  std::string full = "exec " + prefix() + cmd;
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(127);
  }
  return pid;
}

// ---- datagrams and the listener ---------------------------------------------------

int datagram::source_port() const {
  if (family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
}

std::string datagram::source_addr() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
  return text;
}

static void set_timeout(int fd, int ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

listener::listener(int port, bool ipv6, const char* iface) {
  const int index = static_cast<int>(if_nametoindex(iface));
  int one = 1;
  fd4_ = socket(AF_INET, SOCK_DGRAM, 0);
  // Both reuse options must be set before bind, so that the listener can share the port with other
  // sockets that set them.
  setsockopt(fd4_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd4_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Bound to the group address instead of the wildcard, the socket gets datagrams sent to the
  // group and not unicast ones to the same port.
  inet_pton(AF_INET, "224.0.0.251", &a.sin_addr);
  bind(fd4_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ip_mreqn mreq{};
  inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
  mreq.imr_ifindex = index;
  setsockopt(fd4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  // Set before the thread starts: the timeout brings recvfrom back every 50 ms on a silent link,
  // which is when the loop can notice stop_.
  set_timeout(fd4_, 50);
  threads_.emplace_back([this] { loop(fd4_, AF_INET); });

  if (ipv6) {
    link_local6();
    fd6_ = socket(AF_INET6, SOCK_DGRAM, 0);
    setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setsockopt(fd6_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd6_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, "ff02::fb", &a6.sin6_addr);
    // ff02::fb is link-scoped and means nothing without an interface, hence the index here and in
    // the membership.
    a6.sin6_scope_id = static_cast<std::uint32_t>(index);
    bind(fd6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
    ipv6_mreq m6{};
    inet_pton(AF_INET6, "ff02::fb", &m6.ipv6mr_multiaddr);
    m6.ipv6mr_interface = static_cast<unsigned>(index);
    setsockopt(fd6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m6, sizeof m6);
    set_timeout(fd6_, 50);
    threads_.emplace_back([this] { loop(fd6_, AF_INET6); });
  }
}

listener::~listener() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  // The threads are joined before the sockets are closed, since they may still be inside recvfrom
  // on those descriptors.
  for (auto& t : threads_) t.join();
  if (fd4_ >= 0) close(fd4_);
  if (fd6_ >= 0) close(fd6_);
}

void listener::loop(int fd, int family) {
  std::vector<std::uint8_t> buf(9000);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) return;
    }
    datagram d;
    socklen_t alen = sizeof d.from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &alen);
    // A receive timeout ends up here as well, and the loop goes back to check stop_.
    if (n < 0) continue;
    // The time is taken before waiting for the mutex, so a busy reader does not shift it.
    d.at = clock::now();
    d.family = family;
    d.bytes.assign(buf.begin(), buf.begin() + n);
    std::lock_guard<std::mutex> g(mu_);
    got_.push_back(std::move(d));
    cv_.notify_all();
  }
}

// Returns a copy, which the caller can examine without the lock while the loop goes on appending.
std::vector<datagram> listener::snapshot() {
  std::lock_guard<std::mutex> g(mu_);
  return got_;
}

void listener::clear() {
  std::lock_guard<std::mutex> g(mu_);
  got_.clear();
}

bool listener::wait_for(const std::function<bool(const std::vector<datagram>&)>& pred,
                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate sees everything received since the last clear, including what came before this
  // call. It runs with mu_ held, so it must not call snapshot or clear, which would lock the same
  // mutex again.
  return cv_.wait_for(g, timeout, [&] { return pred(got_); });
}

bool listener::wait_count(std::size_t n, std::chrono::milliseconds timeout) {
  return wait_for([n](const std::vector<datagram>& v) { return v.size() >= n; }, timeout);
}

// ---- client -------------------------------------------------------------------------

client::client(int family, int port) : family_(family) {
  fd_ = socket(family, SOCK_DGRAM, 0);
  int one = 1;
  if (family == AF_INET6) {
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
}

client::~client() {
  if (fd_ >= 0) close(fd_);
}

bool client::send_to(const std::vector<std::uint8_t>& msg, const char* addr, int port) {
  if (family_ == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, addr, &a.sin6_addr);
    // A link-local destination needs a scope: the interface chosen by multicast_on, or kIface when
    // none was chosen.
    a.sin6_scope_id = scope_ != 0 ? scope_ : static_cast<std::uint32_t>(iface_index());
    return sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(msg.size());
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  return sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(msg.size());
}

void client::multicast_on(const char* iface) {
  // The index is kept because send_to also uses it as the scope of IPv6 destinations.
  scope_ = if_nametoindex(iface);
  if (family_ == AF_INET6) {
    const int index = static_cast<int>(scope_);
    setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    return;
  }
  ip_mreqn via{};
  via.imr_ifindex = static_cast<int>(scope_);
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
}

bool client::recv(datagram* out, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a poll error both return false, and at most one datagram is taken per call.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  std::vector<std::uint8_t> buf(9000);
  socklen_t alen = sizeof out->from;
  ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&out->from), &alen);
  if (n < 0) return false;
  out->at = clock::now();
  out->family = family_;
  out->bytes.assign(buf.begin(), buf.begin() + n);
  return true;
}

int client::port() const {
  sockaddr_storage a{};
  socklen_t alen = sizeof a;
  // Asks the kernel, so the real port is returned even when the client was bound to port 0 and
  // given a free one.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &alen);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace qtest
