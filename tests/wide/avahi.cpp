// SPDX-License-Identifier: MIT
#include "avahi.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "server.h"

namespace qtest {

namespace {

// Runs a private bus and avahi-daemon and turns what avahi-browse prints into comparable lines.
// The constructor only makes a temporary directory; start() fills it with configuration and spawns
// the bus first, then the daemon that connects to the bus's socket. resolved() talks to the daemon
// over that same socket, so it needs a successful start(). The destructor ends the daemon before
// the bus, then removes the directory holding their files.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The test tree's bus configuration, for a bus listening on socket.
std::string bus_config(const std::string& socket) {
  std::ifstream in(QMDNS_AVAHI_BUS_CONF);
  std::stringstream text;
  text << in.rdbuf();
  std::string conf = text.str();
  const std::string mark = "@SOCKET@";
  // Only the first mark is replaced, and a template without one is returned unchanged.
  if (const std::size_t at = conf.find(mark); at != std::string::npos) conf.replace(at, mark.size(), socket);
  return conf;
}

// A client only: it publishes nothing, and resolves every domain but .local by unicast DNS.
const char* kDaemonConfig = R"([server]
host-name=zoneclient
use-ipv4=yes
use-ipv6=no
allow-interfaces=q1
enable-dbus=yes
[wide-area]
enable-wide-area=yes
[publish]
disable-publishing=yes
[reflector]
enable-reflector=no
[rlimits]
)";

void end(int* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  // waitpid gives 0 only while the child still runs. A reaped child and an error both end the
  // wait, so SIGKILL and the blocking wait are left for a child that outlasts the five seconds.
  if (!eventually([&] { return waitpid(*pid, nullptr, WNOHANG) != 0; }, std::chrono::seconds(5))) {
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
  }
  *pid = -1;
}

}  // namespace

bool avahi_available() {
  return access("/usr/sbin/avahi-daemon", X_OK) == 0 && access("/usr/bin/avahi-browse", X_OK) == 0 &&
         access("/usr/bin/dbus-daemon", X_OK) == 0;
}

avahi_client::avahi_client(const peer_ns& ns) : ns_(ns) {
  char tmpl[] = "/tmp/qmdns-avahi-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
}

avahi_client::~avahi_client() {
  end(&daemon_pid_);
  end(&bus_pid_);
  if (!dir_.empty()) sh("rm -rf '" + dir_ + "'");
}

bool avahi_client::start() {
  if (dir_.empty()) {
    why_ = "cannot make a temporary directory";
    return false;
  }
  sh("mkdir -p '" + dir_ + "/run/avahi-daemon' '" + dir_ + "/services'");
  write_file(dir_ + "/bus.conf", bus_config(dir_ + "/bus"));
  write_file(dir_ + "/avahi.conf", kDaemonConfig);
  write_file(dir_ + "/resolv.conf", std::string("nameserver ") + kPeerAddr4 + "\n");
  const std::string run = "setpriv --pdeathsig KILL ";
  bus_pid_ = ns_.spawn(run + "dbus-daemon --nofork --nopidfile --config-file=" + dir_ + "/bus.conf >" + dir_ +
                       "/bus.log 2>&1");
  // The daemon needs the bus when it starts, so it is spawned only after the socket file exists.
  if (!eventually([&] { return access((dir_ + "/bus").c_str(), F_OK) == 0; }, std::chrono::seconds(10))) {
    why_ = "dbus-daemon did not start: " + sh_out("cat '" + dir_ + "/bus.log'");
    return false;
  }
  // Its pid file, socket, static services and resolver are fixed paths: private ones in a mount namespace.
  const std::string script = "mount --make-rprivate / && mount --bind " + dir_ + "/run /run && mount --bind " + dir_ +
                             "/services /etc/avahi/services && mount --bind " + dir_ +
                             "/resolv.conf /etc/resolv.conf && exec avahi-daemon -f " + dir_ +
                             "/avahi.conf --no-drop-root --no-chroot --no-proc-title --no-rlimits --debug";
  // env, setpriv, unshare and the script's final exec each replace the process instead of forking,
  // so avahi-daemon ends up in the process the chain began in and keeps its parent-death signal.
  daemon_pid_ = ns_.spawn("env DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/bus " + run +
                          "unshare --mount -- sh -c \"" + script + "\" >" + dir_ + "/avahi.log 2>&1");
  const std::string log = dir_ + "/avahi.log";
  // grep also fails while the log does not exist yet, which simply counts as not started.
  if (!eventually([&] { return sh("grep -q 'Server startup complete' '" + log + "'") == 0; }, std::chrono::seconds(20))) {
    why_ = "avahi-daemon did not start: " + sh_out("tail -20 '" + log + "'");
    return false;
  }
  return true;
}

std::vector<std::string> avahi_client::resolved(const std::string& type) const {
  // timeout bounds a browse that never finishes; whatever it printed by then is still parsed, and
  // a failed browse gives an empty list.
  const std::string out = sh_out("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/bus timeout 20 avahi-browse -d " +
                                 kZone + " -r -p -t -k '" + type + "' 2>/dev/null");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("=;", 0) != 0) continue;
    // "=;IFACE;PROTO;..." without the interface and the protocol.
    const std::size_t a = line.find(';', 2), b = a == std::string::npos ? a : line.find(';', a + 1);
    // For "=;q1;IPv4;Web;_http._tcp;..." a is 4 and b is 9, which leaves "=;Web;_http._tcp;...". A
    // line with too few fields is dropped.
    if (b != std::string::npos) lines.push_back("=;" + line.substr(b + 1));
  }
  // With the interface and protocol cut, one service seen over several of them gives equal lines.
  // unique removes only neighbours, so the sort has to come first.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

}  // namespace qtest
