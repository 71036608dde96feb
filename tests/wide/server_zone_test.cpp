// SPDX-License-Identifier: MIT
// Browsing a zone through the library's browser: zones written by hand into
// the server's zone file (so what is read does not depend on the library's
// own updates), read back through mdns_browse_start, mdns_query and the
// reports, on Knot DNS and BIND 9. avahi-daemon, browsing the same zone over
// unicast DNS, is the outside client where what the library published is
// read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "avahi.h"
#include "link_fixture.h"
#include "mdns.h"
#include "server.h"
#include "wide/wide_area.h"

using namespace qmdns;
using qtest::server_kind;
using strings = std::vector<std::string>;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

wide_scratch g_scratch;

// The resolved services report whole, however long.
json resolved_report() {
  static std::string buf(1 << 20, '\0');
  const int n = mdns_resolved_services_copy(buf.data(), static_cast<int>(buf.size()));
  if (n < 0 || n >= static_cast<int>(buf.size())) return json::array();
  return json::parse(buf.c_str(), nullptr, false);
}

// The report's rows of the zone, by their instance label folded to lower
// case (Knot DNS keeps names in lower case).
std::vector<json> zone_rows() {
  std::vector<json> out;
  for (const auto& r : resolved_report())
    if (r.value("domain", "") == qtest::kZone) out.push_back(r);
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const json* row_named(const std::vector<json>& rows, const std::string& instance) {
  for (const auto& r : rows)
    if (lower(r.value("instance", "")) == lower(instance)) return &r;
  return nullptr;
}

bool resolved(const json& r) { return r.value("port", 0) != 0 && !r.value("addresses", json::array()).empty(); }

// The browse results (cache rows) whose name is the given one, in any case.
std::vector<json> cache_rows(const std::string& name, int rrtype) {
  std::vector<json> out;
  for (const auto& r : json::parse(mdns_browse_results()))
    if (lower(r.value("name", "")) == lower(name) && r.value("rrtype", 0) == rrtype) out.push_back(r);
  return out;
}

class WideZone : public qtest::wide_link_test {
 protected:
  // The library browses the zone: no registration, no key.
  void browse_zone() {
    ASSERT_EQ(mdns_set_wide_area(qtest::kZone, server_->address().c_str(), nullptr), 0) << mdns_last_error();
    ASSERT_EQ(mdns_browse_start(), 0) << mdns_last_error();
  }
};

constexpr int kBigZone = 100;

// Instances of one type, each with a host of its own, as a zone file
// writes them. BIND 9 takes at most 100 records of one name and type.
std::string big_zone(const std::string& type, int from, int to) {
  std::string z = "_services._dns-sd._udp PTR " + type + "\n";
  char line[320];
  for (int i = from; i < to; ++i) {
    std::snprintf(line, sizeof line,
                  "%s PTR web%03d.%s\nweb%03d.%s SRV 0 0 %d h%03d\nweb%03d.%s TXT \"n=%d\"\nh%03d A 10.77.%d.%d\n",
                  type.c_str(), i, type.c_str(), i, type.c_str(), 8000 + i, i, i, type.c_str(), i, i, 1 + i / 200,
                  1 + i % 200);
    z += line;
  }
  return z;
}

}  // namespace

TEST_P(WideZone, EveryInstanceOfABigZoneIsRead) {
  server_->add_records(big_zone("_http._tcp", 0, kBigZone));
  ASSERT_TRUE(server_->start()) << server_->why();
  // The type's answer does not fit a datagram: the server sets TC and the
  // answer is read again over TCP, all of it.
  wide_config cfg{};
  const char* why = nullptr;
  wire_name type;
  ASSERT_TRUE(wide_config_set(&cfg, qtest::kZone, server_->address().c_str(), nullptr, &why)) << why;
  ASSERT_TRUE(wide_name_from_text("_http._tcp.example.test", &type));
  const wide_result r = wide_query(cfg, &g_scratch, type, kRrPtr);
  ASSERT_EQ(r.transport, exchange_status::answered);
  EXPECT_TRUE(r.used_tcp);
  std::vector<wire_name> targets(2 * kBigZone);
  wide_result b;
  EXPECT_EQ(wide_browse(cfg, &g_scratch, type, targets, &b), kBigZone);

  const auto t0 = std::chrono::steady_clock::now();
  browse_zone();
  std::size_t seen = 0, done = 0;
  const bool all = qtest::eventually(
      [&] {
        const auto rows = zone_rows();
        seen = rows.size();
        done = static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), resolved));
        return done == kBigZone;
      },
      30s);
  const double whole_ms = qtest::ms_since(t0);
  EXPECT_TRUE(all) << seen << " instances listed, " << done << " resolved; " << mdns_last_error();
  const auto rows = zone_rows();
  const json* last = row_named(rows, "web099");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ((*last)["port"], 8099);
  EXPECT_EQ((*last)["addresses"], json::array({"10.77.1.100"}));
  EXPECT_EQ((*last)["txt_strings"], json::array({"n=99"}));
  std::printf("measure %s: %zu of %d instances of one type listed and resolved from the zone, in %.0f ms\n",
              qtest::server_name(GetParam()), done, kBigZone, whole_ms);
  wide_config_wipe(&cfg);

  // A zone larger than one sweep can follow says so.
  mdns_browse_stop();
  server_->stop();
  const char* more[] = {"_ipp._tcp", "_ssh._tcp", "_ftp._tcp"};
  for (int i = 0; i < 3; ++i) server_->add_records(big_zone(more[i], (i + 1) * kBigZone, (i + 2) * kBigZone));
  ASSERT_TRUE(server_->start()) << server_->why();
  ASSERT_EQ(mdns_browse_start(), 0);
  EXPECT_TRUE(qtest::eventually(
      [] { return std::string(mdns_last_error()).find("more names than one sweep asks") != std::string::npos; }, 30s))
      << mdns_last_error();
  EXPECT_NE(std::string(mdns_last_error()).find("wide-area browsing: example.test"), std::string::npos);
}

// An SRV record may name a host of another zone (RFC 2782): its address is
// asked too, and taken from the answer to that question alone.
TEST_P(WideZone, TheAddressOfATargetInAnotherZoneIsLookedUp) {
  server_->add_records(
      "_services._dns-sd._udp PTR _http._tcp\n"
      "_http._tcp PTR far._http._tcp\n_http._tcp PTR near._http._tcp\n_http._tcp PTR lost._http._tcp\n"
      "far._http._tcp SRV 0 0 8081 far.other.test.\nfar._http._tcp TXT \"z=other\"\n"
      "near._http._tcp SRV 0 0 8082 near\nnear._http._tcp TXT \"z=here\"\nnear A 10.77.2.1\n"
      "lost._http._tcp SRV 0 0 8083 lost.nowhere.test.\nlost._http._tcp TXT \"z=nowhere\"\n");
  // The other zone also holds a record for a name of ours: it is not taken as ours.
  server_->add_zone("other.test", "far A 10.77.3.9\nfar AAAA fd00:77::99\n");
  ASSERT_TRUE(server_->start()) << server_->why();
  browse_zone();
  ASSERT_TRUE(qtest::eventually(
      [&] {
        const auto rows = zone_rows();
        const json *far = row_named(rows, "far"), *near = row_named(rows, "near");
        return far != nullptr && near != nullptr && resolved(*far) && resolved(*near) &&
               (*far)["addresses"].size() == 2;
      },
      10s))
      << resolved_report().dump(1) << "\n" << mdns_last_error();
  const auto rows = zone_rows();
  EXPECT_EQ((*row_named(rows, "far"))["addresses"], json::array({"10.77.3.9", "fd00:77::99"}));
  EXPECT_EQ((*row_named(rows, "far"))["host"], "far.other.test");
  EXPECT_EQ((*row_named(rows, "near"))["addresses"], json::array({"10.77.2.1"}));
  // A target no server answers for stays unresolved, and nothing else is hurt.
  const json* lost = row_named(rows, "lost");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ((*lost)["port"], 8083);
  EXPECT_TRUE((*lost)["addresses"].empty());
  EXPECT_TRUE(cache_rows("lost.nowhere.test", 1).empty());
  EXPECT_TRUE(cache_rows("ns.other.test", 1).empty()) << "only the records asked for come from another zone";
}

// A question the application asks for a name under the zone (a subtype, a
// type the zone does not list) is asked of the server; its answers land in
// the cache and the events as the sweep's do.
TEST_P(WideZone, QuestionsForNamesOfTheZoneAreAskedOfItsServer) {
  server_->add_records(
      "_services._dns-sd._udp PTR _ipp._tcp\n"
      "_ipp._tcp PTR office._ipp._tcp\n_ipp._tcp PTR hall._ipp._tcp\n"
      "_printer._sub._ipp._tcp PTR office._ipp._tcp\n"
      "office._ipp._tcp SRV 0 0 631 office\noffice._ipp._tcp TXT \"rp=print\"\noffice A 10.77.2.7\n"
      "hall._ipp._tcp SRV 0 0 631 office\nhall._ipp._tcp TXT \"rp=hall\"\n"
      "_hidden._tcp PTR secret._hidden._tcp\nsecret._hidden._tcp SRV 0 0 7 office\n"
      "secret._hidden._tcp TXT \"k=v\"\n");
  ASSERT_TRUE(server_->start()) << server_->why();
  browse_zone();
  mdns_events();  // what the start told
  ASSERT_EQ(mdns_query("_printer._sub._ipp._tcp.example.test", 12), 0) << mdns_last_error();
  ASSERT_EQ(mdns_query("_hidden._tcp.example.test", 12), 0) << mdns_last_error();
  std::string events;
  ASSERT_TRUE(qtest::eventually(
      [&] {
        events += mdns_events();
        return cache_rows("_printer._sub._ipp._tcp.example.test", 12).size() == 1 &&
               cache_rows("_hidden._tcp.example.test", 12).size() == 1;
      },
      10s))
      << mdns_browse_results() << "\n" << mdns_last_error();
  const json sub = cache_rows("_printer._sub._ipp._tcp.example.test", 12).at(0);
  EXPECT_EQ(lower(sub["target"]), "office._ipp._tcp.example.test");
  EXPECT_EQ(sub["from"], qtest::kPeerAddr4);
  EXPECT_NE(events.find("_printer._sub._ipp._tcp.example.test"), std::string::npos) << events;
  EXPECT_NE(events.find("browse_added"), std::string::npos) << events;
  // What they named is resolved as the sweep resolves what it finds.
  EXPECT_TRUE(qtest::eventually(
      [] {
        const auto rows = zone_rows();
        const json* secret = row_named(rows, "secret");
        return secret != nullptr && resolved(*secret) && (*secret)["txt_strings"] == json::array({"k=v"});
      },
      10s))
      << resolved_report().dump(1);
  // The subtype is only the instances that registered it.
  EXPECT_EQ(cache_rows("_printer._sub._ipp._tcp.example.test", 12).size(), 1u);
}

// A TXT string may hold ";" (RFC 6763 section 6): it reads back as the one
// string it was, through the zone, the library's cache and an outside client.
TEST_P(WideZone, TxtStringsHoldingSemicolonsReadBackAsSent) {
  ASSERT_TRUE(server_->start()) << server_->why();
  ASSERT_GE(mdns_add_service("_http._tcp", "Semi", 8090, R"({"a":"x;y","b":"z;","c":";"})"), 0);
  ASSERT_EQ(mdns_set_wide_area(qtest::kZone, server_->address().c_str(), qtest::kUpdateKey), 0);
  ASSERT_EQ(mdns_start(0), 0) << mdns_last_error();
  const std::string instance = std::string("Semi._http._tcp.") + qtest::kZone;
  ASSERT_TRUE(zone_has(instance, "TXT", {"\"a=x;y\" \"b=z;\" \"c=;\""}, 10s)) << mdns_last_error();
  ASSERT_EQ(mdns_browse_start(), 0);
  ASSERT_TRUE(qtest::eventually(
      [] {
        const json* r = nullptr;
        const auto rows = zone_rows();
        r = row_named(rows, "Semi");
        return r != nullptr && r->value("txt_strings", json::array()).size() == 3;
      },
      10s))
      << resolved_report().dump(1);
  const auto rows = zone_rows();
  const json& semi = *row_named(rows, "Semi");
  EXPECT_EQ(semi["txt_strings"], json::array({"a=x;y", "b=z;", "c=;"}));
  EXPECT_EQ(semi["txt"], json({{"a", "x;y"}, {"b", "z;"}, {"c", ";"}}));
  const auto txt = cache_rows(instance, 16);
  ASSERT_EQ(txt.size(), 1u);
  if (!qtest::avahi_available()) GTEST_SKIP() << "avahi-daemon is not installed";
  qtest::avahi_client avahi(*peer_);
  ASSERT_TRUE(avahi.start()) << avahi.why();
  const std::string cased = GetParam() == server_kind::knot ? "semi" : "Semi";
  const strings seen = avahi.resolved("_http._tcp");
  ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
  // avahi lists the strings in its own order, each quoted whole.
  for (const char* s : {"\"a=x;y\"", "\"b=z;\"", "\"c=;\""}) EXPECT_NE(seen[0].find(s), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].rfind("=;" + cased + ";_http._tcp;example.test;wa-host.example.test;10.77.0.1;8090;", 0), 0u)
      << seen[0];
}

INSTANTIATE_TEST_SUITE_P(Servers, WideZone, ::testing::Values(server_kind::knot, server_kind::bind),
                         [](const auto& info) { return std::string(qtest::server_name(info.param)); });
