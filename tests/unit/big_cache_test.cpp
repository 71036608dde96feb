// SPDX-License-Identifier: MIT
// The browse cache at the sizes of a big link: capacities the application
// chooses, indexes that stay exact through every change, a full cache that
// keeps the services that answer whatever floods it, and instances that
// leave once their owner stops answering.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/context.h"
#include "api/dispatch.h"
#include "browser/browser.h"
#include "context.h"
#include "events/events.h"
#include "mdns.h"
#include "sender.h"
#include "wire.h"

using namespace qmdns;
using nlohmann::json;
using qtest::a_rec;
using qtest::ptr_rec;
using qtest::raw_record;

namespace {

constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, SRV = 33;

class BigCache : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_frame();
    ASSERT_EQ(g_ctx.sockets.sock4.load(), -1);
    qtest::start_fed_browsing();
  }
  void TearDown() override {
    g_mono_offset_ms.store(0);
    qtest::stop_fed_browsing();
  }

  static void feed(const std::vector<raw_record>& records, const char* from = "10.77.0.2") {
    const auto msg = qtest::make_response(0, records);
    const sender_info sender = qtest::sender(from);
    process_incoming(qmdns::g_ctx, msg.data(), msg.size(), &sender);
  }
  static raw_record srv(const std::string& name, std::uint16_t port, const std::string& target, std::uint32_t ttl) {
    return raw_record{name, SRV, 0x8001, ttl, qtest::rdata_srv(port, target)};
  }
  static raw_record txt(const std::string& name, std::uint32_t ttl = 4500) {
    return raw_record{name, TXT, 0x8001, ttl, qtest::rdata_txt({"k=v"})};
  }
  static json report() {
    const std::string text = mdns_resolved_services();
    json doc = json::parse(text, nullptr, false);
    EXPECT_TRUE(doc.is_array()) << text.substr(0, 300);
    return doc.is_array() ? doc : json::array();
  }
  static json events() {
    const std::string text = mdns_events();
    json doc = json::parse(text, nullptr, false);
    return doc.is_array() ? doc : json::array();
  }
  // The browser asked the link for the set, as its querier does.
  static void asked(const char* name, std::uint16_t type) {
    lock_hold hold;
    browse_asked_locked(qmdns::g_ctx.browser.cache, name, type, mono_ms());
  }
  // Capacities are set while nothing runs; the fixture browses.
  static std::int32_t set_capacity(std::int32_t records, std::int32_t services, std::int32_t events,
                                   std::int32_t names) {
    g_ctx.browser.browsing.store(0);
    const std::int32_t rc = mdns_set_capacity(records, services, events, names);
    g_ctx.browser.browsing.store(1);
    return rc;
  }
};

TEST_F(BigCache, CapacitiesAreCheckedAndTakeEffect) {
  struct row {
    std::int32_t records, services, events, names;
    const char* message;
  };
  const row refused[] = {
      {15, 0, 0, 0, "Capacity of records must be 0 (the default) or between 16 and 65536, not 15"},
      {65537, 0, 0, 0, "Capacity of records must be 0 (the default) or between 16 and 65536, not 65537"},
      {-1, 0, 0, 0, "Capacity of records must be 0 (the default) or between 16 and 65536, not -1"},
      {100, 101, 0, 0, "Capacity of services must be 0 (the default) or between 1 and 100, not 101"},
      {0, 0, 8, 0, "Capacity of events must be 0 (the default) or between 16 and 65536, not 8"},
      {0, 0, 0, 262145, "Capacity of names must be 0 (the default) or between 16 and 262144, not 262145"},
  };
  for (const row& r : refused) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(set_capacity(r.records, r.services, r.events, r.names), -1);
    EXPECT_STREQ(mdns_last_error(), r.message);
  }
  EXPECT_EQ(mdns_set_capacity(64, 0, 0, 0), -7) << "refused while browsing";
  EXPECT_STREQ(mdns_last_error(), "Capacities are set before mdns_start and mdns_browse_start: stop both first");
  EXPECT_EQ(json::parse(mdns_stats())["browse_capacity"], kMaxBrowse) << "nothing refused changed anything";

  // A small cache: full at 64 rows from four hosts, each new record takes one's place.
  ASSERT_EQ(set_capacity(64, 0, 0, 0), 0) << mdns_last_error();
  EXPECT_EQ(json::parse(mdns_stats())["browse_capacity"], 64);
  for (int i = 0; i < 100; ++i)
    feed({a_rec("h" + std::to_string(i) + ".local", "10.0.0.1")}, ("10.77.0." + std::to_string(2 + i % 4)).c_str());
  EXPECT_EQ(json::parse(mdns_browse_results()).size(), 64u);
  EXPECT_EQ(g_ctx.browser.cache.count, 64);
  ASSERT_EQ(set_capacity(0, 0, 0, 0), 0);
  EXPECT_EQ(json::parse(mdns_stats())["browse_capacity"], kMaxBrowse);
  EXPECT_EQ(g_ctx.browser.cache.count, 0) << "new storage starts empty";
}

// Random additions, refreshes, changes, flushes, goodbyes and expiries at the
// full default size: every entry is found through its set and its record,
// and each set holds exactly the entries of its name and type.
TEST_F(BigCache, IndexesStayExactThroughEveryChange) {
  std::mt19937 rng(25);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::uint16_t types[] = {A, PTR, TXT, SRV};
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3000; ++i) {
      const std::string name = "n" + std::to_string(pick(900)) + (pick(2) ? ".LOCAL" : ".local");
      const std::uint16_t type = types[pick(4)];
      const std::string from = "10.77." + std::to_string(pick(3)) + "." + std::to_string(pick(40));
      const std::uint32_t ttl = pick(20) == 0 ? 0 : 1 + static_cast<std::uint32_t>(pick(30));
      const std::string data = "d" + std::to_string(pick(5));
      lock_hold hold;
      const std::string ip = "10.0.0." + std::to_string(pick(5));
      browser_take_locked(qmdns::g_ctx.browser, name.c_str(), type, type == A ? ip.c_str() : nullptr, pick(3),
                          type == PTR || type == SRV ? (data + ".local").c_str() : nullptr, txt_bytes(),
                          from.c_str(), ttl, pick(3) == 0);
    }
    g_mono_offset_ms.fetch_add(static_cast<std::int64_t>(pick(15000)));
    (void)mdns_browse_results();  // prunes: goodbyes and expiries take effect
    lock_hold hold;
    const browse_cache& c = g_ctx.browser.cache;
    ASSERT_GT(c.count, 0);
    std::map<std::pair<std::string, int>, int> members;
    for (int i = 0; i < c.count; ++i) {
      std::string lower = c.entries[i].name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      ++members[{lower, c.entries[i].rrtype}];
    }
    for (const auto& [key, n] : members) {
      std::set<int> seen;
      browse_each_in_set(c, key.first.c_str(), static_cast<std::uint16_t>(key.second), [&](int i) {
        seen.insert(i);
        return true;
      });
      ASSERT_EQ(static_cast<int>(seen.size()), n) << key.first << " " << key.second << " in round " << round;
    }
    int in_instances = 0;
    for (int i = 0; i < c.count; ++i)
      in_instances += c.entries[i].rrtype == PTR && std::strncmp(c.entries[i].name, kEnumName, 23) != 0 ? 1 : 0;
    EXPECT_EQ(c.instances, in_instances);
  }
}

// A full cache and a flood of junk from a hundred forged sources: the
// service the browser asked about, which answers, stays resolved in every
// sample, and none of its records is ever reported removed.
TEST_F(BigCache, AFloodFromAHundredSourcesLeavesTheAnsweringServiceResolved) {
  asked("_http._tcp.local", PTR);
  feed({ptr_rec("_http._tcp.local", "web._http._tcp.local"), srv("web._http._tcp.local", 8080, "peer.local", 120),
        txt("web._http._tcp.local"), a_rec("peer.local", "10.77.0.2")});
  (void)events();
  int samples = 0;
  for (int i = 0; i < 3 * kMaxBrowse; ++i) {
    const std::string junk = "junk" + std::to_string(i) + ".local";
    const std::string source = "10.66." + std::to_string(i % 100 / 50) + "." + std::to_string(1 + i % 50);
    feed({a_rec(junk, "10.66.6.6", 4500), txt(junk, 4500)}, source.c_str());
    if (i % 500 != 0) continue;
    ++samples;
    const json rows = report();
    bool resolved = false;
    for (const json& r : rows)
      resolved = resolved || (r["name"] == "web._http._tcp.local" && r["port"] == 8080 && r["host"] == "peer.local" &&
                              r["addresses"] == json::array({"10.77.0.2"}));
    ASSERT_TRUE(resolved) << "after " << i << " junk datagrams";
    for (const json& e : events())
      if (e["kind"] == "browse_removed") {
        const std::string name = e["row"]["name"];
        ASSERT_TRUE(name.rfind("junk", 0) == 0) << e.dump();
      }
  }
  EXPECT_GT(samples, 20);
  EXPECT_EQ(g_ctx.browser.cache.count, kMaxBrowse);
}

// An instance whose SRV expires unanswered, or whose host's last address
// does, is reported removed: its PTR and TXT, whose lifetimes are 75
// minutes, leave with it. It comes back when it answers again; an SRV's
// goodbye alone leaves the instance unresolved, not gone.
TEST_F(BigCache, DeadInstancesLeaveAndComeBackWhenTheyAnswer) {
  struct row {
    const char* what;
    std::uint32_t srv_ttl, a_ttl;
    std::int64_t dead_after_ms;
  };
  const row rows[] = {
      {"its SRV expired", 10, 120, 10001},
      {"the last address of its host expired", 120, 5, 5001},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    mdns_browse_clear();
    g_mono_offset_ms.store(0);
    const std::vector<raw_record> service = {
        ptr_rec("_ipp._tcp.local", "printer._ipp._tcp.local"), srv("printer._ipp._tcp.local", 631, "p.local", r.srv_ttl),
        txt("printer._ipp._tcp.local"), a_rec("p.local", "10.77.0.9", r.a_ttl),
        // Another instance on another host stays.
        ptr_rec("_ipp._tcp.local", "other._ipp._tcp.local"), srv("other._ipp._tcp.local", 631, "o.local", 120),
        txt("other._ipp._tcp.local"), a_rec("o.local", "10.77.0.8")};
    feed(service);
    ASSERT_EQ(report().size(), 2u);
    (void)events();
    g_mono_offset_ms.store(r.dead_after_ms - 500);
    EXPECT_EQ(report().size(), 2u) << "alive until the record expires";
    g_mono_offset_ms.store(r.dead_after_ms);
    const json rows_left = report();
    ASSERT_EQ(rows_left.size(), 1u);
    EXPECT_EQ(rows_left[0]["name"], "other._ipp._tcp.local");
    std::set<std::pair<std::string, int>> removed;
    for (const json& e : events())
      if (e["kind"] == "browse_removed") removed.insert({e["row"]["name"], e["row"]["rrtype"].get<int>()});
    EXPECT_EQ(removed.count({"_ipp._tcp.local", PTR}), 1u);
    EXPECT_EQ(removed.count({"printer._ipp._tcp.local", TXT}), 1u);
    EXPECT_EQ(removed.count({"printer._ipp._tcp.local", SRV}), 1u);
    feed({service.begin(), service.begin() + 4});
    EXPECT_EQ(report().size(), 2u) << "back when it answers";
  }
}

// A buffer of the application's that is too small gets the length of the
// whole report, and a message saying so.
TEST_F(BigCache, ACopyCutByTheCallersBufferSaysSo) {
  for (int i = 0; i < 40; ++i)
    feed({ptr_rec("_ipp._tcp.local", "p" + std::to_string(i) + "._ipp._tcp.local"),
          srv("p" + std::to_string(i) + "._ipp._tcp.local", 631, "p.local", 120)});
  const std::int32_t whole = mdns_resolved_services_copy(nullptr, 0);
  ASSERT_GT(whole, 2000);
  std::vector<char> small(1000);
  EXPECT_EQ(mdns_resolved_services_copy(small.data(), 1000), whole);
  EXPECT_EQ(std::string(mdns_last_error()), "The report is " + std::to_string(whole) +
                                                " bytes: a buffer of 1000 holds 999 of them; call again with " +
                                                std::to_string(whole + 1));
  std::vector<char> enough(static_cast<std::size_t>(whole) + 1);
  EXPECT_EQ(mdns_resolved_services_copy(enough.data(), whole + 1), whole);
  EXPECT_EQ(json::parse(enough.data()).size(), 40u);
  EXPECT_EQ(json::parse(mdns_resolved_services()).size(), 40u);
}

}  // namespace
