// The command-line tool, run as a separate process inside the test
// namespace: publish answers queries and says goodbye when stopped, browse
// reports what a second host publishes, bad arguments fail clearly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "wire.h"

#ifndef QUENLITH_TOOL
#define QUENLITH_TOOL ""
#endif

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kA = 1, kPtr = 12, kSrv = 33;

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One run of the tool with stdout and stderr captured in files.
class tool {
 public:
  // Runs the tool in the test namespace, or in the peer's when one is given.
  explicit tool(const std::vector<std::string>& args, const qtest::peer_ns* peer = nullptr) {
    char out[] = "/tmp/quenlith-tool-out-XXXXXX";
    char err[] = "/tmp/quenlith-tool-err-XXXXXX";
    int out_fd = mkstemp(out);
    int err_fd = mkstemp(err);
    out_path_ = out;
    err_path_ = err;
    if (peer != nullptr) {
      std::string cmd = shell_quote(QUENLITH_TOOL);
      for (const auto& a : args) cmd += " " + shell_quote(a);
      pid_ = peer->spawn(cmd + " >" + out_path_ + " 2>" + err_path_);
    } else {
      pid_ = fork();
      if (pid_ == 0) {
        // As if started in the foreground: a test run from a background job
        // would otherwise hand SIGINT on ignored, and the tool keeps that.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(QUENLITH_TOOL)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QUENLITH_TOOL, argv.data());
        _exit(127);
      }
    }
    close(out_fd);
    close(err_fd);
  }
  ~tool() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
  }
  tool(const tool&) = delete;
  tool& operator=(const tool&) = delete;

  void signal(int sig) const { kill(pid_, sig); }
  // The exit status, or -1 when the tool is still running at the deadline.
  int wait_exit(std::chrono::milliseconds timeout) {
    qtest::eventually(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exited_ = true;
          code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        timeout);
    return exited_ ? code_ : -1;
  }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_path_, err_path_;
};

bool tool_available() { return access(QUENLITH_TOOL, X_OK) == 0; }

#define REQUIRE_TOOL() \
  if (!tool_available()) GTEST_SKIP() << "quenlith was not built (QUENLITH_TOOL unset)"

// True when the datagram is a response carrying `type` for `name` with a
// time-to-live that is zero (goodbye) or not, as asked.
bool carries(const qtest::datagram& d, const std::string& name, std::uint16_t type, bool goodbye) {
  auto m = qtest::decode(d.bytes);
  if (!m.ok || (m.flags & 0x8000) == 0) return false;
  for (const auto& r : m.answers)
    if (r.type == type && strcasecmp(r.name.c_str(), name.c_str()) == 0 && (r.ttl == 0) == goodbye) return true;
  return false;
}

auto any_carries(const std::string& name, std::uint16_t type, bool goodbye) {
  return [=](const std::vector<qtest::datagram>& all) {
    for (const auto& d : all)
      if (carries(d, name, type, goodbye)) return true;
    return false;
  };
}

// Sends one query from an ephemeral port and returns the decoded unicast reply.
qtest::message ask(const std::string& name, std::uint16_t type, std::uint16_t id) {
  qtest::client c;
  EXPECT_TRUE(c.send_to(qtest::make_query(id, {{name, type, 1}}), qtest::kAddr4, 5353));
  auto deadline = qtest::clock::now() + 3s;
  while (qtest::clock::now() < deadline) {
    qtest::datagram d;
    if (!c.recv(&d, 500ms)) continue;
    auto m = qtest::decode(d.bytes);
    if (m.ok && m.id == id) return m;
  }
  return {};
}

const std::vector<std::string> kTwoServices = {
    "publish", "--hostname", "tooltest", "--addr", qtest::kAddr4,
    "--service", "_http._tcp", "Tool Web", "8080", R"({"path":"/","v":2})",
    "--service", "_ipp._tcp", "Tool Printer", "631"};

TEST(Tool, PublishAnswersQueriesAndSaysGoodbyeOnSigint) {
  REQUIRE_TOOL();
  qtest::listener group(5353, false);
  tool pub(kTwoServices);
  ASSERT_TRUE(group.wait_for(any_carries("tooltest.local", kA, false), 5s)) << pub.err();

  auto srv = ask("Tool Web._http._tcp.local", kSrv, 0x5101);
  ASSERT_TRUE(srv.ok) << "no reply to the SRV query";
  ASSERT_EQ(srv.answers.size(), 1u);
  EXPECT_EQ(srv.answers[0].type, kSrv);
  EXPECT_EQ(srv.answers[0].port, 8080);
  EXPECT_EQ(srv.answers[0].target, "tooltest.local");

  auto ptr = ask("_ipp._tcp.local", kPtr, 0x5102);
  ASSERT_TRUE(ptr.ok) << "no reply to the PTR query";
  ASSERT_FALSE(ptr.answers.empty());
  EXPECT_EQ(ptr.answers[0].target, "Tool Printer._ipp._tcp.local");

  group.clear();
  pub.signal(SIGINT);
  EXPECT_EQ(pub.wait_exit(5s), 0) << pub.err();
  EXPECT_TRUE(group.wait_for(
      [](const std::vector<qtest::datagram>& all) {
        return any_carries("Tool Web._http._tcp.local", kSrv, true)(all) &&
               any_carries("Tool Printer._ipp._tcp.local", kSrv, true)(all) &&
               any_carries("tooltest.local", kA, true)(all);
      },
      3s))
      << "no goodbye for both services and the host";

  std::string out = pub.out();
  for (const char* shown : {"tooltest.local", "10.77.0.1", "Tool Web._http._tcp.local", "port 8080",
                            R"({"path":"/","v":2})", "Tool Printer._ipp._tcp.local", "goodbyes sent"})
    EXPECT_NE(out.find(shown), std::string::npos) << "publish output lacks " << shown << ":\n" << out;
}

// A stop signal that lands while the start-up announcement is still being
// sent must not cut it short or skip the goodbyes.
TEST(Tool, StopSignalDuringAnnouncementEndsCleanly) {
  REQUIRE_TOOL();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    qtest::listener group(5353, false);
    tool pub(kTwoServices);
    ASSERT_TRUE(group.wait_for(any_carries("tooltest.local", kA, false), 5s)) << pub.err();
    pub.signal(sig);
    EXPECT_EQ(pub.wait_exit(5s), 0) << pub.err();
    EXPECT_TRUE(group.wait_for(any_carries("tooltest.local", kA, true), 3s)) << "no goodbye";
  }
}

TEST(Tool, PublishSaysSoWhenAnotherHostTakesTheName) {
  REQUIRE_TOOL();
  tool ours({"publish", "--hostname", "twin", "--addr", qtest::kAddr4});
  ASSERT_TRUE(qtest::eventually([&] { return ours.out().find("running until") != std::string::npos; }, 5s))
      << ours.err();
  // Another host answers for twin.local with an address of its own.
  qtest::client other;
  other.send_to(qtest::make_response(0, {{"twin.local", kA, 0x8001, 120, qtest::rdata_a("10.77.0.9")}}),
                qtest::kAddr4, 5353);
  EXPECT_TRUE(qtest::eventually(
      [&] { return ours.out().find("now publishing as quenlith-2.local") != std::string::npos; }, 5s))
      << ours.out();
  ours.signal(SIGINT);
  EXPECT_EQ(ours.wait_exit(5s), 0);
}

TEST(Tool, BrowseReportsWhatASecondHostPublishes) {
  REQUIRE_TOOL();
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  tool json({"browse", "--duration", "4", "--json"});
  tool text({"browse", "--duration", "4", "--text"});
  // Both browsers listen once each has sent its enumeration query.
  ASSERT_TRUE(group.wait_for(
      [](const std::vector<qtest::datagram>& all) {
        int seeds = 0;
        for (const auto& d : all) {
          auto m = qtest::decode(d.bytes);
          if (m.ok && (m.flags & 0x8000) == 0 && !m.questions.empty() &&
              m.questions[0].name == "_services._dns-sd._udp.local")
            ++seeds;
        }
        return seeds >= 2;
      },
      5s));

  // Runs past the browsers: its goodbyes would empty their caches.
  tool pub({"publish", "--hostname", "peerhost", "--addr", qtest::kPeerAddr4, "--service", "_demo._tcp",
            "Peer Service", "4242", R"({"k":"v"})", "--duration", "30"},
           &peer);

  ASSERT_EQ(json.wait_exit(15s), 0) << json.err();
  ASSERT_EQ(text.wait_exit(15s), 0) << text.err();
  pub.signal(SIGTERM);
  EXPECT_EQ(pub.wait_exit(5s), 0) << pub.err();

  auto doc = nlohmann::json::parse(json.out(), nullptr, false);
  ASSERT_TRUE(doc.is_array()) << "browse --json did not print a JSON array:\n" << json.out();
  auto find = [&](const char* name, int rrtype) -> nlohmann::json {
    for (const auto& row : doc)
      if (row.value("name", "") == name && row.value("rrtype", 0) == rrtype) return row;
    return nullptr;
  };
  auto srv = find("Peer Service._demo._tcp.local", kSrv);
  ASSERT_TRUE(srv.is_object()) << json.out();
  EXPECT_EQ(srv["port"], 4242);
  EXPECT_EQ(srv["target"], "peerhost.local");
  EXPECT_EQ(srv["from"], qtest::kPeerAddr4);
  auto a = find("peerhost.local", kA);
  ASSERT_TRUE(a.is_object()) << json.out();
  EXPECT_EQ(a["ip"], qtest::kPeerAddr4);
  auto txt = find("Peer Service._demo._tcp.local", 16);
  ASSERT_TRUE(txt.is_object()) << json.out();
  EXPECT_EQ(txt["txt"], "k=v");

  // The services view puts the same records on one line.
  std::string view = text.out();
  std::string line;
  for (std::istringstream lines(view); std::getline(lines, line);)
    if (line.find("Peer Service") != std::string::npos) break;
  for (const char* shown : {"Peer Service", "_demo._tcp", "peerhost.local", qtest::kPeerAddr4, "4242", "k=v"})
    EXPECT_NE(line.find(shown), std::string::npos) << "the service line lacks " << shown << ":\n" << view;
}

TEST(Tool, BadArgumentsFailWithAClearMessage) {
  REQUIRE_TOOL();
  struct bad_case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  const bad_case cases[] = {
      {{"publish", "--port", "70000"}, 2, "--port: Value 70000 not in range"},
      {{"publish", "--service", "_http._tcp", "Web", "70000"}, 2, "port must be a number from 1 to 65535"},
      {{"publish", "--service", "_http._tcp", "Web"}, 2, "--service"},
      {{"publish", "--hostname", "printer.local"}, 1, "quenlith: Hostname label cannot contain dots"},
      {{"publish", "--service", "_http._tcp", "Web", "80", R"({"a":)"}, 2, "TXT data must be a JSON object"},
      {{"publish", "--service", "_http._tcp", "Web", "80", "[1]"}, 2, "TXT data must be a JSON object"},
      {{"publish", "--service", "_http._tcp", "Web", "80", R"({"a":{"b":1}})"}, 2, "must be a string, number"},
      {{"publish", "--addr", "300.1.2.3"}, 1, "quenlith: Invalid IPv4 address format"},
      {{"publish", "--duration", "-1"}, 2, "positive number of seconds"},
      {{"browse", "--json", "--text"}, 2, "excludes"},
      {{"frobnicate"}, 2, "frobnicate"},
      {{}, 2, "a command is required"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    tool run(c.args);
    EXPECT_EQ(run.wait_exit(5s), c.code);
    EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
    EXPECT_EQ(run.out().find("publishing"), std::string::npos);
  }
  EXPECT_EQ(qtest::sh("ss -uln | grep -q ':5353 '"), 1) << "a failed run left a socket on 5353";

  for (const char* command : {"publish", "browse", "interfaces"}) {
    tool help({command, "--help"});
    EXPECT_EQ(help.wait_exit(5s), 0) << command;
    EXPECT_NE(help.out().find(std::string("Usage:")), std::string::npos) << command;
  }
}

TEST(Tool, InterfacesListTheTestLink) {
  REQUIRE_TOOL();
  tool json({"interfaces", "--json"});
  ASSERT_EQ(json.wait_exit(5s), 0) << json.err();
  auto doc = nlohmann::json::parse(json.out(), nullptr, false);
  ASSERT_TRUE(doc.is_array()) << json.out();
  bool found = false;
  for (const auto& row : doc) found = found || (row.value("name", "") == qtest::kIface && row.value("ip", "") == qtest::kAddr4);
  EXPECT_TRUE(found) << json.out();

  tool table({"interfaces"});
  ASSERT_EQ(table.wait_exit(5s), 0) << table.err();
  bool listed = false;
  std::string line;
  for (std::istringstream lines(table.out()); std::getline(lines, line);)
    listed = listed || (line.rfind(qtest::kIface, 0) == 0 && line.find(qtest::kAddr4) != std::string::npos);
  EXPECT_TRUE(listed) << table.out();
}

}  // namespace
