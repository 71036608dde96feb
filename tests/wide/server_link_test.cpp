// SPDX-License-Identifier: MIT
// The library publishing and browsing a zone through mdns_start: Knot DNS or
// BIND 9 in the peer namespace (10.77.0.2), the library in the test's
// namespace (10.77.0.1) with a wide-area domain set. The zone is checked
// with kdig; browsing goes through the library's own browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/context.h"
#include "claim.h"
#include "fixtures.h"
#include "link_fixture.h"
#include "netns.h"
#include "wire.h"
#include "mdns.h"
#include "server.h"
#include "server_fixture.h"
#include "wide/wide_area.h"
#include "wide/wide_link.h"

using namespace qmdns;
using qtest::server_kind;
using strings = std::vector<std::string>;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Response buffer shared by answers() and by the claims made for the host beta. Each query
// overwrites it, so a response has to be read before the next one is sent. While the watch thread
// of the first test runs answers(), no other thread may use the buffer.
wide_scratch g_scratch;

// The type, name, port and txt go to mdns_add_service as they stand, a null txt for a service
// without TXT data. name_in_zone serves only to build the names looked up: the space of "Web Page"
// is the decimal escape \032 there.
struct svc {
  const char* type;
  const char* name;
  const char* name_in_zone;  // as kdig writes it
  int port;
  const char* txt;
};
// The tests pick rows by index, so the order matters: 0 is the name with a space that gets
// renamed, 1 has its TXT changed, and 2, added last, is the one the start is timed by and the one
// removed.
const svc kServices[] = {
    {"_http._tcp", "Web Page", "Web\\032Page", 8080, R"({"path":"/"})"},
    {"_ipp._tcp", "Printer", "Printer", 631, R"({"rp":"ipp/print"})"},
    {"_ssh._tcp", "Shell", "Shell", 22, nullptr},
};

// Joins the parts without a final dot, as in "Web\032Page._http._tcp." followed by the zone. A
// name passed in replaces the row's own and must already be escaped; the rename test uses this for
// "Web\032Page\032(2)".
std::string instance_of(const svc& s, const char* name = nullptr) {
  return std::string(name != nullptr ? name : s.name_in_zone) + "." + s.type + "." + qtest::kZone;
}

// Looks for a fragment only, so a test pins the telling word of a message and not its whole
// wording. Registration errors come from the running loop, which is why callers mostly poll this
// with eventually().
bool has_error(const char* part) { return std::strstr(mdns_last_error(), part) != nullptr; }

// Each test starts the server itself, at the moment that suits it: most before mdns_start, the
// retry test well after it.
class WideLink : public qtest::wide_link_test {
 protected:
  // A failed ASSERT in here returns from this helper only; the test that called it goes on with
  // the services added so far.
  void add_three() {
    for (const svc& s : kServices) ASSERT_GE(mdns_add_service(s.type, s.name, s.port, s.txt), 0) << s.name;
  }
  // How many records of the type the server holds at the name, asked as a resolver asks.
  int answers(const std::string& name, std::uint16_t type) {
    // The setting is built afresh with a null key, since a plain query is not signed. The result
    // is -1 when the names cannot be parsed or no answer came, which keeps "could not ask" apart
    // from 0, "asked, and nothing there".
    wide_config cfg{};
    const char* why = nullptr;
    wire_name n;
    if (!wide_config_set(&cfg, qtest::kZone, server_->address().c_str(), nullptr, &why) ||
        !wide_name_from_text(name, &n))
      return -1;
    const wide_result r = wide_query(cfg, &g_scratch, n, type);
    if (r.transport != exchange_status::answered) return -1;
    wide_record recs[8];
    // An SRV response may also carry the address records of its target, so a record counts only
    // when both its type and its owner match the question. If nothing could be parsed the loop
    // does not run and the count is 0.
    const int all = wide_parse_records({g_scratch.response, g_scratch.response_len}, recs);
    int count = 0;
    for (int i = 0; i < all; ++i) count += recs[i].type == type && wire_name_equal(recs[i].owner, n) ? 1 : 0;
    return count;
  }
  // The SRV data as the server's dig() returns it: priority 0, weight 0, port, then the target
  // with its final dot. For the first row that is "0 0 8080 wa-host.", the zone and a dot.
  std::string srv_of(const svc& s, const char* host = "wa-host") {
    return "0 0 " + std::to_string(s.port) + " " + host + "." + qtest::kZone + ".";
  }

};

// One run through the whole life of a registration. The steps build on each other: the update
// counts are differences of the same counter taken around a step, and the count at the stop holds
// only because one of the three services was removed before.
TEST_P(WideLink, PublishBrowseChangeAndStopThroughTheResponder) {
  ASSERT_TRUE(server_->start()) << server_->why();
  add_three();
  ASSERT_EQ(mdns_set_wide_area(qtest::kZone, server_->address().c_str(), qtest::kUpdateKey), 0) << mdns_last_error();
  const json stats = json::parse(mdns_stats());
  EXPECT_EQ(stats["wide_domain"], qtest::kZone);
  EXPECT_EQ(stats["wide_server"], server_->address());
  EXPECT_EQ(std::string(mdns_stats()).find("MDEy"), std::string::npos) << "the secret is never shown";

  // Read before mdns_start, so that the difference taken later covers the start alone.
  const std::uint64_t sent0 = g_ctx.wide.publishing.sent.load();
  const auto t0 = std::chrono::steady_clock::now();
  // Timed with the library's own queries, a millisecond each, not with kdig's start-up, and from
  // another thread, since mdns_start returns only after its announcements.
  double visible_ms = -1;
  // Polls until exactly one SRV is there; both 0 and -1 (no answer yet) mean asking again.
  // visible_ms is written by this thread and read only after the join, and it stays at -1 if the
  // record does not show within 10 s.
  std::thread watch([&] {
    if (qtest::eventually([&] { return answers(instance_of(kServices[2]), kRrSrv) == 1; }, 10s))
      visible_ms = qtest::ms_since(t0);
  });
  // The result is kept and checked only after the join: an ASSERT returning from here would
  // destroy a thread still joinable, which ends the whole process.
  const std::int32_t started = mdns_start(0);
  const double start_ms = qtest::ms_since(t0);
  watch.join();
  ASSERT_EQ(started, 0) << mdns_last_error();
  ASSERT_GE(visible_ms, 0) << mdns_last_error();
  // This waits for the last service added; the lookups after it read the zone once, without
  // waiting.
  ASSERT_TRUE(zone_has(instance_of(kServices[2]), "SRV", {srv_of(kServices[2])}, 10s)) << mdns_last_error();
  for (const svc& s : kServices) EXPECT_EQ(server_->dig(instance_of(s), "SRV"), strings{srv_of(s)}) << s.name;
  const std::uint64_t at_start = g_ctx.wide.publishing.sent.load() - sent0;
  EXPECT_EQ(server_->dig("wa-host.example.test", "A"), strings{qtest::kAddr4});
  EXPECT_EQ(server_->dig("wa-host.example.test", "AAAA"), strings{"fd00:77::1"});
  EXPECT_EQ(server_->dig(instance_of(kServices[1]), "TXT"), strings{"\"rp=ipp/print\""});
  EXPECT_EQ(server_->dig("_services._dns-sd._udp.example.test", "PTR"),
            (strings{"_http._tcp.example.test.", "_ipp._tcp.example.test.", "_ssh._tcp.example.test."}));

  // The library's browser with the domain set finds the instances through the server.
  ASSERT_EQ(mdns_browse_start(), 0) << mdns_last_error();
  // Only rows whose domain is the zone count, so the same services heard on the link do not help
  // to reach three. A row without a domain field reads as "" and is skipped.
  ASSERT_TRUE(qtest::eventually(
      [] {
        const json rows = json::parse(mdns_resolved_services());
        int found = 0;
        for (const auto& r : rows) found += r.value("domain", "") == qtest::kZone ? 1 : 0;
        return found == 3;
      },
      10s))
      << mdns_resolved_services();
  bool from_server = false;
  for (const auto& r : json::parse(mdns_browse_results()))
    from_server = from_server || r.value("from", "") == qtest::kPeerAddr4;
  EXPECT_TRUE(from_server) << "the server is the sender of what it answered";

  // A new TXT: one update, seen in the zone.
  const std::uint64_t before_change = g_ctx.wide.publishing.sent.load();
  // The same type and name as a service already there, so this changes it instead of adding a
  // fourth. Two JSON members become two strings in one TXT record.
  ASSERT_GE(mdns_add_service("_ipp._tcp", "Printer", 631, R"({"rp":"ipp/print","v":"2"})"), 0);
  EXPECT_TRUE(zone_has(instance_of(kServices[1]), "TXT", {"\"rp=ipp/print\" \"v=2\""}, 5s)) << mdns_last_error();
  // The update is sent by the loop after the call has returned, so the counter is read only once
  // the new TXT has been seen in the zone.
  const std::uint64_t at_change = g_ctx.wide.publishing.sent.load() - before_change;

  // Removing one service deletes its records and, the last of its type, the type.
  ASSERT_EQ(mdns_remove_service("_ssh._tcp", "Shell"), 0);
  // An empty list waits for the records to be gone. Both waits have to end before the counter is
  // read for the stop, or updates of this removal could be counted there.
  EXPECT_TRUE(zone_has(instance_of(kServices[2]), "SRV", {}, 5s));
  EXPECT_TRUE(zone_has("_services._dns-sd._udp.example.test", "PTR",
                       {"_http._tcp.example.test.", "_ipp._tcp.example.test."}, 5s));

  const std::uint64_t before_stop = g_ctx.wide.publishing.sent.load();
  ASSERT_EQ(mdns_stop(), 0);
  const std::uint64_t at_stop = g_ctx.wide.publishing.sent.load() - before_stop;
  // No polling from here on: the deletions must be finished when mdns_stop returns.
  EXPECT_TRUE(server_->dig("wa-host.example.test", "A").empty());
  EXPECT_TRUE(server_->dig("wa-host.example.test", "AAAA").empty());
  EXPECT_TRUE(server_->dig("_services._dns-sd._udp.example.test", "PTR").empty());
  // Goes over all three rows, the service removed earlier included, so a stop that brought it back
  // would show.
  for (const svc& s : kServices) {
    EXPECT_TRUE(server_->dig(instance_of(s), "SRV").empty()) << s.name;
    EXPECT_TRUE(server_->dig(instance_of(s), "TXT").empty()) << s.name;
    EXPECT_TRUE(server_->dig(std::string(s.type) + "." + qtest::kZone, "PTR").empty()) << s.type;
  }
  std::printf("measure %s: mdns_start (returns after %.0f ms) to all records visible: %.0f ms; update messages: %llu at start "
              "(host + 3 services), %llu for a TXT change, %llu at stop (2 services, 2 types, host)\n",
              qtest::server_name(GetParam()), start_ms, visible_ms, static_cast<unsigned long long>(at_start),
              static_cast<unsigned long long>(at_change), static_cast<unsigned long long>(at_stop));
  // At the start a type costs no message of its own: 1 for the host and 3 for the services make 4.
  // At the stop it does: 2 services, 2 types and 1 host make 5.
  EXPECT_EQ(at_start, 4u);
  EXPECT_EQ(at_change, 1u);
  EXPECT_EQ(at_stop, 5u);
}

TEST_P(WideLink, RefusedOrSkewedUpdatesAreReportedAndChangeNothing) {
  ASSERT_TRUE(server_->start()) << server_->why();
  add_three();
  // Taken once, before the first round. A server raises the serial when it applies an update, so
  // the same value after each round shows that nothing was changed, not even briefly.
  const std::string serial = server_->serial();
  // Each row breaks one part of the signature: a known key name with another secret, a name the
  // server does not have, and the right key with a signing time 1000 s off, beyond the 300 s
  // allowed.
  struct refusal {
    const char* key;
    std::int64_t skew_s;
    const char* shown;
  } cases[] = {
      {qtest::kWrongSecret, 0, "BADSIG"},
      {qtest::kUnknownKey, 0, "BADKEY"},
      {qtest::kUpdateKey, 1000, "BADTIME"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.shown);
    // Lives to the end of the round, so whatever mdns_stop sends is signed by the same shifted
    // clock.
    qtest::clock_skew skew(c.skew_s);
    ASSERT_EQ(mdns_set_wide_area(qtest::kZone, server_->address().c_str(), c.key), 0);
    mdns_browse_clear();
    // The start succeeds although the registration is about to be refused; the refusal shows only
    // in the last error, hence the polling below.
    ASSERT_EQ(mdns_start(0), 0);
    EXPECT_TRUE(qtest::eventually([&] { return has_error(c.shown); }, 5s)) << mdns_last_error();
    EXPECT_TRUE(has_error("wide-area registration")) << mdns_last_error();
    EXPECT_EQ(std::string(mdns_last_error()).find("MDEy"), std::string::npos);
    mdns_stop();
    EXPECT_EQ(server_->serial(), serial);
    EXPECT_TRUE(server_->dig("wa-host.example.test", "A").empty());
  }
}

TEST_P(WideLink, AServerDownAtStartIsRetriedUntilItComesUp) {
  add_three();
  ASSERT_EQ(mdns_set_wide_area(qtest::kZone, server_->address().c_str(), qtest::kUpdateKey), 0);
  ASSERT_EQ(mdns_start(0), 0);
  // Waits for a first failure before the server is started; otherwise the first attempt might
  // already succeed and no retry would be tested.
  EXPECT_TRUE(qtest::eventually([] { return has_error("DNS server"); }, 5s)) << mdns_last_error();
  EXPECT_EQ(mdns_status(), 1) << "the link keeps working";
  ASSERT_TRUE(server_->start()) << server_->why();
  // Nothing is asked of the library after the server comes up, so the record can only come from
  // its own retry. With waits of 1, 2, 4 and 8 s, attempts fall about 1, 3, 7 and 15 s after the
  // first, which fits into 20 s.
  EXPECT_TRUE(zone_has(instance_of(kServices[0]), "SRV", {srv_of(kServices[0])}, 20s)) << mdns_last_error();
}

TEST_P(WideLink, AnInstanceNameAnotherHostHoldsIsRenamed) {
  ASSERT_TRUE(server_->start()) << server_->why();
  // A second host played from within this process: it has its own setting and claims its names by
  // direct calls, without a responder. Its port 9000 against our 8080 tells later whose SRV stands
  // at a name.
  wide_config other{};
  const char* why = nullptr;
  ASSERT_TRUE(wide_config_set(&other, qtest::kZone, server_->address().c_str(), qtest::kUpdateKey, &why)) << why;
  const wide_host beta = qtest::wide_host_of("beta");
  const wide_service web = qtest::wide_service_of("_http._tcp", "Web Page", 9000, {"path=/"});
  // Both claims must be in the zone before mdns_start, or our host would find the name free and
  // keep it.
  ASSERT_TRUE(wide_ok(wide_claim_host(other, &g_scratch, beta)));
  ASSERT_TRUE(wide_ok(wide_claim_service(other, &g_scratch, beta, web)));

  add_three();
  ASSERT_EQ(mdns_set_wide_area(qtest::kZone, server_->address().c_str(), qtest::kUpdateKey), 0);
  ASSERT_EQ(mdns_start(0), 0);
  EXPECT_TRUE(zone_has(instance_of(kServices[0], "Web\\032Page\\032(2)"), "SRV", {srv_of(kServices[0])}, 10s))
      << mdns_last_error();
  EXPECT_TRUE(has_error("publishing it there as 'Web Page (2)'")) << mdns_last_error();
  EXPECT_EQ(server_->dig(instance_of(kServices[0]), "SRV"), strings{"0 0 9000 beta.example.test."});
  // The stop has to delete the name actually published, "Web Page (2)", and not the configured
  // one, which belongs to beta.
  mdns_stop();
  EXPECT_TRUE(server_->dig(instance_of(kServices[0], "Web\\032Page\\032(2)"), "SRV").empty());
  EXPECT_EQ(server_->dig(instance_of(kServices[0]), "SRV"), strings{"0 0 9000 beta.example.test."})
      << "the other host's records stay";
  wide_config_wipe(&other);
}

// A server that takes the update and never answers: the exchange waits in
// the loop for its deadline, and the link is answered all the while.
TEST(WideSilentServer, TheLinkIsAnsweredWhileAnUpdateWaits) {
  // A plain socket on port 5300 plays the server: it takes the update and sends nothing back. It
  // is opened before the start, since a closed port would be reported as unreachable at once and
  // there would be no waiting to test.
  qtest::client silent(AF_INET, 5300);
  ASSERT_EQ(mdns_set_hostname("wa-host"), 0);
  ASSERT_EQ(mdns_set_addr(qtest::kAddr4), 0);
  ASSERT_GE(mdns_add_service("_http._tcp", "Web", 80, nullptr), 0);
  ASSERT_EQ(mdns_set_wide_area(qtest::kZone, "10.77.0.1:5300", qtest::kUpdateKey), 0);
  ASSERT_EQ(mdns_start(0), 0) << mdns_last_error();
  qtest::datagram update;
  // From here on an update is known to be outstanding, so the queries below really fall into the
  // wait.
  ASSERT_TRUE(silent.recv(&update, 3000ms)) << "the update went out";
  ASSERT_TRUE(qtest::wait_claimed());  // the link's names are answered once probed
  qtest::client asker;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(asker.send_to(qtest::make_query(0x4242, {{"wa-host.local", 1}}), qtest::kAddr4, 5353));
    qtest::datagram reply;
    // Waits longer than the 1000 ms allowed below, so a slow answer fails on its time and only a
    // missing one fails here.
    ASSERT_TRUE(asker.recv(&reply, 2000ms)) << "no answer while the server is silent";
    EXPECT_LT(qtest::ms_since(t0), 1000.0);
    EXPECT_EQ(qtest::decode(reply.bytes).answers.at(0).name, "wa-host.local");
  }
  // Comes after the queries on purpose: the time-out confirms that the update was never answered.
  EXPECT_TRUE(qtest::eventually([] { return has_error("timed out"); }, 8000ms)) << mdns_last_error();
  const auto t0 = std::chrono::steady_clock::now();
  mdns_stop();
  EXPECT_LT(qtest::ms_since(t0), 4000.0) << "the deletions at stop give up on a silent server";
  // This test has no fixture to clean up after it, and the library's settings and services belong
  // to the process, so they would carry over into the next test.
  mdns_set_wide_area(nullptr, nullptr, nullptr);
  mdns_clear_services();
}

#ifdef QUENLITH_TOOL
// A key file of the test's own, removed at the end.
struct key_file {
  // mkstemp writes the chosen name into tmpl, so path is copied after the call. The check on the
  // write is an EXPECT because an ASSERT returns from its function, which a constructor does not
  // allow.
  explicit key_file(const char* key) {
    char tmpl[] = "/tmp/qmdns-key-XXXXXX";
    const int fd = mkstemp(tmpl);
    path = tmpl;
    if (fd >= 0) {
      const std::string line = std::string(key) + "\n";
      EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      close(fd);
    }
  }
  ~key_file() { unlink(path.c_str()); }
  std::string path;
};

// The tool publishes from the test's namespace and browses from the server's:
// the zone's instances are shown beside the link's, by type and subtype, with
// the zone's name of two labels as their domain.
TEST_P(WideLink, TheToolPublishesAndBrowsesTheZone) {
  ASSERT_TRUE(server_->start()) << server_->why();
  const key_file key(qtest::kUpdateKey);
  // The process ID keeps the output files of test processes running side by side apart.
  const std::string out = "/tmp/qmdns-tool-" + std::to_string(getpid());
  const std::string publish = std::string(QUENLITH_TOOL) + " publish --hostname cli-host --addr " + qtest::kAddr4 +
                              " --service _http._tcp,_printer Cli 8088 --domain " + qtest::kZone + " --server " +
                              server_->address() + " --key-file " + key.path;
  // Stopped by its PID at the end, or when the test fails before.
  struct publisher {
    // The test for a PID above 0 matters: kill with 0 would signal the whole process group, the
    // test itself included.
    int pid = 0;
    ~publisher() {
      if (pid > 0) kill(pid, SIGTERM);
    }
  } pub;
  // The tool's output goes to a file, so the shell prints nothing but the PID. The leading "0"
  // turns empty output into 0, which the next line reports, where std::stoi would throw on an
  // empty string; "01234" still reads as 1234, in base ten.
  pub.pid = std::stoi("0" + qtest::sh_out(publish + " --browse-domain --duration 60 >" + out + ".pub 2>&1 & echo $!"));
  ASSERT_GT(pub.pid, 0);
  const std::string instance = std::string("Cli._http._tcp.") + qtest::kZone;
  ASSERT_TRUE(zone_has(instance, "SRV", {"0 0 8088 cli-host.example.test."}, 5s)) << qtest::sh_out("cat " + out + ".pub");
  EXPECT_EQ(server_->dig("b._dns-sd._udp.example.test", "PTR"), strings{"example.test."});
  // One browser at a time: two on one host would share the unicast answers.
  const auto browse = [&](const std::string& args) {
    EXPECT_EQ(peer_->run(std::string(QUENLITH_TOOL) + " browse --duration 2 --domain " + qtest::kZone + " --server " +
                         qtest::kPeerAddr4 + " " + args + " >" + out + ".browse 2>&1"),
              0)
        << args;
    return qtest::sh_out("cat " + out + ".browse");
  };
  // std::getline drops the line ends, so has() can compare whole lines; a row with one field more
  // or less does not match.
  const auto lines_of = [](const std::string& text) {
    strings lines;
    std::string line;
    for (std::istringstream in(text); std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const auto has = [](const strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };

  // Knot DNS keeps the names of its zone in lower case.
  const std::string cli = GetParam() == server_kind::knot ? "cli" : "Cli";
  const std::string heard = browse("--json");
  EXPECT_NE(heard.find("cli-host.example.test"), std::string::npos) << heard;
  // The link's instance, on the peer's link, in the family its PTR record
  // was first heard in (either: the order of the answers decides).
  const auto has_link_row = [&](const strings& lines) {
    for (const char* family : {"IPv4", "IPv6"})
      if (has(lines, "+;" + std::string(qtest::kPeerIface) + ";" + family + ";Cli;_http._tcp;local")) return true;
    return false;
  };

  // A zone's rows leave the interface and protocol fields empty; the link's
  // name the peer's link.
  const std::string zone_line = "=;;;" + cli + ";_http._tcp;example.test;cli-host.example.test;" + std::string(qtest::kAddr4) + ";8088;";
  // No type, the plain type, and the same type in other case with ".local." at its end: all three
  // have to list the same rows.
  for (const char* types : {"", "_http._tcp", "_HTTP._tcp.local."}) {
    SCOPED_TRACE(types);
    const strings parsable = lines_of(browse(std::string("-p ") + types));
    EXPECT_TRUE(has(parsable, "+;;;" + cli + ";_http._tcp;example.test")) << browse(std::string("-p ") + types);
    EXPECT_TRUE(has(parsable, zone_line));
    EXPECT_TRUE(has_link_row(parsable));
    // Guards against a type's name being split as if it were an instance, with "_http" as the name
    // and the next field starting at "_tcp.".
    for (const auto& line : parsable) EXPECT_EQ(line.find(";_tcp."), std::string::npos) << "a type as an instance: " << line;
  }
  // A subtype: the link's instance registered it, and the zone's, whose PTR the server is asked for.
  const strings subtype = lines_of(browse("-p _printer._sub._http._tcp"));
  EXPECT_TRUE(has_link_row(subtype)) << ::testing::PrintToString(subtype);
  EXPECT_TRUE(has(subtype, "+;;;" + cli + ";_http._tcp;example.test")) << ::testing::PrintToString(subtype);
  EXPECT_TRUE(has(subtype, zone_line)) << ::testing::PrintToString(subtype);

  const std::string table = browse("--text _http._tcp");
  EXPECT_EQ(table.find("no services heard yet"), std::string::npos) << table;
  bool zone_row = false;
  // The text table is for reading, so only fragments are compared, but all three must be on one
  // line to count as the zone's row. rfind(x, 0) == 0 asks whether the line begins with x.
  for (const auto& line : lines_of(table)) {
    EXPECT_NE(line.rfind("_http ", 0), 0u) << "a type as an instance: " << line;
    zone_row = zone_row || (line.rfind(cli + " ", 0) == 0 && line.find(" example.test ") != std::string::npos &&
                            line.find("cli-host.example.test") != std::string::npos);
  }
  EXPECT_TRUE(zone_row) << table;

  // With exceptions turned off, text that is not JSON gives a discarded value; the is_array check
  // then fails and prints the output instead of the parse throwing.
  const json services = json::parse(browse("--services _http._tcp"), nullptr, false);
  ASSERT_TRUE(services.is_array()) << browse("--services _http._tcp");
  strings domains;
  for (const auto& s : services) domains.push_back(s.value("instance", "") + " " + s.value("domain", ""));
  strings want = {"Cli local", cli + " example.test"};
  // The order in which the two instances are heard is not fixed, so both lists are sorted. The
  // comparison is exact: one row for the link and one for the zone, and a duplicate would fail.
  std::sort(domains.begin(), domains.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(domains, want);

  // std::exchange leaves 0 behind, so the destructor does not signal the PID a second time, when
  // it might belong to another process.
  kill(std::exchange(pub.pid, 0), SIGTERM);
  EXPECT_TRUE(zone_has(instance, "SRV", {}, 8s)) << "the tool's stop deletes the records";

  // What the tool says for a wrong secret, and on a host whose clock is 20 minutes off (faketime).
  const key_file wrong(qtest::kWrongSecret);
  // The order of the redirections matters: standard error goes to the pipe first and standard
  // output is dropped after that, so only the messages come back. run is put before the command,
  // as faketime needs.
  const auto refusal = [&](const std::string& run, const std::string& key_path) {
    return qtest::sh_out(run + std::string(QUENLITH_TOOL) + " publish --hostname cli-host --addr " + qtest::kAddr4 +
                         " --service _http._tcp Cli 8088 --domain " + qtest::kZone + " --server " +
                         server_->address() + " --key-file " + key_path + " --duration 1 2>&1 >/dev/null");
  };
  const std::string refused = refusal("", wrong.path);
  EXPECT_NE(refused.find("quenlith: wide-area registration: DNS server " + server_->address() + " refused the update"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("check the secret"), std::string::npos) << refused;
  // Without faketime this part is left out on a developer's machine, but under CI it runs
  // regardless, so a missing tool fails there instead of going unnoticed.
  if (access("/usr/bin/faketime", X_OK) == 0 || std::getenv("CI") != nullptr) {
    // Only the wall clock, which the signature uses, is moved by 1200 s; the monotonic clock stays
    // real.
    const std::string skewed = refusal("FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -m -f +1200s ", key.path);
    // Only the first digit is compared, because the difference measured may be a second off: 1199,
    // 1200 and 1201 all begin with 1.
    EXPECT_NE(skewed.find("BADTIME: our clock differs from the server's by 1"), std::string::npos) << skewed;  // 1200 s
    EXPECT_NE(skewed.find("(at most 300 s allowed)"), std::string::npos) << skewed;
    EXPECT_NE(skewed.find("check the clocks (NTP)"), std::string::npos) << skewed;
  }
  qtest::sh("rm -f " + out + ".pub " + out + ".browse");
}
#endif

// Each row spoils one part and leaves the others valid, and the message must name that part. 99999
// is above the highest port, 65535. No server is running, so the refusal has to come from reading
// the setting.
TEST(WideSetting, BadInputIsRefusedWithAClearMessage) {
  struct bad {
    const char* domain;
    const char* server;
    const char* key;
    const char* shown;
  } cases[] = {
      {"exa..mple", "10.77.0.2", nullptr, "domain"},
      {"example.test", "not-an-address", nullptr, "server"},
      {"example.test", "10.77.0.2:99999", nullptr, "server"},
      {"example.test", "10.77.0.2", "hmac-sha256:k:%%%notbase64", "secret"},
      {"example.test", "10.77.0.2", "hmac-md9:k:MDEy", "algorithm"},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(mdns_set_wide_area(c.domain, c.server, c.key), -1);
    EXPECT_TRUE(has_error(c.shown)) << mdns_last_error();
    EXPECT_TRUE(has_error("Invalid wide-area setting")) << mdns_last_error();
    // A refused setting must not be taken over in part: the domain stays empty even where only the
    // server or the key was wrong.
    EXPECT_EQ(json::parse(mdns_stats())["wide_domain"], "");
  }
  EXPECT_EQ(mdns_set_wide_area_key_file("example.test", "10.77.0.2", "/nonexistent/key"), -1);
  EXPECT_TRUE(has_error("/nonexistent/key")) << mdns_last_error();
}

// Every WideLink test runs once per server, with the server's name as the suffix; gtest accepts
// only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Servers, WideLink, ::testing::Values(server_kind::knot, server_kind::bind),
                         [](const auto& info) { return std::string(qtest::server_name(info.param)); });

}  // namespace
