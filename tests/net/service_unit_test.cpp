// SPDX-License-Identifier: MIT
// The systemd unit quenlith-publish.service, without systemd: the command
// line of its ExecStart, read from the unit the build wrote (the installed
// tool's path replaced by the built one, the services file by a test file,
// the host-name specifier by a test label), runs on a second host; this
// host's browser sees its service, and the signal of ExecReload (SIGHUP)
// makes it read the changed file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mdns.h"
#include "netns.h"

#ifndef QUENLITH_TOOL
#define QUENLITH_TOOL ""
#endif
#ifndef QMDNS_UNIT_FILE
#define QMDNS_UNIT_FILE ""
#endif

namespace {

using namespace std::chrono_literals;

constexpr const char* kServicesPath = "/etc/quenlith/services.json";
constexpr const char* kLabel = "unit-host";

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The value of the first "KEY=" line of the unit, or "".
std::string unit_value(const std::string& unit, const std::string& key) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The resolved services this host's browser holds, by instance name.
nlohmann::json resolved(const std::string& instance) {
  auto all = nlohmann::json::parse(mdns_resolved_services(), nullptr, false);
  if (all.is_array())
    for (const auto& s : all)
      if (s.value("instance", "") == instance) return s;
  return nullptr;
}

bool resolved_at(const std::string& instance, int port) {
  auto s = resolved(instance);
  return s.is_object() && s.value("port", 0) == port && s.value("host", "") == std::string(kLabel) + ".local" &&
         !s.value("addresses", nlohmann::json::array()).empty();
}

class scratch_file {
 public:
  scratch_file() {
    char dir[] = "/tmp/quenlith-unit-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/services.json";
  }
  ~scratch_file() {
    for (const auto& name : {path_, log("out"), log("err"), log("quenlith-publish.service")}) unlink(name.c_str());
    rmdir(dir_.c_str());
  }
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;
  const std::string& path() const { return path_; }
  std::string log(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_, path_;
};

TEST(ServiceUnit, ItsCommandLinePublishesTheFileAndReloadsItOnSighup) {
  if (std::string(QUENLITH_TOOL).empty()) GTEST_SKIP() << "built without the tool";
  const std::string unit = read_file(QMDNS_UNIT_FILE);
  ASSERT_FALSE(unit.empty()) << "no unit at " << QMDNS_UNIT_FILE;
  // systemctl reload sends SIGHUP, which the publisher takes as "read the file again".
  EXPECT_EQ(unit_value(unit, "ExecReload"), "/bin/kill -HUP $MAINPID");
  std::vector<std::string> argv = words(unit_value(unit, "ExecStart"));
  ASSERT_GE(argv.size(), 2u) << unit;
  ASSERT_EQ(argv[0].front(), '/') << "ExecStart must name the tool by its full path: " << argv[0];
  ASSERT_EQ(argv[0].substr(argv[0].rfind('/')), "/quenlith");
  ASSERT_EQ(argv[1], "publish");

  scratch_file file;
  write_file(file.path(), R"({"services": [
    {"type": "_http._tcp", "name": "Unit Web", "port": 8080, "txt": {"path": "/"}},
    {"type": "_ipp._tcp", "name": "Unit Printer", "port": 631}
  ]})");
  std::string cmd = shell_quote(QUENLITH_TOOL);
  int services_paths = 0;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string word = argv[i];
    if (word == kServicesPath) {
      word = file.path();
      ++services_paths;
    } else if (word == "%l") {
      word = kLabel;  // systemd's specifier for the host name
    }
    ASSERT_EQ(word.find('%'), std::string::npos) << "a specifier this test does not expand: " << argv[i];
    cmd += " " + shell_quote(word);
  }
  ASSERT_EQ(services_paths, 1) << "ExecStart does not read " << kServicesPath;

  ASSERT_EQ(mdns_browse_start(), 0) << mdns_last_error();
  qtest::peer_ns peer;
  const int pid = peer.spawn(cmd + " >" + file.log("out") + " 2>" + file.log("err"));
  ASSERT_GT(pid, 0);
  auto output = [&] { return read_file(file.log("out")) + read_file(file.log("err")); };
  EXPECT_TRUE(qtest::eventually([] { return resolved_at("Unit Web", 8080) && resolved_at("Unit Printer", 631); }, 10s))
      << mdns_resolved_services() << "\n" << output();

  // The edited file: one service withdrawn, one changed, one added.
  write_file(file.path(), R"({"services": [
    {"type": "_http._tcp", "name": "Unit Web", "port": 8081, "txt": {"path": "/"}},
    {"type": "_ssh._tcp", "name": "Unit Shell", "port": 22}
  ]})");
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  EXPECT_TRUE(qtest::eventually(
      [] { return resolved_at("Unit Web", 8081) && resolved_at("Unit Shell", 22) && resolved("Unit Printer").is_null(); },
      10s))
      << mdns_resolved_services() << "\n" << output();
  EXPECT_NE(output().find("1 withdrawn, 1 added, 1 changed"), std::string::npos) << output();
  // The old SRV record, heard again within a second of its change as an
  // additional record of a reply, stays beside the new one (RFC 6762, 10.2)
  // until an announcement more than a second later flushes it: the new
  // service's, after its probes.
  std::this_thread::sleep_for(1500ms);

  // systemctl stop sends SIGTERM: goodbyes, then exit 0.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = -1;
  EXPECT_TRUE(qtest::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  EXPECT_TRUE(qtest::eventually([] { return resolved("Unit Web").is_null(); }, 5s)) << "no goodbye heard";
  mdns_browse_stop();
}

// The unit as systemd reads it: no unknown key, no bad value.
TEST(ServiceUnit, SystemdAcceptsIt) {
  if (std::string(QUENLITH_TOOL).empty()) GTEST_SKIP() << "built without the tool";
  if (qtest::sh("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "no systemd-analyze here";
  scratch_file file;
  std::string unit = read_file(QMDNS_UNIT_FILE);
  const std::string exec = unit_value(unit, "ExecStart");
  const std::string tool = words(exec).at(0);
  unit.replace(unit.find(exec), tool.size(), QUENLITH_TOOL);  // a tool that exists here
  const std::string copy = file.log("quenlith-publish.service");
  write_file(copy, unit);
  const std::string err = file.log("err");
  EXPECT_EQ(qtest::sh("systemd-analyze verify --man=no " + copy + " 2>" + err), 0) << read_file(err);
  EXPECT_EQ(read_file(err), "") << "systemd-analyze has remarks";
}

}  // namespace
