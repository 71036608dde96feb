// SPDX-License-Identifier: MIT
// The load benchmark. Inside private network namespaces that it makes
// itself, it drives (a) the library's responder with 64 services of 64
// distinct types, (b) a baseline server that answers with a precomputed reply
// of the same bytes, one datagram per system call, (c) a second baseline that
// reads and sends in batches and cuts the replies to one asker from one
// message, as the responder does, and (d) avahi-daemon when it is installed,
// with K queries in flight, for host-name A queries, service-type PTR queries
// and the 64-type enumeration, and prints replies per second, latency and the
// ratios to (b) and (c).
//   qmdns_load [--seconds S] [--k 1,8,64] [--rounds R] [--query A|PTR|ENUM] [--clients 1,4] [--no-avahi]
// S is the time per case and server, split into R rounds (default 3 s, 3).
// With N clients (default 1; a list runs each count in turn), N generators
// run at once, each with K queries in flight from a socket of its own. When perf is installed, the responder's
// system calls are counted in one more round of each case, apart from the
// measured ones.
//   qmdns_load --idle S
// measures instead what an idle publisher (64 services) and an idle browser
// cost: their threads' context switches (wake-ups) per second and CPU time
// over S seconds in which nobody talks to them.
//   qmdns_load --flood S
// floods the responder for S seconds with 1,000 plain queries a second to
// the group (the host's address, the enumeration and a type in turn) from
// an asker on the link, and prints what it multicast per second and how
// many queries got their own answer.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <net/if.h>

#include "baseline.h"
#include "dns_min.h"
#include "flood.h"
#include "generator.h"
#include "netlab.h"
#include "procs.h"

using namespace qload;

namespace {

constexpr const char* kHostname = "qmdnsbench";
constexpr const char* kServerAddr6 = "fd00:77::1";
constexpr int kResponderPort = 5354;  // avahi-daemon has 5353, the baseline 5355
constexpr int kAvahiPort = 5353;
constexpr int kBaselinePort = 5355;
constexpr int kBatchedPort = 5356;  // the batched baseline
constexpr int kServices = 64;
constexpr std::uint16_t kTypeA = 1, kTypePtr = 12;
// The type registered last, so the responder's matching scans the whole table.
constexpr const char* kLastType = "_qload63._tcp";

struct options {
  double seconds = 3.0;
  std::vector<int> ks = {1, 8, 64};
  bool avahi = true;
  int rounds = 3;
  std::vector<int> clients = {1};
  double idle = 0;   // > 0: measure the idle cost for this many seconds instead
  double flood = 0;  // > 0: measure a flood of queries to the group for this many seconds instead
  std::string only;  // "A", "PTR" or "ENUM": that query alone
};

std::vector<int> int_list(const char* p) {
  std::vector<int> out;
  while (*p != '\0') {
    out.push_back(std::atoi(p));
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--k" && i + 1 < argc) {
      o.ks = int_list(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--query" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--clients" && i + 1 < argc) {
      o.clients = int_list(argv[++i]);
      for (int& n : o.clients) n = std::min(64, std::max(1, n));
      if (o.clients.empty()) o.clients = {1};
    } else if (a == "--idle" && i + 1 < argc) {
      o.idle = std::atof(argv[++i]);
    } else if (a == "--flood" && i + 1 < argc) {
      o.flood = std::atof(argv[++i]);
    } else if (a == "--no-avahi") {
      o.avahi = false;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S] [--k 1,8,64] [--rounds R] [--query A|PTR|ENUM] [--clients 1,4] [--idle S]"
                   " [--flood S] [--no-avahi]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (o.seconds <= 0 || o.seconds > 60) o.seconds = 3.0;
  return o;
}

sockaddr_in endpoint(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, kServerAddr, &a.sin_addr);
  return a;
}

struct query_kind {
  const char* label;
  std::string name;
  std::uint16_t qtype;
};

// avahi-daemon from a configuration of our own: only q0, no D-Bus, its
// runtime directory and static services in a private mount namespace.
struct avahi_peer {
  std::string dir;
  child proc;

  bool start(std::string* why) {
    if (access("/usr/sbin/avahi-daemon", X_OK) != 0) {
      *why = "avahi-daemon is not installed";
      return false;
    }
    char tmpl[] = "/tmp/qmdns-load-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    mkdir((dir + "/run").c_str(), 0755);
    mkdir((dir + "/run/avahi-daemon").c_str(), 0755);
    mkdir((dir + "/services").c_str(), 0755);
    std::ofstream(dir + "/avahi-daemon.conf") << "[server]\nhost-name=" << kHostname
                                              << "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\n"
                                                 "allow-interfaces=" << kServerIface
                                              << "\nenable-dbus=no\n[wide-area]\nenable-wide-area=no\n"
                                                 "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                                                 "publish-aaaa-on-ipv4=yes\npublish-a-on-ipv6=no\n"
                                                 "[reflector]\nenable-reflector=no\n[rlimits]\n";
    std::ofstream(dir + "/services/bench.service")
        << "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
           "<service-group>\n  <name>Bench Service 63</name>\n  <service>\n    <type>"
        << kLastType << "</type>\n    <port>8063</port>\n    <txt-record>path=/</txt-record>\n"
                        "    <txt-record>n=63</txt-record>\n  </service>\n</service-group>\n";
    const std::string script = "mount --make-rprivate / && mount --bind " + dir + "/run /run && mount --bind " +
                               dir + "/services /etc/avahi/services && exec avahi-daemon -f " + dir +
                               "/avahi-daemon.conf --no-drop-root --no-chroot --no-proc-title --no-rlimits";
    proc = spawn({"unshare", "--mount", "--", "sh", "-c", script}, dir + "/avahi.log");
    if (proc.pid < 0) {
      *why = "cannot start avahi-daemon";
      return false;
    }
    return true;
  }

  std::string log_tail() const {
    std::ifstream f(dir + "/avahi.log");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  void stop() {
    if (proc.pid > 0) kill_and_reap(proc.pid, 3000);
    proc.pid = -1;
    if (!dir.empty()) sh("rm -rf '" + dir + "'");
    dir.clear();
  }
};

// Asks until a valid reply comes or the time is up; fills reply when given.
bool warm_up(int fd, const sockaddr_in& to, const query_kind& q, std::vector<std::uint8_t>* reply, int total_ms) {
  std::uint8_t buf[4096];
  for (int waited = 0; waited < total_ms; waited += 250) {
    const std::size_t n = ask_once(fd, to, q.name, q.qtype, buf, sizeof buf, 250);
    if (n > 0) {
      if (reply != nullptr) reply->assign(buf, buf + n);
      return true;
    }
  }
  return false;
}

struct row {
  std::string query, server;
  int k;
  int clients;
  load_result r;
  double ratio;  // to the baseline of the same query and K
  std::size_t reply_bytes;
  double batched_ratio = 0;  // to the batched baseline
};

void print_row(const row& w) {
  std::printf("%-4s %3d %3d  %-10s %10.0f %8.1f %8.1f %7.2f %7.2f %6zu %6llu %5llu\n", w.query.c_str(), w.k, w.clients,
              w.server.c_str(), w.r.rate(), w.r.p50_us, w.r.p99_us, w.ratio, w.batched_ratio, w.reply_bytes,
              static_cast<unsigned long long>(w.r.lost + w.r.late), static_cast<unsigned long long>(w.r.bad));
  std::fflush(stdout);
}

const row* find(const std::vector<row>& rows, const std::string& q, int k, int clients, const std::string& server) {
  for (const row& w : rows)
    if (w.query == q && w.k == k && w.clients == clients && w.server == server) return &w;
  return nullptr;
}

void print_goal(const char* what, double value, double goal) {
  std::printf("  %-52s %6.3f  (goal >= %.2f: %s)\n", what, value, goal, value >= goal ? "met" : "NOT met");
}

void print_ceiling(const char* what, double value, double goal) {
  std::printf("  %-52s %6.3f  (goal <= %.2f: %s)\n", what, value, goal, value <= goal ? "met" : "NOT met");
}

// The first n clients run the case at once; the replies add up over the time they ran.
load_result run_clients(const std::vector<int>& fds, std::size_t n, const sockaddr_in& to, const load_case& c) {
  std::vector<load_result> each(n);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { each[i] = run_load(fds[i], to, c); });
  for (std::thread& t : threads) t.join();
  load_result all;
  double seconds = 0;
  for (const load_result& r : each) {
    seconds = std::max(seconds, r.seconds);
    all.merge(r);
  }
  all.seconds = seconds;
  return all;
}

// Counts the system calls a process makes while it is attached, with perf's
// syscall-entry tracepoint (which costs the traced process little).
struct syscall_counter {
  child perf;
  std::string out;

  static bool available() { return access("/usr/bin/perf", X_OK) == 0; }

  void attach(pid_t pid) {
    char tmpl[] = "/tmp/qmdns-perf-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return;
    close(fd);
    out = tmpl;
    perf = spawn({"perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", std::to_string(pid), "-o", out},
                 out + ".log");
    usleep(300000);  // perf needs a moment before it counts
  }

  // Ends the count; the number of calls, or -1.
  long long detach() {
    if (perf.pid <= 0) return -1;
    kill(perf.pid, SIGINT);  // perf writes its count as it ends
    end(perf, 3000);
    std::ifstream f(out);
    std::string line;
    long long count = -1;
    while (std::getline(f, line))
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) count = std::atoll(line.c_str());
    std::remove(out.c_str());
    std::remove((out + ".log").c_str());
    return count;
  }
};

// Context switches of every thread of pid: each one is a wake-up from a wait.
long long context_switches(pid_t pid) {
  long long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atoll(line.c_str() + line.find(':') + 1);
  }
  closedir(dir);
  return total;
}

// One idle process of the library: settled first (the announcements and the
// first browse repeat are over), then left alone for the given time.
bool measure_idle(const char* what, const std::string& mode, double seconds) {
  const char* path = std::getenv("QMDNS_LOAD_RESPONDER");
  child c = spawn({path != nullptr ? path : QMDNS_LOAD_RESPONDER, mode, kHostname, kServerAddr, kServerAddr6,
                   std::to_string(kServices)});
  if (c.pid < 0 || !wait_line(c, "ready", 15000)) {
    std::fprintf(stderr, "the %s did not start\n", what);
    end(c, 2000);
    return false;
  }
  usleep(3000000);
  const long long s0 = context_switches(c.pid);
  const double cpu0 = cpu_ms(c.pid);
  usleep(static_cast<useconds_t>(seconds * 1e6));
  const long long s1 = context_switches(c.pid);
  const double cpu1 = cpu_ms(c.pid);
  std::printf("  %-28s %6.2f wake-ups/s  (%lld in %.0f s), CPU %.0f ms\n", what,
              static_cast<double>(s1 - s0) / seconds, s1 - s0, seconds, cpu1 - cpu0);
  end(c, 5000);
  return s0 >= 0 && s1 >= 0;
}

// The flood round: a responder of 64 services, settled (its announcements a
// while past), and a flood of plain queries to the group from the
// generator's host, which also listens on the group.
bool measure_flood(netlab& lab, double seconds) {
  constexpr int kRate = 1000;
  const char* path = std::getenv("QMDNS_LOAD_RESPONDER");
  child c = spawn({path != nullptr ? path : QMDNS_LOAD_RESPONDER, std::to_string(kResponderPort), kHostname,
                   kServerAddr, kServerAddr6, std::to_string(kServices)});
  if (c.pid < 0 || !wait_line(c, "ready", 15000)) {
    std::fprintf(stderr, "the responder did not start\n");
    end(c, 2000);
    return false;
  }
  usleep(2000000);
  int asker = -1, group = -1;
  lab.in_client_ns([&] {
    asker = open_client_socket(kClientAddr);
    group = open_group_socket(kResponderPort, static_cast<int>(if_nametoindex("q1")));
  });
  if (asker < 0 || group < 0) {
    std::fprintf(stderr, "cannot open the flood's sockets\n");
    end(c, 2000);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kResponderPort);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  const std::vector<flood_query> queries = {{std::string(kHostname) + ".local", kTypeA},
                                            {"_services._dns-sd._udp.local", kTypePtr},
                                            {std::string(kLastType) + ".local", kTypePtr}};
  const flood_result r = run_flood(asker, group, to, queries, kRate, seconds);
  close(asker);
  close(group);
  end(c, 5000);
  std::printf("flood: %llu plain queries to the group in %.2f s (%d a second; host A, enumeration PTR and type PTR "
              "in turn)\n",
              static_cast<unsigned long long>(r.queries), r.seconds, kRate);
  std::printf("  answered to the asker: %llu of %llu\n", static_cast<unsigned long long>(r.answered),
              static_cast<unsigned long long>(r.queries));
  std::printf("  multicast to 224.0.0.251: %llu replies, %llu bytes: %.1f replies/s, %.0f bytes/s\n",
              static_cast<unsigned long long>(r.multicast_replies), static_cast<unsigned long long>(r.multicast_bytes),
              static_cast<double>(r.multicast_replies) / r.seconds, static_cast<double>(r.multicast_bytes) / r.seconds);
  return r.answered > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const options opt = parse(argc, argv);
  const bool under_ci = std::getenv("CI") != nullptr && std::strcmp(std::getenv("CI"), "true") == 0;
  std::string why;
  netlab lab;
  if (geteuid() != 0 || !lab.open(&why)) {
    std::fprintf(stderr, "load benchmark skipped: %s\n", geteuid() != 0 ? "network namespaces need root" : why.c_str());
    return under_ci ? 1 : 77;
  }

  if (opt.flood > 0) return measure_flood(lab, opt.flood) ? 0 : 1;

  if (opt.idle > 0) {
    std::printf("idle cost, %.0f s each, after 3 s to settle:\n", opt.idle);
    const bool ok = measure_idle("publisher, 64 services", std::to_string(kResponderPort), opt.idle) &&
                    measure_idle("browser (own socket)", "browse", opt.idle);
    return ok ? 0 : 1;
  }

  const char* responder_path = std::getenv("QMDNS_LOAD_RESPONDER");
  child responder = spawn({responder_path != nullptr ? responder_path : QMDNS_LOAD_RESPONDER,
                           std::to_string(kResponderPort), kHostname, kServerAddr, kServerAddr6,
                           std::to_string(kServices)});
  if (responder.pid < 0 || !wait_line(responder, "ready", 15000)) {
    std::fprintf(stderr, "the responder did not start\n");
    end(responder, 2000);
    return 1;
  }

  const int most_clients = *std::max_element(opt.clients.begin(), opt.clients.end());
  std::vector<int> fds(static_cast<std::size_t>(most_clients), -1);
  lab.in_client_ns([&] {
    for (int& f : fds) f = open_client_socket(kClientAddr);
  });
  if (std::find(fds.begin(), fds.end(), -1) != fds.end()) {
    std::fprintf(stderr, "cannot open the generator's sockets\n");
    end(responder, 2000);
    return 1;
  }
  const int fd = fds[0];

  const std::vector<query_kind> kinds = {{"A", std::string(kHostname) + ".local", kTypeA},
                                         {"PTR", std::string(kLastType) + ".local", kTypePtr},
                                         {"ENUM", "_services._dns-sd._udp.local", kTypePtr}};
  const sockaddr_in to_responder = endpoint(kResponderPort);
  std::vector<std::vector<std::uint8_t>> precomputed(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (!warm_up(fd, to_responder, kinds[i], &precomputed[i], 5000)) {
      std::fprintf(stderr, "the responder did not answer the %s query\n", kinds[i].label);
      end(responder, 2000);
      return 1;
    }
  }

  avahi_peer avahi;
  bool with_avahi = false;
  std::vector<std::size_t> avahi_bytes(kinds.size(), 0);
  std::string avahi_note = "not run (--no-avahi)";
  if (opt.avahi && avahi.start(&avahi_note)) {
    // The first answers come once the daemon has probed its name.
    with_avahi = true;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      std::vector<std::uint8_t> reply;
      with_avahi = with_avahi && warm_up(fd, endpoint(kAvahiPort), kinds[i], &reply, 20000);
      avahi_bytes[i] = reply.size();
    }
    if (!with_avahi) {
      avahi_note = "avahi-daemon did not answer the benchmark's queries; its log:\n" + avahi.log_tail();
      avahi.stop();
    }
  }

  std::printf("load: %d services registered; %.1f s per case and server, in %d rounds; queries with the\n"
              "unicast-response bit from an ephemeral port; cli = clients at once, each with K in flight;\n"
              "ratio = replies/s over the plain baseline's in the same case, batched = over the batched one's\n",
              kServices, opt.seconds, opt.rounds);
  std::printf("%-4s %3s %3s  %-10s %10s %8s %8s %7s %7s %6s %6s %5s\n", "qry", "K", "cli", "server", "replies/s",
              "p50 us", "p99 us", "ratio", "batched", "bytes", "lost", "bad");
  std::vector<row> rows;
  double responder_cpu_ms = 0, avahi_cpu_ms = 0;
  std::uint64_t responder_replies = 0, avahi_replies = 0;
  std::vector<std::pair<std::string, double>> calls_per_reply;  // "A K=8" -> calls per reply
  for (const int clients : opt.clients) {
    const auto n = static_cast<std::size_t>(clients);
    for (int k : opt.ks) {
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        const query_kind& q = kinds[i];
        if (!opt.only.empty() && opt.only != q.label) continue;
        // The servers take turns in short rounds, so that a burst of noise on
        // the machine falls on all of them rather than on one.
        const load_case c{q.name, q.qtype, k, opt.seconds / opt.rounds};
        const pid_t baseline = start_baseline(kServerAddr, kBaselinePort, precomputed[i]);
        const bool baseline_up = baseline > 0 && warm_up(fd, endpoint(kBaselinePort), q, nullptr, 2000);
        const pid_t batched = start_baseline(kServerAddr, kBatchedPort, precomputed[i], baseline_kind::batched);
        const bool batched_up = batched > 0 && warm_up(fd, endpoint(kBatchedPort), q, nullptr, 2000);
        load_result base, fast, ours, theirs;
        for (int round = 0; round < opt.rounds; ++round) {
          if (baseline_up) base.merge(run_clients(fds, n, endpoint(kBaselinePort), c));
          if (batched_up) fast.merge(run_clients(fds, n, endpoint(kBatchedPort), c));
          const double cpu0 = cpu_ms(responder.pid);
          ours.merge(run_clients(fds, n, to_responder, c));
          responder_cpu_ms += cpu_ms(responder.pid) - cpu0;
          if (with_avahi) {
            const double a0 = cpu_ms(avahi.proc.pid);
            theirs.merge(run_clients(fds, n, endpoint(kAvahiPort), c));
            avahi_cpu_ms += cpu_ms(avahi.proc.pid) - a0;
          }
        }
        if (syscall_counter::available()) {
          // A round of its own: the tracing slows the traced process a little,
          // and the rates above compare the servers untraced.
          syscall_counter counter;
          counter.attach(responder.pid);
          const load_result traced = run_clients(fds, n, to_responder, c);
          const long long calls = counter.detach();
          if (calls >= 0 && traced.replies > 0)
            calls_per_reply.emplace_back(std::string(q.label) + " K=" + std::to_string(k) + ", " +
                                             std::to_string(clients) + (clients == 1 ? " client" : " clients"),
                                         static_cast<double>(calls) / static_cast<double>(traced.replies));
        }
        kill_and_reap(baseline, 1000);
        kill_and_reap(batched, 1000);
        responder_replies += ours.replies;
        avahi_replies += theirs.replies;
        const double base_rate = base.rate();
        const double fast_rate = fast.rate();
        const auto over = [](double rate, double by) { return by > 0 ? rate / by : 0; };
        rows.push_back({q.label, "baseline", k, clients, base, 1.0, precomputed[i].size(), over(base_rate, fast_rate)});
        print_row(rows.back());
        rows.push_back({q.label, "batched", k, clients, fast, over(fast_rate, base_rate), precomputed[i].size(), 1.0});
        print_row(rows.back());
        rows.push_back({q.label, "responder", k, clients, ours, over(ours.rate(), base_rate), precomputed[i].size(),
                        over(ours.rate(), fast_rate)});
        print_row(rows.back());
        if (with_avahi) {
          rows.push_back({q.label, "avahi", k, clients, theirs, over(theirs.rate(), base_rate), avahi_bytes[i],
                          over(theirs.rate(), fast_rate)});
          print_row(rows.back());
        }
      }
    }
  }

  std::printf("responder: VmRSS %ld KiB, CPU %.0f ms for %llu replies (%.2f us per reply)\n", rss_kib(responder.pid),
              responder_cpu_ms, static_cast<unsigned long long>(responder_replies),
              responder_replies > 0 ? responder_cpu_ms * 1000.0 / static_cast<double>(responder_replies) : 0.0);
  if (with_avahi)
    std::printf("avahi:     VmRSS %ld KiB, CPU %.0f ms for %llu replies (%.2f us per reply)\n", rss_kib(avahi.proc.pid),
                avahi_cpu_ms, static_cast<unsigned long long>(avahi_replies),
                avahi_replies > 0 ? avahi_cpu_ms * 1000.0 / static_cast<double>(avahi_replies) : 0.0);
  else
    std::printf("avahi: %s\n", avahi_note.c_str());

  if (!calls_per_reply.empty()) {
    std::printf("responder system calls per reply (perf, raw_syscalls:sys_enter, in a traced round of its own):");
    for (const auto& [what, per] : calls_per_reply) std::printf("  %s %.2f", what.c_str(), per);
    std::printf("\n");
  }

  // The goals, printed and never asserted: the figures depend on the machine.
  bool any8 = false;
  for (const row& w : rows) any8 = any8 || w.k == 8;
  if (any8) std::printf("goals at K = 8:\n");
  for (const int clients : opt.clients) {
    const row* a8 = find(rows, "A", 8, clients, "responder");
    const row* p8 = find(rows, "PTR", 8, clients, "responder");
    const row* e8 = find(rows, "ENUM", 8, clients, "responder");
    if (clients == 1) {
      if (a8 != nullptr) print_goal("host-name A, responder / baseline", a8->ratio, 1.0);
      if (p8 != nullptr) print_goal("service-type PTR (64 services), responder / baseline", p8->ratio, 0.95);
    } else {
      const std::string n = std::to_string(clients) + " clients";
      for (const row* w : {a8, p8})
        if (w != nullptr) {
          print_goal((w->query + ", " + n + ", responder / baseline capacity").c_str(), w->ratio, 1.8);
          print_goal((w->query + ", " + n + ", responder / batched baseline").c_str(), w->batched_ratio, 0.9);
        }
    }
    if (e8 != nullptr && p8 != nullptr && p8->r.rate() > 0)
      print_goal(("64-type enumeration / service-type PTR, " + std::to_string(clients) +
                  (clients == 1 ? " client" : " clients")).c_str(),
                 e8->r.rate() / p8->r.rate(), 0.8);
  }
  for (const auto& [what, per] : calls_per_reply)
    if (what.find("K=8,") != std::string::npos) print_ceiling(("system calls per reply, " + what).c_str(), per, 0.8);
  for (const char* q : {"A", "PTR", "ENUM"}) {
    const row* ours = find(rows, q, 8, opt.clients.front(), "responder");
    const row* theirs = find(rows, q, 8, opt.clients.front(), "avahi");
    if (ours != nullptr && theirs != nullptr && theirs->r.rate() > 0)
      print_goal((std::string(q) + ", responder / avahi-daemon").c_str(), ours->r.rate() / theirs->r.rate(), 2.0);
  }

  // Only a fault fails the run: a server of ours that gave no reply or a
  // wrong one. avahi-daemon is a guest here; its figures are only shown.
  bool all_answered = true;
  for (const row& w : rows)
    if (w.server != "avahi") all_answered = all_answered && w.r.replies > 0 && w.r.bad == 0;
  for (int f : fds) close(f);
  avahi.stop();
  end(responder, 5000);
  if (!all_answered) {
    std::fprintf(stderr, "load benchmark: a server gave no reply or a wrong one\n");
    return 1;
  }
  return 0;
}
