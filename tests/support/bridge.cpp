// SPDX-License-Identifier: MIT
#include "api/context.h"
#include "bridge.h"
#include "context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "base/core.h"
#include "netns.h"
#include "wire.h"

namespace qtest {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Polls waitpid every 5 ms and reaps the child once it has exited. Only 0 means "still running":
// an error such as "no such child" also returns true, so callers don't go on to SIGKILL a pid that
// isn't theirs to reap.
bool reap_within(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  for (;;) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string bridge_link::host_addr(int i) {
  return "10.80." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// ok_ turns true only after the last step, so an early return leaves a half-built link. The
// destructor still runs then and takes down whatever holders and interfaces exist.
bridge_link::bridge_link(int hosts) {
  if (sh("ip link add br0 type bridge mcast_snooping 0 && ip link set br0 up && "
         "ip addr add " + std::string(kBridgeAddr4) + "/16 dev br0 && ip route replace 224.0.0.0/4 dev br0") != 0)
    return;
  const std::string dir = "/tmp/qmdns-bridge-" + std::to_string(getpid());
  sh("mkdir -p " + dir);
  std::ofstream outer(dir + "/outer");
  for (int i = 1; i <= hosts; ++i) {
    const int pid = fork_netns_holder();
    if (pid < 0) return;
    holders_.push_back(pid);
    const std::string n = std::to_string(i);
    // The bh end stays here as a bridge port, while the hh end is created straight inside the
    // holder's namespace, which the pid names, so the holder must be alive when the batch runs.
    outer << "link add bh" << n << " type veth peer name hh" << n << " netns " << pid << "\n"
          << "link set bh" << n << " master br0\nlink set bh" << n << " up\n";
  }
  // Closing flushes the batch to disk before ip reads it.
  outer.close();
  if (sh("ip -batch " + dir + "/outer") != 0) return;
  for (int i = 1; i <= hosts; ++i) {
    const std::string n = std::to_string(i);
    const std::string file = dir + "/host" + n;
    std::ofstream inner(file);
    inner << "link set lo up\nlink set hh" << n << " up\naddr add " << host_addr(i) << "/16 dev hh" << n
          << "\nroute add 224.0.0.0/4 dev hh" << n << "\n";
    inner.close();
    // Only the network namespace is entered, so the batch file under /tmp is still found by the
    // same path.
    if (sh("nsenter --net=/proc/" + std::to_string(holders_[i - 1]) + "/ns/net ip -batch " + file) != 0) return;
  }
  sh("rm -rf " + dir);
  ok_ = true;
}

// Every process gets its signals before the first wait, so they shut down side by side. SIGCONT
// follows SIGTERM because a process stopped by freeze() can't act on the SIGTERM until it runs
// again.
bridge_link::~bridge_link() {
  for (int pid : procs_) {
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
  }
  for (int pid : procs_)
    if (!reap_within(pid, std::chrono::seconds(5))) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  // The pairs go now, not whenever the kernel gets round to the dead
  // namespaces, so that the next link can use the names again.
  const std::string file = "/tmp/qmdns-bridge-" + std::to_string(getpid()) + "-down";
  {
    std::ofstream down(file);
    for (std::size_t i = 1; i <= holders_.size(); ++i) down << "link del bh" << i << "\n";
  }
  // -force carries on past failed lines, since a constructor that stopped early may have recorded
  // holders whose pairs were never made.
  sh("ip -force -batch " + file + " 2>/dev/null; rm -f " + file);
  for (int pid : holders_) kill(pid, SIGKILL);
  for (int pid : holders_) waitpid(pid, nullptr, 0);
  sh("ip link del br0 2>/dev/null");
}

// Hosts count from 1, and argv[0] must be a path because execv doesn't search PATH. The pid comes
// back as soon as fork succeeds: a later failure shows only in the child's exit status, 126 for
// the namespace or output file, 127 for the exec.
int bridge_link::spawn(int i, const std::vector<std::string>& argv, const std::string& out_path) {
  if (i < 1 || i > static_cast<int>(holders_.size()) || argv.empty()) return -1;
  const std::string ns = "/proc/" + std::to_string(holders_[i - 1]) + "/ns/net";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Has the kernel kill the child if the thread that forked it dies, so an aborted run leaves no
    // strays.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
    if (!out_path.empty()) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(out, 1) < 0) _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid > 0) procs_.push_back(pid);
  return pid;
}

void bridge_link::end(int pid) {
  auto it = std::find(procs_.begin(), procs_.end(), pid);
  if (it == procs_.end()) return;
  // Forgotten before it is reaped, so the destructor can't later signal a pid the kernel may have
  // handed to another process.
  procs_.erase(it);
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);
  if (!reap_within(pid, std::chrono::seconds(5))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// The pid stays in procs_, so end() and the destructor can still wake and reap it.
void bridge_link::freeze(int pid) {
  if (std::find(procs_.begin(), procs_.end(), pid) != procs_.end()) kill(pid, SIGSTOP);
}

publisher publisher_on(int host) {
  const std::string n = std::to_string(host);
  return {host, "pub" + n + ".local", "Publisher " + n + "." + kBridgeType + ".local", bridge_link::host_addr(host),
          "n=" + n, 7000 + host};
}

int start_publisher(bridge_link& link, const publisher& p, const char* program) {
  const std::string n = std::to_string(p.host);
  return link.spawn(p.host, {program, p.addr, "pub" + n, kBridgeType, "Publisher " + n, std::to_string(p.port),
                             "{\"n\":\"" + n + "\"}"});
}

// Counts publishers whose PTR (12), SRV (33), TXT (16) and A (1) records are all cached with the
// expected data. The flags gather over the whole scan, so record order doesn't matter and
// duplicates don't count twice. Names compare without case, TXT and address exactly.
int complete_in_cache(const std::vector<publisher>& pubs) {
  using namespace qmdns;
  const std::string type = std::string(kBridgeType) + ".local";
  const auto same = [](const char* a, const std::string& b) { return lower(a) == lower(b); };
  lock_hold hold;
  int complete = 0;
  for (const auto& p : pubs) {
    bool ptr = false, srv = false, txt = false, a = false;
    for (int i = 0; i < g_ctx.browser.cache.count; ++i) {
      const browse_entry& e = g_ctx.browser.cache.entries[i];
      ptr |= e.rrtype == 12 && same(e.name, type) && same(e.target, p.instance);
      srv |= e.rrtype == 33 && same(e.name, p.instance) && e.port == p.port && same(e.target, p.host_name);
      txt |= e.rrtype == 16 && same(e.name, p.instance) && p.txt == txt_joined(e);
      a |= e.rrtype == 1 && same(e.name, p.host_name) && p.addr == e.ip;
    }
    complete += ptr && srv && txt && a;
  }
  return complete;
}

bool wait_answering(const std::vector<std::string>& host_names, int timeout_ms) {
  // Never bound to 5353, so the kernel picks a port on the first send and answers must come back
  // to that port by unicast.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  in_addr via{};
  inet_pton(AF_INET, kBridgeAddr4, &via);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  std::set<std::string> waiting;
  for (const auto& h : host_names) waiting.insert(lower(h));
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  auto next_ask = clock::now();
  while (!waiting.empty() && clock::now() < deadline) {
    // The first question goes out at once, then every 500 ms for the names still unanswered.
    if (clock::now() >= next_ask) {
      std::vector<question> qs;
      for (auto it = waiting.begin(); it != waiting.end();) {
        qs.push_back({*it, 1, 1});
        // Splits the names into messages of at most 20 questions: 45 names go out as 20, 20 and 5.
        // The iterator advances inside this test, so it must stay the first operand.
        if (++it == waiting.end() || qs.size() == 20) {
          const auto msg = make_query(0x5151, qs);
          sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
          qs.clear();
        }
      }
      next_ask = clock::now() + std::chrono::milliseconds(500);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    std::uint8_t buf[9000];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    const message m = decode(buf, static_cast<std::size_t>(n));
    // Erasing a name that isn't waiting does nothing, so repeated or unrelated answers are
    // harmless.
    for (const auto& a : m.answers)
      if (a.type == 1) waiting.erase(lower(a.name));
  }
  close(fd);
  return waiting.empty();
}

// SOCK_RAW keeps the Ethernet header on each frame, which the offsets in query_counter::loop()
// count on. The bind limits capture to br0. Returns -1 on failure; otherwise the caller owns the
// descriptor.
int open_bridge_capture() {
  const unsigned index = if_nametoindex("br0");
  const int fd = index == 0 ? -1 : socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

query_counter::query_counter() {
  fd_ = open_bridge_capture();
  if (fd_ >= 0) thread_ = std::thread([this] { loop(); });
}

query_counter::~query_counter() {
  // The thread must be joined before fd_ is closed, as it may be polling it. Its 50 ms poll
  // timeout bounds how long it takes to notice stop_.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void query_counter::loop() {
  std::uint8_t f[9100];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd_, f, sizeof f, 0);
    // Ethernet, IPv4 (any header length), UDP to 5353, a DNS header.
    if (n < 14 + 20 + 8 + 12 || f[12] != 0x08 || f[13] != 0x00) continue;
    // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes.
    const std::size_t ip = 14, ihl = static_cast<std::size_t>(f[ip] & 0x0F) * 4;
    // The length is checked again because IP options can stretch the header to 60 bytes, past what
    // the first test allowed for.
    if (f[ip + 9] != 17 || static_cast<std::size_t>(n) < ip + ihl + 8 + 12) continue;
    const std::size_t udp = ip + ihl;
    if (((f[udp + 2] << 8) | f[udp + 3]) != 5353) continue;
    std::lock_guard<std::mutex> hold(mu_);
    // Set before responses are skipped, so they too put off wait_quiet() though they are never
    // counted.
    last_seen_ = clock::now();
    // The top bit of the third DNS header byte marks a response.
    if ((f[udp + 8 + 2] & 0x80) != 0) continue;
    char src[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, f + ip + 12, src, sizeof src);
    ++counts_[src];
  }
}

int query_counter::queries_from(const std::string& addr) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = counts_.find(addr);
  return it == counts_.end() ? 0 : it->second;
}

// The lock is held only for each check, leaving loop() free to record packets between checks.
bool query_counter::wait_quiet(int quiet_ms, int timeout_ms) {
  return eventually(
      [&] {
        std::lock_guard<std::mutex> hold(mu_);
        return clock::now() - last_seen_ >= std::chrono::milliseconds(quiet_ms);
      },
      std::chrono::milliseconds(timeout_ms));
}

// Leaves last_seen_ alone, so clearing the counts doesn't restart the quiet period.
void query_counter::reset() {
  std::lock_guard<std::mutex> hold(mu_);
  counts_.clear();
}

}  // namespace qtest
