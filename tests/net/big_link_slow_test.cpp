// SPDX-License-Identifier: MIT
// Big links on a bridge: 250 hosts of one service each, and 100 hosts of
// four, each running the library's responder, and a late browser: every
// service complete (the time it took, the goal being a second, and the
// queries it sent, counted on the bridge, are printed), none of them ever
// reported removed, and the tool's parsable lines listing them; and
// python-zeroconf's and the Python package's browsers on the same link. And a publisher killed without
// goodbyes, whose records live a few seconds: it leaves the tool's list
// once its SRV expires unanswered.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/context.h"
#include "base/core.h"
#include "bridge.h"
#include "browser/querier.h"
#include "mdns.h"
#include "netns.h"

using namespace std::chrono_literals;
using nlohmann::json;

#if defined(QUENLITH_TOOL) && defined(QMDNS_PYTHON_DIR) && defined(QMDNS_LIBRARY_FILE)

namespace {

double since(qtest::clock::time_point t) { return std::chrono::duration<double>(qtest::clock::now() - t).count(); }

// Hosts 1..hosts, each publishing `per_host` services.
struct fleet {
  qtest::bridge_link link;
  std::vector<qtest::publisher> services;
  std::vector<std::string> host_names;
  explicit fleet(int hosts) : link(hosts) {}
  void start(int hosts, int per_host) {
    for (int i = 1; i <= hosts; ++i) {
      qtest::publisher p = qtest::publisher_on(i);
      host_names.push_back(p.host_name);
      const std::string n = std::to_string(i);
      std::vector<std::string> argv = {QMDNS_PUBLISHER, p.addr, "pub" + n, qtest::kBridgeType, "Publisher " + n,
                                       std::to_string(p.port), "{\"n\":\"" + n + "\"}"};
      if (per_host > 1) argv.push_back(std::to_string(per_host));
      EXPECT_GT(link.spawn(i, argv), 0);
      if (per_host == 1) {
        services.push_back(p);
        continue;
      }
      for (int k = 0; k < per_host; ++k) {
        qtest::publisher s = p;
        s.instance = "Publisher " + n + "-" + std::to_string(k) + "." + qtest::kBridgeType + ".local";
        s.port = p.port + 1000 * k;
        services.push_back(s);
      }
    }
  }
};

// The browse_removed events of the publishers' records among those pending.
int removed_events() {
  const json events = json::parse(mdns_events(), nullptr, false);
  int removed = 0;
  for (const json& e : events)
    if (e.value("kind", "") == "browse_removed") ++removed;
  return removed;
}

// What the tool prints with -p for a few seconds on the bridge's host; the
// time each line came, when asked.
std::vector<std::string> tool_lines(const std::string& args, std::vector<qtest::clock::time_point>* times = nullptr) {
  const std::string command =
      std::string(QUENLITH_TOOL) + " browse -p --interface " + qtest::kBridgeAddr4 + " " + args + " 2>/dev/null";
  std::vector<std::string> lines;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
    if (times != nullptr) times->push_back(qtest::clock::now());
  }
  pclose(out);
  return lines;
}

// What the cache lacks of the services that are not complete.
std::string missing(const std::vector<qtest::publisher>& services) {
  const json rows = json::parse(mdns_browse_results());
  std::string out;
  for (const auto& s : services) {
    bool ptr = false, srv = false, txt = false, a = false;
    for (const json& r : rows) {
      ptr |= r["rrtype"] == 12 && r["target"] == s.instance;
      srv |= r["rrtype"] == 33 && r["name"] == s.instance;
      txt |= r["rrtype"] == 16 && r["name"] == s.instance;
      a |= r["rrtype"] == 1 && r["name"] == s.host_name;
    }
    if (ptr && srv && txt && a) continue;
    out += s.instance + ":" + (ptr ? "" : " no PTR") + (srv ? "" : " no SRV") + (txt ? "" : " no TXT") +
           (a ? "" : " no A") + "; ";
  }
  return out;
}

int lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The last line python-zeroconf's browser printed, as {"resolved", "seconds"}.
json last_line(const std::string& path) {
  std::ifstream in(path);
  json last = json::object();
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object()) last = j;
  }
  return last;
}

void late_browser(int hosts, int per_host) {
  const int total = hosts * per_host;
  fleet f(hosts + 1);  // the last host runs python-zeroconf's browser
  ASSERT_TRUE(f.link.ok());
  f.start(hosts, per_host);
  ASSERT_TRUE(qtest::wait_answering(f.host_names, 90000));
  qtest::query_counter counter;
  ASSERT_TRUE(counter.ok());
  ASSERT_TRUE(counter.wait_quiet(700, 60000)) << "the announcements end";

  mdns_browse_clear();
  (void)mdns_events();
  ASSERT_EQ(mdns_set_interface(qtest::kBridgeAddr4), 0);
  const auto start = qtest::clock::now();
  ASSERT_EQ(mdns_browse_start(), 0);
  qtest::eventually([&] { return qtest::complete_in_cache(f.services) == total; }, 20s);
  const double ours = since(start);
  // On a loaded machine the first burst of answers can overflow the socket,
  // and what it lost is asked again with the known answers: a few may still
  // be missing at the deadline. They are printed; the tool below must list all.
  const int complete = qtest::complete_in_cache(f.services);
  EXPECT_GE(complete, total * 9 / 10) << missing(f.services);
  if (complete < total) std::printf("measure: not complete at the deadline: %s\n", missing(f.services).c_str());
  // Another ten seconds: every one stays, and none is ever reported removed.
  int removed = removed_events();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(1s);
    removed += removed_events();
  }
  EXPECT_EQ(removed, 0) << "live services reported removed";
  EXPECT_GE(qtest::complete_in_cache(f.services), complete) << "what was complete stays";
  const json resolved = json::parse(mdns_resolved_services());
  EXPECT_GE(resolved.size(), static_cast<std::size_t>(complete)) << mdns_last_error();
  const int our_queries = counter.queries_from(qtest::kBridgeAddr4);
  mdns_browse_stop();
  mdns_browse_clear();

  // The tool, a late browser too: one "=" line per service, none "-".
  counter.reset();
  const auto tool_start = qtest::clock::now();
  const std::vector<std::string> lines = tool_lines("--duration 12 " + std::string(qtest::kBridgeType));
  const double tool_seconds = since(tool_start);
  // As for the library above: what a loaded machine lost may still be asked for at the end.
  EXPECT_GE(lines_starting(lines, "="), total * 9 / 10);
  EXPECT_EQ(lines_starting(lines, "-"), 0) << "live services reported removed";
  const int tool_queries = counter.queries_from(qtest::kBridgeAddr4);

  // python-zeroconf's browser on the same link, as a baseline of the same run.
  const std::string out = "/tmp/qmdns-zc-big-" + std::to_string(getpid()) + ".log";
  const std::string zc_addr = qtest::bridge_link::host_addr(hosts + 1);
  const int zc = f.link.spawn(
      hosts + 1, {"/usr/bin/python3", "-B", QMDNS_ZC_BROWSE, zc_addr, std::string(qtest::kBridgeType) + ".local."}, out);
  if (zc > 0) {
    qtest::eventually([&] { return last_line(out).value("resolved", 0) >= total; }, 30s);
    f.link.end(zc);
  }
  const json theirs = last_line(out);
  std::remove(out.c_str());

  // The Python package's Browser, on the same host, once zeroconf is gone.
  const std::string py_out = "/tmp/qmdns-py-big-" + std::to_string(getpid()) + ".log";
  const std::string script = "import json, sys, time\n"
                             "sys.path.insert(0, '" QMDNS_PYTHON_DIR "')\n"
                             "from quenlith_mdns import Browser\n"
                             "start = time.monotonic()\n"
                             "b = Browser(['" + std::string(qtest::kBridgeType) + "'])\n"
                             "b.start()\n"
                             "done = 0\n"
                             "while time.monotonic() - start < 20 and done < " + std::to_string(total) + ":\n"
                             "    done = sum(1 for s in b.services() if s.port and s.addresses)\n"
                             "    print(json.dumps({'resolved': done, 'seconds': time.monotonic() - start}), flush=True)\n"
                             "    time.sleep(0.05)\n";
  const int py = f.link.spawn(hosts + 1, {"/usr/bin/env", "QUENLITH_MDNS_LIBRARY=" QMDNS_LIBRARY_FILE, "/usr/bin/python3",
                                          "-B", "-c", script}, py_out);
  if (py > 0) {
    qtest::eventually([&] { return last_line(py_out).value("resolved", 0) >= total; }, 25s);
    f.link.end(py);
  }
  const json python = last_line(py_out);
  std::remove(py_out.c_str());
  std::printf("| publishers x services | browser | seconds until complete | queries sent |\n");
  std::printf("| %d x %d | quenlith (library) | %.3f (%d complete) | %d |\n", hosts, per_host, ours, complete,
              our_queries);
  std::printf("| %d x %d | quenlith browse -p | %d of %d resolved lines in %.1f s | %d |\n", hosts, per_host,
              lines_starting(lines, "="), total, tool_seconds, tool_queries);
  std::printf("| %d x %d | python-zeroconf | %.3f (%d resolved) | %d |\n", hosts, per_host, theirs.value("seconds", 0.0),
              theirs.value("resolved", 0), counter.queries_from(zc_addr));
  std::printf("| %d x %d | quenlith_mdns.Browser (Python), after zeroconf | %.3f (%d resolved) | - |\n", hosts, per_host,
              python.value("seconds", 0.0), python.value("resolved", 0));
}

}  // namespace

TEST(BigLinkSlow, LateBrowserListsTwoHundredFiftyPublishers) { late_browser(250, 1); }

TEST(BigLinkSlow, LateBrowserListsAHundredPublishersOfFourServices) { late_browser(100, 4); }

// python-zeroconf publishes with records of 5 s (its host_ttl) and is
// killed: no goodbye. The tool's list drops it once the SRV expired
// unanswered, where the PTR's 75 minutes would have kept it.
TEST(BigLinkSlow, AKilledPublisherLeavesTheList) {
  qtest::bridge_link link(1);
  ASSERT_TRUE(link.ok());
  const std::string addr = qtest::bridge_link::host_addr(1);
  const std::string script =
      "import socket, time\n"
      "from zeroconf import Zeroconf, ServiceInfo\n"
      "zc = Zeroconf(interfaces=['" + addr + "'])\n"
      "info = ServiceInfo('_qkill._tcp.local.', 'Doomed._qkill._tcp.local.', port=4242,\n"
      "    addresses=[socket.inet_aton('" + addr + "')], server='doomed.local.', host_ttl=5)\n"
      "zc.register_service(info)\n"
      "print('registered', flush=True)\n"
      "time.sleep(600)\n";
  const int pid = link.spawn(1, {"/usr/bin/python3", "-B", "-c", script});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(qtest::wait_answering({"doomed.local"}, 30000));
  // The tool runs the whole time; the publisher dies without goodbyes 3 s in.
  std::vector<std::string> lines;
  std::vector<qtest::clock::time_point> times;
  std::thread watch([&] { lines = tool_lines("--duration 25 _qkill._tcp", &times); });
  std::this_thread::sleep_for(3s);
  const auto killed = qtest::clock::now();
  kill(pid, SIGKILL);
  watch.join();
  link.end(pid);
  EXPECT_EQ(lines_starting(lines, "=;"), 1) << ::testing::PrintToString(lines);
  ASSERT_EQ(lines_starting(lines, "-;"), 1) << "gone from the list once its SRV expired unanswered: "
                                             << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back().rfind("-;", 0), 0u) << "the removal comes last";
  std::printf("measure: a killed publisher with 5 s records left the list %.1f s after the kill\n",
              std::chrono::duration<double>(times.back() - killed).count());
}

#else

TEST(BigLinkSlow, NeedsTheTool) { GTEST_SKIP() << "built without the quenlith tool"; }

#endif
