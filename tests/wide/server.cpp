// SPDX-License-Identifier: MIT
#include "server.h"

#include "oracle.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qtest {

namespace {

// Generates configuration and zone files for knotd or named, runs the server in the peer namespace
// and reads its data back with kdig and zone transfers. Records and zones gathered beforehand are
// written out by start(), which spawns the process, polls until the zone's serial can be read and
// keeps the first transferred zone in initial_. added() compares later transfers with that
// snapshot, so it means something only after a successful start(). stop() resets the PID, so
// calling it again does nothing; the destructor relies on it before deleting the directory.
struct key_parts {
  std::string alg, name, secret;
};

key_parts split_key(const std::string& text) {
  // The text must hold two colons. In "hmac-sha256:upd.key:..." they are at 11 and 19, so the name
  // is the 7 characters from 12 and the secret is all that follows 19.
  const std::size_t a = text.find(':'), b = text.find(':', a + 1);
  return {text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1)};
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The file pattern "%s.zone" has to match the names write_files() uses. With zonefile-sync -1 and
// no journal, accepted updates live only in the server's memory, so a restart serves the written
// zone file again. Each key gets one action: updates need the update key, transfers the read key.
std::string knot_config(const std::string& dir, const std::vector<std::string>& zones) {
  const key_parts upd = split_key(kUpdateKey), rd = split_key(kReadKey);
  std::ostringstream c;
  c << "server:\n  rundir: \"" << dir << "/run\"\n  listen: [ " << kPeerAddr4 << "@53, " << kServerAddr6 << "@53 ]\n"
    << "database:\n  storage: \"" << dir << "/db\"\n"
    << "log:\n  - target: stderr\n    any: info\n"
    << "key:\n";
  for (const auto& k : {upd, rd})
    c << "  - id: " << k.name << "\n    algorithm: " << k.alg << "\n    secret: " << k.secret << "\n";
  c << "acl:\n  - id: update\n    key: " << upd.name << "\n    action: update\n"
    << "  - id: read\n    key: " << rd.name << "\n    action: transfer\n"
    << "template:\n  - id: default\n    storage: \"" << dir << "\"\n    file: \"%s.zone\"\n"
    << "    zonefile-sync: -1\n    journal-content: none\n"
    << "zone:\n";
  for (const auto& z : zones) c << "  - domain: " << z << "\n    acl: [ update, read ]\n";
  return c.str();
}

// The PID and session key files are moved into the test's directory, away from the system's
// default paths, and the empty controls block opens no control channel. The update policy lets the
// update key change any record type at or below the zone's name, while transfers take the read
// key.
std::string bind_config(const std::string& dir, const std::vector<std::string>& zones) {
  const key_parts upd = split_key(kUpdateKey), rd = split_key(kReadKey);
  std::ostringstream c;
  c << "options {\n  directory \"" << dir << "\";\n  listen-on port 53 { " << kPeerAddr4 << "; };\n"
    << "  listen-on-v6 port 53 { " << kServerAddr6 << "; };\n  pid-file \"" << dir << "/named.pid\";\n"
    << "  session-keyfile \"" << dir << "/session.key\";\n  recursion no;\n  dnssec-validation no;\n};\n"
    << "controls { };\n";
  for (const auto& k : {upd, rd})
    c << "key \"" << k.name << "\" { algorithm " << k.alg << "; secret \"" << k.secret << "\"; };\n";
  for (const auto& z : zones)
    c << "zone \"" << z << "\" { type primary; file \"" << dir << "/" << z << ".zone\";\n"
      << "  update-policy { grant " << upd.name << " zonesub ANY; }; allow-transfer { key " << rd.name << "; }; };\n";
  return c.str();
}

// The serial starts at 1. The extra lines come after $ORIGIN and $TTL, so bare names in them are
// relative to the zone and records without a TTL get 60.
std::string zone_file(const std::string& zone, const std::string& lines) {
  return "$ORIGIN " + zone + ".\n$TTL 60\n@ SOA ns admin 1 60 60 3600 60\n@ NS ns\nns A " + kPeerAddr4 + "\n" + lines;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Lines starting with ';' are comments or warnings in the tools' output, not records. Sorting
  // lets callers compare answers whatever order the server sent them in.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != ';') out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const char* server_name(server_kind k) { return k == server_kind::knot ? "knot" : "bind"; }

bool server_available(server_kind k) {
  return access(k == server_kind::knot ? "/usr/sbin/knotd" : "/usr/sbin/named", X_OK) == 0 &&
         access("/usr/bin/kdig", X_OK) == 0;
}

std::string server_missing(server_kind k, bool* must_fail) {
  *must_fail = false;
  if (server_available(k)) return "";
  const char* ci = std::getenv("CI");
  *must_fail = k == server_kind::knot && ci != nullptr && std::strcmp(ci, "true") == 0;
  return *must_fail ? "knotd and kdig must be installed under CI" : std::string(server_name(k)) + " is not installed";
}

dns_server::dns_server(server_kind kind, const peer_ns& ns) : kind_(kind), ns_(ns) {
  char tmpl[] = "/tmp/qmdns-wide-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  add_global6();
  // nodad skips duplicate address detection, so the server can bind the address at once instead of
  // finding it still tentative. The closing true hides the error when the address is already
  // there.
  ns_.run(std::string("ip -6 addr add ") + kServerAddr6 + "/64 dev " + kPeerIface + " nodad 2>/dev/null; true");
}

dns_server::~dns_server() {
  stop();
  if (!dir_.empty()) sh("rm -rf '" + dir_ + "'");
}

void dns_server::add_records(const std::string& lines) { extra_ += lines; }

void dns_server::add_zone(const std::string& name, const std::string& lines) { zones_.emplace_back(name, lines); }

void dns_server::write_files() {
  if (dir_.empty()) return;
  sh("mkdir -p '" + dir_ + "/run' '" + dir_ + "/db'");
  std::vector<std::string> names = {kZone};
  write_file(dir_ + "/" + kZone + ".zone", zone_file(kZone, extra_));
  for (const auto& [name, lines] : zones_) {
    names.push_back(name);
    write_file(dir_ + "/" + name + ".zone", zone_file(name, lines));
  }
  write_file(dir_ + "/server.conf", kind_ == server_kind::knot ? knot_config(dir_, names) : bind_config(dir_, names));
}

bool dns_server::start() {
  if (dir_.empty()) {
    why_ = "cannot make a temporary directory";
    return false;
  }
  // The files are written afresh on every start, so a restarted server begins from the test's own
  // records.
  write_files();
  const std::string conf = dir_ + "/server.conf", log = dir_ + "/server.log";
  // The server dies with the test process even when that is killed outright.
  const std::string run = "setpriv --pdeathsig KILL ";
  // named's -g keeps it in the foreground and logs to stderr, so it remains the spawned child and
  // its messages reach server.log.
  pid_ = ns_.spawn(run + (kind_ == server_kind::knot ? "knotd -c " + conf : "named -g -n 1 -c " + conf) + " >" + log +
                   " 2>&1");
  const bool up = eventually(
      [&] {
        // waitpid returns 0 only while the child runs. A server that died at startup also ends the
        // wait with true, so up alone does not mean success and the state is tested again below.
        if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != 0) return true;  // gone: stop waiting
        // Ask only once the port is bound, so that no query waits out its timeout.
        return ns_.run("ss -Hlun sport = :53 | grep -q .") == 0 && !serial().empty();
      },
      std::chrono::seconds(15));
  if (up && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0 && !serial().empty()) {
    // A restart keeps the first snapshot, so added() goes on comparing with the zone as first
    // served.
    if (!initial_.empty()) return true;
    const oracle_result r = oracle({"zone", kPeerAddr4, kZone, kReadKey});
    if (r.rc == 0) {
      initial_ = sorted_lines(r.out);
      return true;
    }
    why_ = "the zone cannot be transferred: " + r.out;
  } else {
    why_ = std::string(server_name(kind_)) + " did not come up; its log:\n" + sh_out("tail -40 '" + log + "'");
  }
  // An earlier check may already have reaped the child. Clearing the PID keeps stop() from
  // signalling a number the system may have given to another process.
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;
  stop();
  return false;
}

void dns_server::pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void dns_server::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void dns_server::stop() {
  if (pid_ <= 0) return;
  // A process stopped by pause() cannot act on SIGTERM until it is continued; without this the
  // wait would run its full ten seconds and end in SIGKILL.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  const bool ended = eventually([&] { return waitpid(pid_, nullptr, WNOHANG) != 0; }, std::chrono::seconds(10));
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::vector<std::string> dns_server::dig(const std::string& name, const std::string& type) const {
  // A query that fails prints nothing usable, so it gives the same empty list as a name without
  // records.
  return sorted_lines(sh_out("kdig @" + std::string(kPeerAddr4) + " +short +time=2 +retry=1 '" + name + "' " + type +
                             " 2>/dev/null"));
}

std::string dns_server::serial() const {
  const auto lines = dig(kZone, "SOA");
  if (lines.empty()) return "";
  // The short SOA form is "ns.example.test. admin.example.test. 1 60 60 3600 60", so the serial is
  // the third field.
  std::istringstream in(lines[0]);
  std::string mname, rname, serial;
  in >> mname >> rname >> serial;
  return serial;
}

std::vector<std::string> dns_server::zone_records() const {
  const oracle_result r = oracle({"zone", kPeerAddr4, kZone, kReadKey});
  // A failed transfer shows as a line no zone holds, never as an empty zone.
  if (r.rc != 0) return {"(zone transfer failed: " + r.out + ")"};
  return sorted_lines(r.out);
}

std::vector<std::string> dns_server::added() const {
  std::vector<std::string> out;
  // Whole lines are compared, so a record with a changed TTL or data counts as added, while a
  // removed record does not show here.
  for (const auto& line : zone_records())
    if (std::find(initial_.begin(), initial_.end(), line) == initial_.end()) out.push_back(line);
  return out;
}

}  // namespace qtest
