// SPDX-License-Identifier: MIT
// The command-line tool, run as a separate process inside the test
// namespace: publish answers queries and says goodbye when stopped, browse
// reports what a second host publishes, bad arguments fail clearly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/constants.h"
#include "netns.h"
#include "wire.h"

#ifndef QUENLITH_TOOL
// Lets the file compile when the build names no tool. tool_available() then decides at run time
// whether the tests run or skip.
#define QUENLITH_TOOL ""
#endif

namespace {

using namespace std::chrono_literals;

// Standard DNS record type numbers. They are compared both with decoded packets and with the
// rrtype field of the JSON that browse prints.
constexpr std::uint16_t kA = 1, kPtr = 12, kTxt = 16, kSrv = 33;

// Returns what the file holds at this moment, so a process still writing to it may show only part
// of its output. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Makes one shell word out of any text. Inside single quotes the shell treats only the quote
// itself specially, so each one closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// In a child about to run the tool: as if started in the foreground. A test
// run from a background job would otherwise hand SIGINT on ignored, and the
// tool keeps that.
void as_foreground() {
  // Blocked signals and ignored dispositions both survive exec, so both are reset here, between
  // fork and exec. With either left over, the tests that stop the tool with SIGINT or SIGTERM
  // would wait until their deadline.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

// One run of the tool with stdout and stderr captured in files.
class tool {
 public:
  // Runs the tool in the test namespace, or in the peer's when one is given;
  // `wrapper` (a program and its arguments) runs it, as setpriv does.
  explicit tool(const std::vector<std::string>& args, const qtest::peer_ns* peer = nullptr,
                const std::vector<std::string>& wrapper = {}) {
    // mkstemp writes the unique name over the X's, so the templates must be writable arrays and
    // not pointers to literals. The finished paths are copied into the members, because out(),
    // err() and the destructor work by path.
    char out[] = "/tmp/quenlith-tool-out-XXXXXX";
    char err[] = "/tmp/quenlith-tool-err-XXXXXX";
    int out_fd = mkstemp(out);
    int err_fd = mkstemp(err);
    out_path_ = out;
    err_path_ = err;
    // The peer's spawn takes one shell command line, so the tool's path and each argument are
    // quoted, and the shell redirects the output to the two files by name. The wrapper plays no
    // part here; it applies to the branch that forks directly.
    if (peer != nullptr) {
      std::string cmd = shell_quote(QUENLITH_TOOL);
      for (const auto& a : args) cmd += " " + shell_quote(a);
      pid_ = peer->spawn(cmd + " >" + out_path_ + " 2>" + err_path_);
    } else {
      pid_ = fork();
      if (pid_ == 0) {
        as_foreground();
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // The pointers refer to strings held by args and wrapper, which stay alive in the child
        // until exec replaces it. Exec wants non-const pointers and a null at the end. With a
        // wrapper the tool's path becomes an argument of that program; without one it is argv[0]
        // itself.
        std::vector<char*> argv;
        for (const auto& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(const_cast<char*>(QUENLITH_TOOL));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when exec fails. _exit leaves without running the exit handlers or flushing
        // the stdio buffers copied from the test process, which would repeat its output. The
        // status 127 then comes back through wait_exit() and matches no status the tests expect.
        _exit(127);
      }
    }
    // The parent has no use for the descriptors, since it reads the files by path. The child keeps
    // its own copies, so closing these does not disturb its output.
    close(out_fd);
    close(err_fd);
  }
  // A process that was already reaped must not be signalled, because its pid may belong to another
  // process by then; exited_ guards that. Otherwise the kill and the blocking wait make sure that
  // a tool left over from a failed assertion is gone, along with its sockets, before the next test
  // starts.
  ~tool() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
  }
  // A copy would kill the same process and unlink the same files a second time.
  tool(const tool&) = delete;
  tool& operator=(const tool&) = delete;

  // Only delivers the signal and does not wait. Callers follow it with wait_exit(), which also
  // reaps the process.
  void signal(int sig) const { kill(pid_, sig); }
  // The exit status, or -1 when the tool is still running at the deadline.
  int wait_exit(std::chrono::milliseconds timeout) {
    // Polls without blocking, so a tool that hangs fails the test instead of stalling it. The
    // status can be collected once only; exited_ and code_ keep it for the return value and for
    // the destructor.
    qtest::eventually(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exited_ = true;
          // A death by signal is mapped as shells do it, to 128 plus the signal number: an
          // unhandled SIGTERM (15) gives 143. An expected 0 therefore proves that the tool caught
          // the signal and ended by itself.
          code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        timeout);
    return exited_ ? code_ : -1;
  }
  // Reads the file afresh on each call, which lets a test poll the output of a tool that is still
  // running.
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  // The pid stays a valid target for signals until wait_exit() has reaped the process and set
  // exited_. Until then code_ has no meaning, and wait_exit() returns -1 instead.
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_path_, err_path_;
};

// Every line the tool writes on stderr is one of its messages.
void expect_every_line_ours(const std::string& err) {
  std::string line;
  // rfind with position 0 can match only at the start, which makes it a prefix test. Empty stderr
  // has no lines and passes, so callers that need a message check for its text separately.
  for (std::istringstream lines(err); std::getline(lines, line);)
    EXPECT_EQ(line.rfind("quenlith: ", 0), 0u) << "a message without the tool's name: " << line;
}

// A scratch directory for files the tool reads; removed with its files.
class scratch_dir {
 public:
  scratch_dir() {
    // mkdtemp fills in the array and returns a pointer to it, so the name has to be copied into
    // path_ before the array goes out of scope.
    char path[] = "/tmp/quenlith-tool-files-XXXXXX";
    path_ = mkdtemp(path);
  }
  ~scratch_dir() { qtest::sh("rm -rf " + shell_quote(path_)); }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  // Writing a name again replaces the old content, which the reload tests use to change a services
  // file in place. The temporary stream is closed at the end of its statement, so the content is
  // in the file before the path is returned or a SIGHUP is sent.
  std::string write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file) << content;
    return file;
  }

 private:
  std::string path_;
};

// Asks for execute permission and not just existence, so a path that cannot be run leads to a skip
// and not to a row of 127 statuses.
bool tool_available() { return access(QUENLITH_TOOL, X_OK) == 0; }

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so from a helper function
// it would leave the helper and the test body would go on.
#define REQUIRE_TOOL() \
  if (!tool_available()) GTEST_SKIP() << "quenlith was not built (QUENLITH_TOOL unset)"

// True when the datagram is a response carrying `type` for `name` with a
// time-to-live that is zero (goodbye) or not, as asked.
bool carries(const qtest::datagram& d, const std::string& name, std::uint16_t type, bool goodbye) {
  // 0x8000 is the DNS header bit that marks a response, so queries are turned away even when they
  // list known answers. Only the answer section is searched, and names are compared without regard
  // to case, as DNS does. A record with a time-to-live of 120 matches goodbye == false, one with 0
  // matches goodbye == true.
  auto m = qtest::decode(d.bytes);
  if (!m.ok || (m.flags & 0x8000) == 0) return false;
  for (const auto& r : m.answers)
    if (r.type == type && strcasecmp(r.name.c_str(), name.c_str()) == 0 && (r.ttl == 0) == goodbye) return true;
  return false;
}

auto any_carries(const std::string& name, std::uint16_t type, bool goodbye) {
  // Captures by value because the predicate outlives this call: wait_for() runs it later, when the
  // name passed in may have been a temporary. Each run looks through the whole list it is given,
  // so a record counts no matter which datagram carried it.
  return [=](const std::vector<qtest::datagram>& all) {
    for (const auto& d : all)
      if (carries(d, name, type, goodbye)) return true;
    return false;
  };
}

// True once `count` browsers have sent their service enumeration query: from
// then on they hear what is announced.
auto browsers_listening(int count) {
  return [count](const std::vector<qtest::datagram>& all) {
    int seeds = 0;
    for (const auto& d : all) {
      auto m = qtest::decode(d.bytes);
      // The bool adds 1 for each datagram that is a query whose first question is the DNS-SD
      // enumeration name, and 0 for others. Answers to that question carry the response bit and
      // are not counted. The check for an empty question list has to come before the access to its
      // first element.
      seeds += m.ok && (m.flags & 0x8000) == 0 && !m.questions.empty() &&
               m.questions[0].name == "_services._dns-sd._udp.local";
    }
    return seeds >= count;
  };
}

// Sends one query from an ephemeral port and returns the decoded unicast reply.
qtest::message ask(const std::string& name, std::uint16_t type, std::uint16_t id) {
  // In multicast DNS a query from a port other than 5353 is answered by unicast with the query's
  // ID repeated, and the match below relies on that. Class 1 is IN.
  qtest::client c;
  EXPECT_TRUE(c.send_to(qtest::make_query(id, {{name, type, 1}}), qtest::kAddr4, 5353));
  auto deadline = qtest::clock::now() + 3s;
  // Gives up after about 3 s, plus up to one receive wait of 500 ms. Datagrams that do not decode
  // or that carry another ID are passed over without ending the wait.
  while (qtest::clock::now() < deadline) {
    qtest::datagram d;
    if (!c.recv(&d, 500ms)) continue;
    auto m = qtest::decode(d.bytes);
    if (m.ok && m.id == id) return m;
  }
  // No reply in time gives a default-constructed message. Callers assert ok before they look at
  // the answers.
  return {};
}

// The first service has TXT data and the second has none, so the optional fifth value of --service
// is covered both ways. The host name is given without a domain and is expected on the wire as
// tooltest.local.
const std::vector<std::string> kTwoServices = {
    "publish", "--hostname", "tooltest", "--addr", qtest::kAddr4,
    "--service", "_http._tcp", "Tool Web", "8080", R"({"path":"/","v":2})",
    "--service", "_ipp._tcp", "Tool Printer", "631"};

TEST(Tool, PublishAnswersQueriesAndSaysGoodbyeOnSigint) {
  REQUIRE_TOOL();
  // Opened before the tool starts, so that the first announcement cannot go by unheard.
  qtest::listener group(5353, false);
  tool pub(kTwoServices);
  ASSERT_TRUE(group.wait_for(any_carries("tooltest.local", kA, false), 5s)) << pub.err();

  auto srv = ask("Tool Web._http._tcp.local", kSrv, 0x5101);
  ASSERT_TRUE(srv.ok) << "no reply to the SRV query";
  // An SRV record belongs to one instance, hence exactly one answer. The PTR reply further down is
  // only required not to be empty, since a type may list several instances.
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

  // Read after the exit has been collected, so the output is complete, including the closing words
  // about the goodbyes.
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
    // The first sight of the host's address is the trigger, which puts the signal close to the
    // start of the announcement. The run must still end with 0; a tool killed by the signal would
    // give 130 for SIGINT or 143 for SIGTERM.
    ASSERT_TRUE(group.wait_for(any_carries("tooltest.local", kA, false), 5s)) << pub.err();
    pub.signal(sig);
    EXPECT_EQ(pub.wait_exit(5s), 0) << pub.err();
    EXPECT_TRUE(group.wait_for(any_carries("tooltest.local", kA, true), 3s)) << "no goodbye";
  }
}

TEST(Tool, PublishSaysSoWhenAnotherHostTakesTheName) {
  REQUIRE_TOOL();
  qtest::peer_ns peer;
  tool ours({"publish", "--hostname", "twin", "--addr", qtest::kAddr4});
  // The conflict must come after the tool has settled on its name, and the "running until" text
  // marks that point.
  ASSERT_TRUE(qtest::eventually([&] { return ours.out().find("running until") != std::string::npos; }, 5s))
      << ours.err();
  // Another host answers for twin.local with an address of its own.
  ASSERT_TRUE(peer.multicast(qtest::make_response(0, {{"twin.local", kA, 0x8001, 120, qtest::rdata_a("10.77.0.9")}})));
  // The class 0x8001 is IN with the cache-flush bit, by which the sender claims the record as its
  // own. An address record for twin.local with other data is thus a conflict, and the tool is
  // expected to move on to twin-2.
  EXPECT_TRUE(qtest::eventually(
      [&] { return ours.out().find("now publishing as twin-2.local") != std::string::npos; }, 5s))
      << ours.out();
  ours.signal(SIGINT);
  EXPECT_EQ(ours.wait_exit(5s), 0);
}

// A cache whose rows are far longer than typical: TXT records of control
// characters, each escaped to six bytes. The document still holds every row,
// and nothing warns of a cut.
TEST(Tool, BrowseReportsEveryRowOfACacheOfLongRows) {
  REQUIRE_TOOL();
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  tool json({"browse", "--duration", "8", "--json"});
  ASSERT_TRUE(group.wait_for(browsers_listening(1), 5s));
  // Rows of about 6.3 KB: more of them than the room kept for typical rows holds.
  constexpr int kRecords = static_cast<int>(qmdns::kBrowseBuffer / 6000) + 9;
  // Four strings of 255 control characters, at six bytes for each character in JSON, make 6120
  // bytes for the text alone. That is more than the 6000 used as divisor above, so the rows
  // together exceed kBrowseBuffer, and the 9 extra records add to the margin.
  const std::vector<std::string> strings(4, std::string(255, '\x01'));
  // Sends three records to a datagram, each with 1024 bytes of TXT data (four times a length byte
  // and 255 characters). The last group is always full, so the number sent is kRecords rounded up
  // to a multiple of three: 10 would give 12, which the final count repeats as (10 + 2) / 3 * 3.
  for (int first = 0; first < kRecords; first += 3) {
    std::vector<qtest::raw_record> recs;
    for (int i = first; i < first + 3; ++i)
      recs.push_back({"big" + std::to_string(i) + "._demo._tcp.local", kTxt, 0x8001, 4500, qtest::rdata_txt(strings)});
    ASSERT_TRUE(peer.multicast(qtest::make_response(0, recs)));
  }
  ASSERT_EQ(json.wait_exit(15s), 0) << json.err();
  // With exceptions turned off, output that is not JSON gives a discarded value, which is not an
  // array. The test then fails with the start of the output shown instead of throwing.
  auto doc = nlohmann::json::parse(json.out(), nullptr, false);
  ASSERT_TRUE(doc.is_array()) << json.out().substr(0, 200);
  int big = 0;
  for (const auto& row : doc) big += row["name"].get<std::string>().rfind("big", 0) == 0 ? 1 : 0;
  EXPECT_EQ(big, (kRecords + 2) / 3 * 3);
  EXPECT_EQ(json.err().find("warning"), std::string::npos) << json.err();
}

TEST(Tool, BrowseReportsWhatASecondHostPublishes) {
  REQUIRE_TOOL();
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  tool json({"browse", "--duration", "4", "--json"});
  tool text({"browse", "--duration", "4", "--text"});
  // Both browsers listen once each has sent its enumeration query.
  ASSERT_TRUE(group.wait_for(browsers_listening(2), 5s));

  // Runs past the browsers: its goodbyes would empty their caches.
  tool pub({"publish", "--hostname", "peerhost", "--addr", qtest::kPeerAddr4, "--service", "_demo._tcp",
            "Peer Service", "4242", R"({"k":"v"})", "--duration", "30"},
           &peer);

  // The browsers end by themselves after their 4 s. The publisher is stopped only after both have
  // exited and printed.
  ASSERT_EQ(json.wait_exit(15s), 0) << json.err();
  ASSERT_EQ(text.wait_exit(15s), 0) << text.err();
  pub.signal(SIGTERM);
  EXPECT_EQ(pub.wait_exit(5s), 0) << pub.err();

  auto doc = nlohmann::json::parse(json.out(), nullptr, false);
  ASSERT_TRUE(doc.is_array()) << "browse --json did not print a JSON array:\n" << json.out();
  // Returns a JSON null when no row matches, so the is_object() assertions fail before any field
  // is read. value() with a default copes with rows that lack a key.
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
  auto txt = find("Peer Service._demo._tcp.local", kTxt);
  ASSERT_TRUE(txt.is_object()) << json.out();
  EXPECT_EQ(txt["txt"], "k=v");

  // The services view puts the same records on one line.
  std::string view = text.out();
  std::string line;
  // Stops with the matching line still in `line`. When none matches, the loop ends with text that
  // does not hold the instance name, and the first check below fails with the whole view shown.
  for (std::istringstream lines(view); std::getline(lines, line);)
    if (line.find("Peer Service") != std::string::npos) break;
  for (const char* shown : {"Peer Service", "_demo._tcp", "peerhost.local", qtest::kPeerAddr4, "4242", "k=v"})
    EXPECT_NE(line.find(shown), std::string::npos) << "the service line lacks " << shown << ":\n" << view;
}

TEST(Tool, BadArgumentsFailWithAClearMessage) {
  REQUIRE_TOOL();
  // The message is searched for anywhere in stderr, so a row may hold just the part that matters.
  // Rows that begin with "quenlith: " pin the wording right after the tool's name as well.
  struct bad_case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  // Exit status 2 stands for a mistake on the command line, as opposed to 1 for a failure at run
  // time. Several rows sit just past a limit: 64 letters where a DNS label holds at most 63, or
  // port 70000 where 65535 is the highest.
  const bad_case cases[] = {
      {{"publish", "--port", "70000"}, 2, "--port: Value 70000 not in range"},
      {{"publish", "--service", "_http._tcp", "Web", "70000"}, 2, "port must be a number from 1 to 65535"},
      {{"publish", "--service", "_http._tcp", "Web"}, 2, "--service"},
      {{"publish", "--hostname", "printer.local"}, 2, "quenlith: --hostname: the host label \"printer.local\" holds a dot"},
      {{"publish", "--service", "_http._tcp", "Web", "80", R"({"a":)"}, 2, "TXT data must be a JSON object"},
      {{"publish", "--service", "_http._tcp", "Web", "80", "[1]"}, 2, "TXT data must be a JSON object"},
      {{"publish", "--service", "_http._tcp", "Web", "80", R"({"a":{"b":1}})"}, 2, "must be a string, number"},
      {{"publish", "--addr", "300.1.2.3"}, 2, "quenlith: --addr: '300.1.2.3' is not an IPv4 address"},
      {{"publish", "--duration", "-1"}, 2, "positive number of seconds"},
      {{"browse", "--json", "--text"}, 2, "excludes"},
      {{"browse", "http"}, 2, "quenlith: browse: 'http' is not a service type"},
      {{"publish", "--service", "http", "Web", "80"}, 2, "\"http\" is not a service type"},
      {{"publish", "--service", "_http._tcp", std::string(64, 'w'), "80"}, 2, "at most 63"},
      {{"publish", "--bogus"}, 2, "quenlith: The following argument was not expected: --bogus (see 'quenlith publish --help')"},
      {{"publish", "--duration"}, 2, "quenlith: --duration: 1 required SECONDS missing"},
      {{"frobnicate"}, 2, "quenlith: The following argument was not expected: frobnicate"},
      {{}, 2, "a command is required"},
      {{"resolve"}, 2, "quenlith: NAME is required"},
      {{"resolve", "--timeout", "0", "x.local"}, 2, "positive number of seconds"},
      {{"browse", "--parsable", "--json"}, 2, "excludes"},
      {{"publish", "--service", "_http._tcp,", "Web", "80"}, 2, "subtype \"\" of _http._tcp must be one DNS label"},
      {{"publish", "--service", "_http._tcp", "", "80"}, 2, "quenlith: --service _http._tcp \"\": the instance name is empty"},
      {{"resolve", "-a", "printer.local"}, 2, "quenlith: resolve: 'printer.local' is not an IPv4 or IPv6 address"},
      // What only the library can tell is refused as a mistake of the command line too.
      {{"publish", "--addr", qtest::kAddr4, "--interface", "10.77.9.9"}, 2,
       "quenlith: --interface: Interface 10.77.9.9 is not an active non-loopback adapter"},
      {{"publish", "--addr", qtest::kAddr4, "--domain", "exa..mple", "--server", "10.77.0.2"}, 2,
       "quenlith: --domain or --server: Invalid wide-area setting"},
      {{"publish", "--addr", qtest::kAddr4, "--domain", "example.test", "--server", "10.77.0.2", "--key-file",
        "/nonexistent/key"},
       2, "quenlith: --domain, --server or --key-file: Cannot open the key file /nonexistent/key"},
      {{"browse", "--duration", "1", "--domain", "exa..mple", "--server", "10.77.0.2"}, 2,
       "quenlith: --domain or --server: Invalid wide-area setting"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Lives for one turn of the loop. Should a run wrongly start to publish, the destructor kills
    // it there, so it cannot hold the port during the next case.
    tool run(c.args);
    EXPECT_EQ(run.wait_exit(5s), c.code);
    EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
    expect_every_line_ours(run.err());
    EXPECT_EQ(run.out().find("publishing"), std::string::npos);
  }
  // The pipeline's status is that of grep: 0 for a match, 1 for none, above 1 for an error. Asking
  // for exactly 1 means that a grep that failed does not count as a free port.
  EXPECT_EQ(qtest::sh("ss -uln | grep -q ':5353 '"), 1) << "a failed run left a socket on 5353";

  for (const char* command : {"publish", "browse", "resolve", "interfaces"}) {
    tool help({command, "--help"});
    EXPECT_EQ(help.wait_exit(5s), 0) << command;
    EXPECT_NE(help.out().find(std::string("Usage:")), std::string::npos) << command;
  }
}

// A port held by a socket that does not share it: the tool names the holder
// and the remedy, with the errno's text, for the responder and the browser.
TEST(Tool, BusyPortNamesItsHolderAndTheWayOut) {
  REQUIRE_TOOL();
  // No sharing option is set on this socket, so its bind takes the port exclusively. The address
  // is left as the wildcard, which conflicts with a bind to any local IPv4 address.
  int held = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << "port 5353 is not free";
  // The tool is expected to name this very process, so the text depends on what the test program
  // is called: renaming the executable means changing net_tool_test here.
  const std::string holder = "(net_tool_test, pid " + std::to_string(getpid()) + ")";

  struct busy_case {
    std::vector<std::string> args;
    // Whether the advice mentions --port: true for publish, false for browse. The check compares
    // both ways, so advice that should not be there fails as well.
    bool offers_port;
  };
  const busy_case cases[] = {
      {{"publish", "--hostname", "busy", "--addr", qtest::kAddr4}, true},
      {{"browse", "--duration", "1", "--json"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    tool run(c.args);
    // Status 1, not 2: the command line was fine and the failure came from the system.
    EXPECT_EQ(run.wait_exit(5s), 1);
    std::string err = run.err();
    for (const std::string& said :
         {std::string("quenlith: port 5353 is in use by another responder ") + holder,
          std::string("quenlith shares it when that one allows sharing (SO_REUSEPORT"),
          std::string("stop it or let it share the port"), std::string("failed with error 98: Address already in use")})
      EXPECT_NE(err.find(said), std::string::npos) << "lacks \"" << said << "\":\n" << err;
    EXPECT_EQ(err.find("--port") != std::string::npos, c.offers_port) << err;
    expect_every_line_ours(err);
  }
  // Frees the port now that the shared-port cases are done; an open socket would hold it against
  // the tests that follow.
  close(held);

  // A privileged port refused to an unprivileged user.
  if (geteuid() != 0 || qtest::sh("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) {
    // The busy-port checks have already run at this point. Switching the user needs root and a
    // setpriv that succeeds, and the trial run of `true` finds that out first.
    GTEST_SKIP() << "cannot run the tool as an unprivileged user here";
  }
  // setpriv replaces itself with the tool, so the pid and the exit status are the tool's own. With
  // user and group 65534, no extra groups and no inheritable capabilities, the bind to port 53 is
  // refused. The null peer selects the direct fork, where the wrapper is used.
  tool low({"publish", "--hostname", "low", "--addr", qtest::kAddr4, "--port", "53"}, nullptr,
           {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"});
  EXPECT_EQ(low.wait_exit(5s), 1);
  for (const char* said : {"quenlith: port 53 is below", "needs root or CAP_NET_BIND_SERVICE", "--port",
                           "bind() on port 53 failed with error 13: Permission denied"})
    EXPECT_NE(low.err().find(said), std::string::npos) << "lacks \"" << said << "\":\n" << low.err();
}

TEST(Tool, PublishTakesServicesFromAFile) {
  REQUIRE_TOOL();
  scratch_dir dir;
  std::string file = dir.write("services.json", R"({"services": [
  {"type": "_http._tcp", "name": "File Web", "port": 8080, "txt": {"path": "/", "v": 2}},
  {"type": "_ipp._tcp", "name": "File Printer", "port": 631},
  {"type": "_ssh._tcp", "name": "File Shell \u00e9", "port": 22, "txt": null}
]}
)");
  qtest::listener group(5353, false);
  // Takes services from the file and from the command line in one run; both kinds must be
  // published together.
  tool pub({"publish", "--hostname", "filehost", "--addr", qtest::kAddr4, "--file", file, "--service", "_demo._udp",
            "Arg Service", "4000"});
  ASSERT_TRUE(group.wait_for(any_carries("filehost.local", kA, false), 5s)) << pub.err();

  struct expected {
    const char* instance;
    std::uint16_t port;
  };
  // Incremented before each use, so the four SRV queries carry 0x5201 to 0x5204 and the TXT query
  // 0x5205. No two queries of this test share an ID.
  std::uint16_t id = 0x5200;
  for (const auto& e : {expected{"File Web._http._tcp.local", 8080}, expected{"File Printer._ipp._tcp.local", 631},
                        expected{"File Shell \xc3\xa9._ssh._tcp.local", 22}, expected{"Arg Service._demo._udp.local", 4000}}) {
    SCOPED_TRACE(e.instance);
    auto srv = ask(e.instance, kSrv, ++id);
    ASSERT_TRUE(srv.ok) << "no reply to the SRV query";
    ASSERT_EQ(srv.answers.size(), 1u);
    EXPECT_EQ(srv.answers[0].port, e.port);
    EXPECT_EQ(srv.answers[0].target, "filehost.local");
  }
  auto txt = ask("File Web._http._tcp.local", kTxt, ++id);
  ASSERT_TRUE(txt.ok && !txt.answers.empty());
  // The strings are compared in order, the same order as the keys in the file. The number 2
  // appears as plain decimal text.
  EXPECT_EQ(txt.answers[0].txt, (std::vector<std::string>{"path=/", "v=2"}));

  pub.signal(SIGTERM);
  EXPECT_EQ(pub.wait_exit(5s), 0) << pub.err();
  EXPECT_NE(pub.out().find("File Printer._ipp._tcp.local  port 631"), std::string::npos) << pub.out();
}

// A faulty file publishes nothing and names the line of the fault.
TEST(Tool, ServiceFileFaultsNameTheirLine) {
  REQUIRE_TOOL();
  scratch_dir dir;
  // A valid entry without a line break, so that putting it into a case adds no lines to count.
  const std::string ok = R"({"type": "_http._tcp", "name": "Web", "port": 80})";
  struct bad_file {
    std::string content;
    int line;
    const char* message;
  };
  const bad_file cases[] = {
      {"", 1, "expected a value, found end of file"},
      {"[\n" + ok + ",\n]\n", 3, "expected a value, found ']'"},
      {"{\"services\": [\n" + ok + "\n}\n", 3, "expected ',' or ']' after an element"},
      {"[\n" + ok + ",\n {\"type\": \"_ipp._tcp\", \"name\": \"P\",\n  \"port\": 70000}]", 4,
       "\"port\" must be a number from 1 to 65535, got 70000"},
      {"[\n {\"type\": \"_ipp._tcp\", \"name\": \"P\", \"port\": \"631\"}]", 2, "\"port\" must be a number"},
      {"[\n {\"type\": \"_ipp._tcp\",\n  \"name\": \"P\"}]", 2, "a service needs \"port\""},
      {"[\n {\"type\": \"ipp\", \"name\": \"P\", \"port\": 631}]", 2, "\"ipp\" is not a service type"},
      {"[\n {\"type\": \"_ipp._tcp\",\n  \"name\": \"\", \"port\": 631}]", 3, "the instance name is empty"},
      {"[\n {\"type\": \"_ipp._tcp\", \"nmae\": \"P\", \"port\": 631}]", 2, "unknown key \"nmae\""},
      {"[\n {\"type\": \"_ipp._tcp\", \"name\": \"P\", \"port\": 631, \"port\": 632}]", 2, "\"port\" is given twice"},
      {"[\n " + ok + ",\n\n {\"type\": \"_HTTP._tcp\", \"name\": \"web\", \"port\": 81}]", 4,
       "\"web\" of type _HTTP._tcp is given twice (first at "},
      {"[\n {\"type\": \"_ipp._tcp\", \"name\": \"P\", \"port\": 631,\n  \"txt\": {\"a\": {\"b\": 1}}}]", 3,
       "TXT value of \"a\" must be a string"},
      {"[\n {\"type\": \"_ipp._tcp\", \"name\": \"P\", \"port\": 631,\n  \"txt\": \"rp=ipp\"}]", 3,
       "\"txt\" must be an object"},
      {"[\n {\"type\": \"_ipp._tcp\", \"name\": \"P\n\", \"port\": 631}]", 2, "a string is not closed at the end of the line"},
      {"{\"service\": []}", 1, "unknown key \"service\""},
      {"{\"services\":\n {}}", 2, "expected a list of services, found an object"},
      // What is not a services document, though it reads as JSON.
      {"[]", 1, "the list of services is empty"},
      {"{\n\"services\": [\n]}", 2, "the list of services is empty"},
      {"{\"services\": [" + ok + "],\n \"services\": []}", 2, "\"services\" is given twice in one object"},
      {"[\n {\"type\": \"_ipp._tcp\", \"name\": \"P\\u0000rinter\", \"port\": 631}]", 2,
       "\\u0000 (NUL) cannot stand in a string"},
      {std::string("[\n {\"type\": \"_ipp._tcp\", \"name\": \"P") + '\0' + "rinter\", \"port\": 631}]", 2,
       "a NUL byte in a string"},
      {"[\n " + ok + ",\n {\"type\": \"_ipp._tcp\", \"name\": \"Caf\xe9\", \"port\": 631}]", 3,
       "not valid UTF-8 (byte 0xe9)"},
      {"[\n {\"type\": \"_ipp._tcp\", \"name\": \"P\", \"port\": 631,\n  \"txt\": {\"rp\": \"a\", \"RP\": \"b\"}}]", 3,
       "TXT key \"RP\" is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string file = dir.write("services.json", c.content);
    tool run({"publish", "--addr", qtest::kAddr4, "--file", file});
    EXPECT_EQ(run.wait_exit(5s), 2);
    std::string expected = "quenlith: " + file + ":" + std::to_string(c.line) + ": " + c.message;
    // Cutting the expected text before the message leaves "quenlith: FILE:LINE: ", which must
    // stand at the very start of stderr. The message is then looked for separately, so other words
    // may come between the position and the message.
    EXPECT_EQ(run.err().rfind(expected.substr(0, expected.find(c.message)), 0), 0u) << run.err();
    EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
    EXPECT_EQ(run.out().find("publishing"), std::string::npos);
  }

  std::string many = "[\n";
  for (int i = 0; i < 65; ++i) many += (i ? ",\n" : "") + std::string(R"({"type": "_http._tcp", "name": "W)") + std::to_string(i) + R"(", "port": 80})";
  tool run({"publish", "--file", dir.write("many.json", many + "]")});
  EXPECT_EQ(run.wait_exit(5s), 2);
  EXPECT_NE(run.err().find("many.json:66: 65 services given; quenlith publishes at most 64"), std::string::npos)
      << run.err();
  // Too large to be a services file: read no further than the limit, even
  // from a file that never ends.
  std::string big = dir.write("big.json", "[" + std::string(1 << 21, ' ') + "]");
  // The first file is finite but over the limit: 1 << 21 blanks are 2 MiB against 1 MiB. /dev/zero
  // has no end, so a tool that read the whole input before checking its size would still be
  // running at the deadline, and wait_exit() would return -1.
  for (const std::string& endless : {big, std::string("/dev/zero")}) {
    SCOPED_TRACE(endless);
    tool run_big({"publish", "--addr", qtest::kAddr4, "--file", endless});
    EXPECT_EQ(run_big.wait_exit(10s), 2);
    // Compares the whole of stderr, so one message and nothing after it, such as a parse error on
    // the part already read.
    EXPECT_EQ(run_big.err(), "quenlith: " + endless + ": larger than 1 MiB; is it a services file?\n");
  }
  tool missing({"publish", "--file", "/nonexistent/services.json"});
  EXPECT_EQ(missing.wait_exit(5s), 2);
  EXPECT_NE(missing.err().find("quenlith: /nonexistent/services.json: cannot be read: No such file or directory"),
            std::string::npos)
      << missing.err();
  EXPECT_EQ(qtest::sh("ss -uln | grep -q ':5353 '"), 1) << "a failed run left a socket on 5353";
}

// The type filter keeps the rows of the named types, their instances and
// the addresses of those instances' hosts, and nothing else.
TEST(Tool, BrowseShowsOnlyTheNamedTypes) {
  REQUIRE_TOOL();
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  // The type is spelled three ways across these browsers: with the domain and a final dot, in
  // capitals, and plain. All must select the same services. The one without a type serves as the
  // control.
  tool json({"browse", "--duration", "6", "--json", "_demo._tcp.local."});
  tool text({"browse", "--duration", "6", "--text", "_DEMO._tcp"});
  tool all({"browse", "--duration", "6", "--json"});
  tool services({"browse", "--duration", "6", "--services", "_demo._tcp"});
  ASSERT_TRUE(group.wait_for(browsers_listening(4), 5s));

  tool pub({"publish", "--hostname", "peerhost", "--addr", qtest::kPeerAddr4, "--service", "_demo._tcp",
            "Peer Service", "4242", R"({"k":"v"})", "--service", "_other._udp", "Other Service", "4343",
            "--duration", "30"},
           &peer);
  // A host that no service points to; the two responders share the port.
  tool bare({"publish", "--hostname", "stranger", "--addr", qtest::kPeerAddr4, "--duration", "30"}, &peer);

  ASSERT_EQ(json.wait_exit(15s), 0) << json.err();
  ASSERT_EQ(text.wait_exit(15s), 0) << text.err();
  ASSERT_EQ(all.wait_exit(15s), 0) << all.err();
  ASSERT_EQ(services.wait_exit(15s), 0) << services.err();
  for (tool* t : {&pub, &bare}) {
    t->signal(SIGTERM);
    EXPECT_EQ(t->wait_exit(5s), 0) << t->err();
  }

  // Flattens each row to "name rrtype target" so that rows can be compared as strings. A record
  // without a target leaves a space at the end, as in "peerhost.local 1 ". Output that is not an
  // array gives no rows, and the lookups then fail.
  auto rows_of = [](const std::string& out) {
    std::vector<std::string> rows;
    auto doc = nlohmann::json::parse(out, nullptr, false);
    if (doc.is_array())
      for (const auto& row : doc)
        rows.push_back(row.value("name", "") + " " + std::to_string(row.value("rrtype", 0)) + " " +
                       row.value("target", ""));
    return rows;
  };
  auto has = [](const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  auto everything = rows_of(all.out());
  auto filtered = rows_of(json.out());
  // The unfiltered browser heard all of it, so the filter had something to leave out.
  for (const char* row : {"Other Service._other._udp.local 33 peerhost.local", "stranger.local 1 ",
                          "_services._dns-sd._udp.local 12 _other._udp.local"})
    ASSERT_TRUE(has(everything, row)) << row << " missing from\n" << all.out();
  const std::vector<std::string> kept = {"_services._dns-sd._udp.local 12 _demo._tcp.local",
                                         "_demo._tcp.local 12 Peer Service._demo._tcp.local",
                                         "Peer Service._demo._tcp.local 33 peerhost.local",
                                         "Peer Service._demo._tcp.local 16 ", "peerhost.local 1 "};
  for (const auto& row : kept) EXPECT_TRUE(has(filtered, row)) << row << " missing from\n" << json.out();
  // The five expected rows differ from one another and each was looked for above, so an equal
  // count means that the report holds these rows and no other.
  EXPECT_EQ(filtered.size(), kept.size()) << json.out();

  std::string view = text.out();
  EXPECT_NE(view.find("Peer Service"), std::string::npos) << view;
  for (const char* hidden : {"Other Service", "_other._udp", "stranger.local", "hosts:"})
    EXPECT_EQ(view.find(hidden), std::string::npos) << hidden << " shown:\n" << view;

  // --services: one object per service of the type, from the resolved report.
  auto found = nlohmann::json::parse(services.out(), nullptr, false);
  ASSERT_TRUE(found.is_array()) << services.out();
  ASSERT_EQ(found.size(), 1u) << services.out();
  const auto& one = found[0];
  EXPECT_EQ(one.value("instance", ""), "Peer Service");
  EXPECT_EQ(one.value("type", ""), "_demo._tcp");
  EXPECT_EQ(one.value("domain", ""), "local");
  EXPECT_EQ(one.value("host", ""), "peerhost.local");
  EXPECT_EQ(one.value("port", 0), 4242);
  EXPECT_EQ(one["addresses"], nlohmann::json::array({qtest::kPeerAddr4}));
  // A list of pairs that start with a string becomes a JSON object, here {"k": "v"}. For the
  // addresses above, array() is spelled out to get a list of one.
  EXPECT_EQ(one["txt"], nlohmann::json({{"k", "v"}}));
}

// The time a line begins with, HH:MM:SS and two spaces, taken off; "" when
// the line does not begin so.
std::string after_time(const std::string& line) {
  // Only lines longer than 10 characters qualify, so the fixed positions all exist and the part
  // returned is never empty; "" therefore means just that no time was found. "12:34:56  added"
  // gives "added".
  bool timed = line.size() > 10 && line[2] == ':' && line[5] == ':' && line.compare(8, 2, "  ") == 0;
  // Once timed is false the && skips the index, so a short line is not read past its end. The cast
  // is needed because isdigit is undefined for negative char values.
  for (int i : {0, 1, 3, 4, 6, 7}) timed = timed && std::isdigit(static_cast<unsigned char>(line[i]));
  return timed ? line.substr(10) : "";
}

// Compares the whole remainder of a line, not a part of it, so extra or missing fields count as no
// match.
bool has_timed_line(const std::string& out, const std::string& rest) {
  std::string line;
  for (std::istringstream lines(out); std::getline(lines, line);)
    if (after_time(line) == rest) return true;
  return false;
}

// Piped without options, browse streams one line per change as it happens:
// each appears while the browser still runs, with its time.
TEST(Tool, BrowseStreamsOneLinePerChange) {
  REQUIRE_TOOL();
  scratch_dir dir;
  std::string file = dir.write("services.json", R"([{"type": "_demo._tcp", "name": "Streamed", "port": 4100, "txt": {"v": "1"}}])");
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  tool lines({"browse", "--duration", "60", "_demo._tcp"});
  ASSERT_TRUE(group.wait_for(browsers_listening(1), 5s));
  tool pub({"publish", "--hostname", "peerhost", "--addr", qtest::kPeerAddr4, "--file", file, "--duration", "60"},
           &peer);

  const std::string head = "Streamed  _demo._tcp  local";
  const std::string where = "  peerhost.local:4100  " + std::string(qtest::kPeerAddr4);
  // The link it was heard on ends each line, with the family its PTR record
  // was first heard in: the same on every line of the instance.
  std::string link;
  ASSERT_TRUE(qtest::eventually(
      [&] {
        // The test cannot know which family was heard first, so it tries both and keeps the one
        // that the added line shows. The later checks insist on the same ending.
        for (const char* family : {"IPv4", "IPv6"})
          if (has_timed_line(lines.out(), "added     " + head + "  (q0 " + family + ")"))
            link = std::string("  (q0 ") + family + ")";
        return !link.empty();
      },
      10s))
      << lines.out() << lines.err();
  ASSERT_TRUE(qtest::eventually(
      [&] { return has_timed_line(lines.out(), "resolved  " + head + where + "  \"v=1\"" + link); }, 10s))
      << lines.out() << lines.err();
  // A result of -1 means that the browser is still running although its lines can already be read.
  // As stdout is a file here, this also shows that lines are not held back until the exit.
  EXPECT_EQ(lines.wait_exit(0ms), -1) << "the lines came before the end";

  // The file must be complete before the SIGHUP, which makes the publisher read it again. Only the
  // TXT value differs, so the browser should report a change and not a removal followed by an
  // addition.
  dir.write("services.json", R"([{"type": "_demo._tcp", "name": "Streamed", "port": 4100, "txt": {"v": "2"}}])");
  pub.signal(SIGHUP);
  EXPECT_TRUE(qtest::eventually(
      [&] { return has_timed_line(lines.out(), "changed   " + head + where + "  \"v=2\"" + link); }, 10s))
      << lines.out();
  pub.signal(SIGTERM);
  EXPECT_EQ(pub.wait_exit(5s), 0) << pub.err();
  // The publisher's goodbye is what leads to this line. It names the instance without host, port
  // or text, but with the same link at the end.
  EXPECT_TRUE(qtest::eventually([&] { return has_timed_line(lines.out(), "removed   " + head + link); }, 5s))
      << lines.out();

  lines.signal(SIGTERM);
  EXPECT_EQ(lines.wait_exit(5s), 0);
  std::string line;
  for (std::istringstream all(lines.out()); std::getline(all, line);)
    EXPECT_NE(after_time(line), "") << "a line without its time: " << line;
  expect_every_line_ours(lines.err());
}

// The tool run on a terminal of its own (a pseudo-terminal of a given width).
class on_terminal {
 public:
  on_terminal(const std::vector<std::string>& args, unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    // In the child, forkpty makes the new terminal its stdin, stdout and stderr, so the tool finds
    // itself on a real terminal. The size is passed along here so that the width is in place
    // before the tool starts.
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      as_foreground();
      std::vector<char*> argv = {const_cast<char*>(QUENLITH_TOOL)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Without this, screen() would block whenever the tool has nothing new to show.
    if (master_ >= 0) fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~on_terminal() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  on_terminal(const on_terminal&) = delete;
  on_terminal& operator=(const on_terminal&) = delete;

  // All the terminal was sent so far.
  const std::string& screen() {
    // Bytes can be read from the terminal once only, so they are gathered in seen_. The loop ends
    // when read reports an error, either because nothing is waiting or because the child has
    // closed its side. The reference returned stays bound to seen_, which later calls extend.
    char buf[4096];
    for (ssize_t n; master_ >= 0 && (n = read(master_, buf, sizeof buf)) > 0;) seen_.append(buf, static_cast<std::size_t>(n));
    return seen_;
  }
  // Returns the exit status, or -1 when the tool is still running after 5 s or was killed by a
  // signal. The last call to screen() picks up what the tool wrote while it was shutting down.
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    qtest::eventually([&] { return (exited_ = waitpid(pid_, &status, WNOHANG) == pid_); }, 5s);
    screen();
    return exited_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string seen_;
};

// On a terminal the lines are cut to its width and a name cannot steer it:
// the control characters a peer put in a name are shown, not obeyed, and the
// screen is never cleared.
TEST(Tool, BrowseOnATerminalFitsItsLinesAndShowsNamesSafely) {
  REQUIRE_TOOL();
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  constexpr unsigned short kColumns = 60;
  on_terminal term({"browse", "--duration", "30", "_demo._tcp"}, kColumns);
  ASSERT_TRUE(group.wait_for(browsers_listening(1), 5s)) << term.screen();
  // Holds an escape sequence that would turn the text red, and a bell at the end: the two kinds of
  // control character searched for in the output below.
  const std::string instance = "A long name that steers \x1b[31m terminals\x07";
  const std::string full = instance + "._demo._tcp.local";
  // One response carries the PTR, SRV, TXT and address records, all that is needed to resolve the
  // instance, as the peer runs no responder that could answer further questions.
  ASSERT_TRUE(peer.multicast(qtest::make_response(
      0, {qtest::ptr_rec("_demo._tcp.local", full), qtest::srv_rec(full, 4200, "peerhost.local"),
          qtest::txt_rec(full, {"k=v"}), qtest::a_rec("peerhost.local", qtest::kPeerAddr4)})));
  ASSERT_TRUE(qtest::eventually([&] { return term.screen().find("resolved") != std::string::npos; }, 10s))
      << term.screen();
  EXPECT_EQ(term.stop(), 0);

  const std::string& screen = term.screen();
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << "an escape reached the terminal";
  EXPECT_EQ(screen.find('\a'), std::string::npos);
  std::vector<std::string> shown;
  std::string line;
  for (std::istringstream lines(screen); std::getline(lines, line);) {
    // The terminal driver turns each newline into a carriage return and a newline, so the return
    // is taken off before the width is measured.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    shown.push_back(line);
    std::size_t columns = 0;
    // Counts characters and not bytes by leaving out UTF-8 continuation bytes, which have the form
    // 10xxxxxx. The ellipsis takes three bytes but counts as one column.
    for (char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_LE(columns, kColumns) << line;
  }
  ASSERT_GE(shown.size(), 3u) << screen;
  const std::string ellipsis = "\xe2\x80\xa6";
  // The cut line fills the width exactly: 59 characters and the ellipsis make 60.
  EXPECT_EQ(shown[0], "quenlith browse: services on the local link of type _demo._" + ellipsis);
  // Also 60 columns: 10 for the time and its spaces, 10 for the padded word, 39 of the name and
  // one for the ellipsis. The escape character, decimal 27, is shown as the four characters \027,
  // and the cut counts it at that length.
  EXPECT_EQ(after_time(shown[1]), "added     A long name that steers \\027[31m termin" + ellipsis);
  EXPECT_EQ(after_time(shown[2]).rfind("resolved  A long name that steers \\027[31m", 0), 0u) << shown[2];
}

TEST(Tool, InterfacesListTheTestLink) {
  REQUIRE_TOOL();
  tool json({"interfaces", "--json"});
  ASSERT_EQ(json.wait_exit(5s), 0) << json.err();
  auto doc = nlohmann::json::parse(json.out(), nullptr, false);
  ASSERT_TRUE(doc.is_array()) << json.out();
  bool found = false;
  // Name and address must be in the same row; finding them in two different rows would not do. The
  // table check below asks the same of one line.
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

// The lines of a run's output, once a line for which pred holds is among them.
bool has_line(const tool& t, const std::string& line) {
  std::string l;
  for (std::istringstream lines(t.out()); std::getline(lines, l);)
    if (l == line) return true;
  return false;
}

// The family the lines of an instance on q0 carry (the one its PTR record
// was first heard in, which the order of the publisher's answers decides),
// once its + line is out; "" before.
std::string family_shown(const tool& t, const std::string& rest) {
  // Looks for the complete + line in both spellings, for example
  // "+;q0;IPv4;Stays;_demo._tcp;local". The rest has to be given as it is printed, with its
  // escapes.
  for (const char* family : {"IPv4", "IPv6"})
    if (has_line(t, std::string("+;q0;") + family + ";" + rest)) return family;
  return "";
}

// browse -p prints one line per change from the library's events, and a
// SIGHUP makes publish withdraw exactly what left its file: a second host
// hears the goodbye of that one service and of nothing else.
TEST(Tool, ParsableBrowseFollowsAPublisherThatReloadsItsFile) {
  REQUIRE_TOOL();
  scratch_dir dir;
  // The first name holds a semicolon, a comma and a backslash. Semicolons separate the fields of
  // the parsable output, so such characters are expected there as a backslash and their decimal
  // code: \059, \044 and \092. On the wire the name keeps the plain characters.
  const std::string both = R"([
  {"type": "_demo._tcp", "name": "Semi;colon, and \\ more", "port": 4001, "txt": {"k": "v", "flag": true}},
  {"type": "_demo._tcp", "name": "Stays", "port": 4002}
])";
  std::string file = dir.write("services.json", both);
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  tool lines({"browse", "--parsable", "--duration", "60", "_demo._tcp"});
  ASSERT_TRUE(group.wait_for(browsers_listening(1), 5s));
  tool pub({"publish", "--hostname", "peerhost", "--addr", qtest::kPeerAddr4, "--file", file, "--service",
            "_other._udp", "Elsewhere", "4003", "--duration", "60"},
           &peer);

  // Heard on q0, the link to the second host; every line of an instance
  // carries the family its + line named.
  const std::string semi_rest = "Semi\\059colon\\044 and \\092 more;_demo._tcp;local";
  const std::string stays_rest = "Stays;_demo._tcp;local";
  ASSERT_TRUE(qtest::eventually(
      [&] { return !family_shown(lines, semi_rest).empty() && !family_shown(lines, stays_rest).empty(); }, 10s))
      << lines.out() << lines.err() << pub.err();
  const std::string semi = "q0;" + family_shown(lines, semi_rest) + ";" + semi_rest;
  const std::string stays = "q0;" + family_shown(lines, stays_rest) + ";" + stays_rest;
  // The last field is the TXT data. A value of true gives the bare key "flag" with no equals sign,
  // and a service without TXT data leaves the field empty, so its line ends in a semicolon.
  const std::vector<std::string> resolved = {
      "=;" + semi + ";peerhost.local;" + qtest::kPeerAddr4 + ";4001;k=v,flag",
      "=;" + stays + ";peerhost.local;" + qtest::kPeerAddr4 + ";4002;"};
  ASSERT_TRUE(qtest::eventually([&] { return has_line(lines, resolved[0]) && has_line(lines, resolved[1]); }, 10s))
      << lines.out() << lines.err() << pub.err();
  EXPECT_EQ(lines.out().find("Elsewhere"), std::string::npos) << "the type filter let another type through";
  // Each line is printed once, not again on every record that refreshes.
  std::string once = lines.out();
  // The line is known to be there, so equal first and last positions mean that it occurs once.
  EXPECT_EQ(once.find(resolved[1]), once.rfind(resolved[1])) << once;

  // Withdraw one service by rewriting the file; the other and the host stay.
  dir.write("services.json", R"([{"type": "_demo._tcp", "name": "Stays", "port": 4002}])");
  // Empties the listener before the reload, so the snapshot examined below holds only what was
  // sent from here on.
  group.clear();
  pub.signal(SIGHUP);
  ASSERT_TRUE(qtest::eventually([&] { return has_line(lines, "-;" + semi); }, 5s)) << lines.out() << pub.out();
  EXPECT_TRUE(group.wait_for(any_carries("Semi;colon, and \\ more._demo._tcp.local", kSrv, true), 3s));
  EXPECT_TRUE(qtest::eventually([&] { return pub.out().find("1 withdrawn, 0 added, 0 changed") != std::string::npos; }, 3s))
      << pub.out();
  // These checks look for something absent, so they come after the withdrawal has been heard and
  // reported. Made earlier, they would pass simply because nothing had been sent yet.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"Stays._demo._tcp.local", kSrv}, {"Elsewhere._other._udp.local", kSrv}, {"peerhost.local", kA}})
    EXPECT_FALSE(any_carries(name, type, true)(group.snapshot())) << "a goodbye for " << name;
  EXPECT_EQ(pub.wait_exit(100ms), -1) << "the reload stopped the publisher";

  // A file that no longer reads changes nothing.
  dir.write("services.json", "[\n{\"type\": \"_demo._tcp\",\n");
  pub.signal(SIGHUP);
  EXPECT_TRUE(qtest::eventually([&] { return pub.err().find("not taken") != std::string::npos; }, 3s)) << pub.err();
  EXPECT_EQ(pub.err().rfind("quenlith: reload: " + file + ":3: ", 0), 0u) << pub.err();
  expect_every_line_ours(pub.err());

  pub.signal(SIGTERM);
  EXPECT_EQ(pub.wait_exit(5s), 0) << pub.err();
  // The removal arrives only now, when the publisher stops, so the service had outlived the reload
  // that was refused.
  ASSERT_TRUE(qtest::eventually([&] { return has_line(lines, "-;" + stays); }, 5s)) << lines.out();
  lines.signal(SIGTERM);
  EXPECT_EQ(lines.wait_exit(5s), 0);
  expect_every_line_ours(lines.err());

  // A browser started later asks, hears the answers and ends by itself. It
  // is the only browser of its host then: with two sockets on port 5353 the
  // kernel hands each unicast answer to one of them only.
  dir.write("services.json", R"([{"type": "_demo._tcp", "name": "Stays", "port": 4002}])");
  // The listener may still hold the first publisher's announcements of the same service. Without
  // this the wait below could end before the new publisher has said anything.
  group.clear();
  tool again({"publish", "--hostname", "peerhost", "--addr", qtest::kPeerAddr4, "--file", file, "--duration", "60"},
             &peer);
  ASSERT_TRUE(group.wait_for(any_carries("Stays._demo._tcp.local", kSrv, false), 10s)) << again.err();
  tool quick({"browse", "-p", "-t", "_demo._tcp"});
  EXPECT_EQ(quick.wait_exit(15s), 0) << quick.err();
  const std::string quick_family = family_shown(quick, stays_rest);
  // Compares the complete output: one + line, then one = line, and nothing else. If the + line is
  // missing, the family is empty and the comparison fails too.
  EXPECT_EQ(quick.out(), "+;q0;" + quick_family + ";" + stays_rest + "\n=;q0;" + quick_family + ";" + stays_rest +
                             ";peerhost.local;" + qtest::kPeerAddr4 + ";4002;\n");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(5s), 0) << again.err();
}

TEST(Tool, ResolveAHostAndAnInstanceOrSayWhatWasNotFound) {
  REQUIRE_TOOL();
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  tool pub({"publish", "--hostname", "printer", "--addr", qtest::kPeerAddr4, "--service", "_ipp._tcp",
            "Office Printer", "631", R"({"rp":"ipp/print"})", "--duration", "60"},
           &peer);
  ASSERT_TRUE(group.wait_for(any_carries("printer.local", kA, false), 5s)) << pub.err();

  // Mixes both kinds of name in one run. The instance is given without a domain, and the output is
  // expected to show it with .local added.
  tool both({"resolve", "printer.local", "Office Printer._ipp._tcp"});
  EXPECT_EQ(both.wait_exit(10s), 0) << both.err();
  std::string out = both.out();
  // A host gives one line with name and address separated by a tab. An instance gives its full
  // name followed by indented fields.
  for (const std::string& shown :
       {std::string("printer.local\t") + qtest::kPeerAddr4 + "\n", std::string("Office Printer._ipp._tcp.local\n"),
        std::string("  host     printer.local\n"), std::string("  port     631\n"),
        std::string("  address  ") + qtest::kPeerAddr4 + "\n", std::string("  txt      rp=ipp/print\n")})
    EXPECT_NE(out.find(shown), std::string::npos) << "lacks " << shown << ":\n" << out;

  struct missing_case {
    std::vector<std::string> args;
    const char* message;
  };
  // In the first case one of the two names does resolve, and the run must still end with 1. The
  // messages repeat the name as it was typed, so "printer" appears without .local.
  const missing_case cases[] = {
      {{"resolve", "--timeout", "1.5", "printer.local", "nobody.local"}, "quenlith: resolve: nobody.local: no answer within 1.5 s"},
      // The peer publishes no AAAA record.
      {{"resolve", "-6", "--timeout", "1.5", "printer"}, "quenlith: resolve: printer: no answer within 1.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto started = qtest::clock::now();
    tool run(c.args);
    EXPECT_EQ(run.wait_exit(10s), 1) << run.err();
    // The lower bound is 100 ms under the 1.5 s asked for, which leaves some slack in the timing
    // while still catching a run that gives up at once.
    EXPECT_GE(qtest::clock::now() - started, 1400ms) << "gave up before the timeout";
    EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
    expect_every_line_ours(run.err());
  }
  pub.signal(SIGTERM);
  EXPECT_EQ(pub.wait_exit(5s), 0);
}

// An address gives the host name its reverse PTR record names (in-addr.arpa,
// ip6.arpa), asked of the link with -a or when the name is an address.
TEST(Tool, ResolveAnAddressGivesItsHostName) {
  REQUIRE_TOOL();
  qtest::peer_ns peer;
  // The address has to be on the peer's interface before the publisher names it with --addr6.
  // nodad skips duplicate address detection, so the address is usable at once and not merely
  // tentative.
  ASSERT_EQ(peer.run("ip addr add fd00:77::2/64 dev q1 nodad"), 0);
  qtest::listener group(5353, false);
  tool pub({"publish", "--hostname", "printer", "--addr", qtest::kPeerAddr4, "--addr6", "fd00:77::2", "--duration",
            "60"},
           &peer);
  ASSERT_TRUE(group.wait_for(any_carries("printer.local", kA, false), 5s)) << pub.err();

  struct address_case {
    std::vector<std::string> args;
    std::string printed;
  };
  // The output repeats each address as it was typed: fd00:0077:0::2 is looked up as the same
  // address as fd00:77::2 but printed in its long form.
  const address_case cases[] = {
      {{"resolve", "-a", qtest::kPeerAddr4}, std::string(qtest::kPeerAddr4) + "\tprinter.local\n"},
      {{"resolve", "fd00:77::2"}, "fd00:77::2\tprinter.local\n"},
      {{"resolve", "--address", "fd00:0077:0::2", qtest::kPeerAddr4},
       "fd00:0077:0::2\tprinter.local\n" + std::string(qtest::kPeerAddr4) + "\tprinter.local\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    tool run(c.args);
    EXPECT_EQ(run.wait_exit(10s), 0) << run.err();
    std::string out = run.out();
    // Sorts the characters of the output, not its lines, and does the same to the expected text.
    // The comparison therefore depends on which characters occur and how often, not on which
    // answer came first.
    std::sort(out.begin(), out.end());
    std::string want = c.printed;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(out, want) << run.out();  // each name once, in whatever order they were answered
  }
  // No host in the test publishes this address, so the lookup has to run into its timeout, end
  // with 1 and name the address in its message.
  tool nobody({"resolve", "-a", "--timeout", "1.5", "10.77.0.99"});
  EXPECT_EQ(nobody.wait_exit(10s), 1);
  EXPECT_NE(nobody.err().find("quenlith: resolve: 10.77.0.99: no answer within 1.5 s"), std::string::npos)
      << nobody.err();
  pub.signal(SIGTERM);
  EXPECT_EQ(pub.wait_exit(5s), 0);
}

}  // namespace
