// SPDX-License-Identifier: MIT
// What the library publishes in a zone over its life, through mdns_start,
// mdns_add_service, mdns_remove_service and mdns_stop, on Knot DNS and BIND
// 9: subtypes, the browsing-domain record, a withdrawal racing a
// registration the server has not answered yet, lease renewal, the back-off
// of retries, and the key as nsupdate takes it. The zone is read whole by a
// zone transfer with dnspython (server.h), and by avahi-daemon as an outside
// client where it matters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "api/lifecycle.h"
#include "avahi.h"
#include "fixtures.h"
#include "link_fixture.h"
#include "mdns.h"
#include "server.h"
#include "wide/wide_area.h"

using namespace qmdns;
using qtest::server_kind;
using strings = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

wide_scratch g_scratch;

strings folded(strings lines) {
  for (auto& l : lines)
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lines;
}

std::uint64_t updates_sent() { return g_ctx.wide.publishing.sent.load(); }

// Changes the wide-area setting the way the library's own setters do: with
// the loop halted.
void tune(const std::function<void(wide_config&)>& change) {
  pthread_mutex_lock(&g_ctx.lifecycle);
  loop_halt(g_ctx.loop);
  change(g_ctx.wide.cfg);
  context_resume_loop(g_ctx);
  pthread_mutex_unlock(&g_ctx.lifecycle);
}

void nothing(void*, std::uint64_t) {}

// Moves the library's clock forward and wakes its loop to look at the time
// (a job due at 0 is before whatever the loop waits for).
void move_clock(std::int64_t ms) {
  g_mono_offset_ms.fetch_add(ms);
  loop_schedule_by(g_ctx.loop, job_kind::test, 27, nothing, nullptr, 0);
}

// How long until the next registration attempt, by the library's clock; -1 for none.
std::int64_t next_attempt_ms() {
  std::uint64_t due = 0;
  if (!loop_job_due(g_ctx.loop, job_kind::wide_publish, 0, &due)) return -1;
  return static_cast<std::int64_t>(due) - static_cast<std::int64_t>(mono_ms());
}

class WideLife : public qtest::wide_link_test {
 protected:
  void publish(const char* key = qtest::kUpdateKey) {
    ASSERT_EQ(mdns_set_wide_area(qtest::kZone, server_->address().c_str(), key), 0) << mdns_last_error();
  }
  bool registered(const std::string& instance, std::chrono::milliseconds within = 10s) {
    return qtest::eventually([&] { return !server_->dig(instance, "SRV").empty(); }, within);
  }
  // Nothing of ours is left in the zone, read whole.
  bool zone_back_to_start(std::chrono::milliseconds within = 10s) {
    return qtest::eventually([&] { return server_->added().empty(); }, within);
  }
};

}  // namespace

// Subtypes live in the zone as on the link (RFC 6763 section 7.1): a PTR
// each under _sub of the type, changed with the service and withdrawn with it.
TEST_P(WideLife, SubtypesAreRegisteredChangedAndWithdrawn) {
  ASSERT_TRUE(server_->start()) << server_->why();
  ASSERT_GE(mdns_add_service("_ipp._tcp,_printer,_color", "Printer", 631, R"({"rp":"print"})"), 0);
  publish();
  ASSERT_EQ(mdns_start(0), 0) << mdns_last_error();
  const std::string instance = std::string("Printer._ipp._tcp.") + qtest::kZone;
  ASSERT_TRUE(registered(instance)) << mdns_last_error();
  const strings named = {"printer._ipp._tcp.example.test."};
  EXPECT_TRUE(qtest::eventually(
      [&] { return folded(server_->dig("_color._sub._ipp._tcp.example.test", "PTR")) == named; }, 5s));
  EXPECT_EQ(folded(server_->dig("_printer._sub._ipp._tcp.example.test", "PTR")), named);
  EXPECT_EQ(folded(server_->dig("_ipp._tcp.example.test", "PTR")), named);

  if (qtest::avahi_available()) {
    qtest::avahi_client avahi(*peer_);
    ASSERT_TRUE(avahi.start()) << avahi.why();
    const std::string cased = GetParam() == server_kind::knot ? "printer" : "Printer";
    EXPECT_EQ(avahi.resolved("_printer._sub._ipp._tcp"),
              strings{"=;" + cased + ";_ipp._tcp;example.test;wa-host.example.test;10.77.0.1;631;\"rp=print\""});
  }

  // One subtype fewer: its PTR goes, the other stays.
  ASSERT_GE(mdns_add_service("_ipp._tcp,_printer", "Printer", 631, R"({"rp":"print"})"), 0);
  EXPECT_TRUE(zone_has("_color._sub._ipp._tcp.example.test", "PTR", {}, 5s)) << mdns_last_error();
  EXPECT_EQ(folded(server_->dig("_printer._sub._ipp._tcp.example.test", "PTR")), named);
  ASSERT_EQ(mdns_stop(), 0);
  EXPECT_TRUE(zone_back_to_start(5s)) << ::testing::PrintToString(server_->added());
}

// A registration the server has taken but not answered (its process
// stopped) is never applied after the withdrawal that follows it: the
// withdrawal goes after it, from the same socket, whole, and the zone is
// back to what it was once the server runs again.
TEST_P(WideLife, AWithdrawalIsNeverOvertakenByARegistrationInFlight) {
  ASSERT_TRUE(server_->start()) << server_->why();
  struct way {
    const char* name;
    std::function<void()> withdraw;
    bool everything;  // all we published goes, not just the service being registered
  } ways[] = {
      {"mdns_stop", [] { mdns_stop(); }, true},
      {"the domain turned off", [] { mdns_set_wide_area(nullptr, nullptr, nullptr); }, true},
      {"mdns_remove_service", [] { mdns_remove_service("_ipp._tcp", "Printer"); }, false},
  };
  const std::string web = std::string("Web._http._tcp.") + qtest::kZone;
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    ASSERT_GE(mdns_add_service("_http._tcp", "Web", 80, nullptr), 0);
    publish();
    tune([](wide_config& cfg) { cfg.timeout_ms = 1500; });
    ASSERT_EQ(mdns_start(0), 0) << mdns_last_error();
    ASSERT_TRUE(registered(web)) << mdns_last_error();
    const strings before = server_->added();

    server_->pause();
    const std::uint64_t sent = updates_sent();
    ASSERT_GE(mdns_add_service("_ipp._tcp", "Printer", 631, R"({"rp":"print"})"), 0);
    ASSERT_TRUE(qtest::eventually([&] { return updates_sent() > sent; }, 5s)) << "the registration went out";
    std::this_thread::sleep_for(1200ms);  // and was sent again, unanswered
    const auto t0 = std::chrono::steady_clock::now();
    w.withdraw();
    const double took = qtest::ms_since(t0);
    if (!w.everything) {
      EXPECT_TRUE(qtest::eventually([&] { return updates_sent() >= sent + 2; }, 10s)) << "the withdrawal went out";
    }
    EXPECT_LT(took, 6000.0) << "a withdrawal gives up on a silent server in bounded time";
    server_->resume();
    const strings expect = w.everything ? strings{} : before;
    EXPECT_TRUE(qtest::eventually([&] { return server_->added() == expect; }, 10s))
        << ::testing::PrintToString(server_->added());
    // What the server still held in its sockets has been read by now; nothing lands late.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(server_->added(), expect);

    mdns_stop();
    mdns_set_wide_area(nullptr, nullptr, nullptr);
    mdns_clear_services();
    ASSERT_TRUE(zone_back_to_start()) << ::testing::PrintToString(server_->added());
  }
}

// b._dns-sd._udp.DOMAIN PTR DOMAIN (RFC 6763 section 11) is one record for
// every host that asks for it: it goes at a clean stop when this host put it
// there and no other host still lists services in the domain.
TEST_P(WideLife, TheBrowsingDomainRecordGoesWithTheHostThatAddedIt) {
  struct row {
    const char* name;
    bool in_zone_before;     // the zone's own record
    bool other_host;         // another host lists a service in the domain
    bool turned_off_before;  // switched off while running, before the stop
    bool stays;
  } rows[] = {
      {"added by this host", false, false, false, false},
      {"added, then switched off while running", false, false, true, false},
      {"in the zone before", true, false, false, true},
      {"another host still lists services", false, true, false, true},
  };
  const std::string browse = std::string("b._dns-sd._udp.") + qtest::kZone;
  const strings listed = {std::string(qtest::kZone) + "."};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    server_ = std::make_unique<qtest::dns_server>(GetParam(), *peer_);
    if (r.in_zone_before) server_->add_records("b._dns-sd._udp PTR @\n");
    ASSERT_TRUE(server_->start()) << server_->why();
    wide_config other{};
    const wide_host beta = qtest::wide_host_of("beta");
    if (r.other_host) {
      const char* why = nullptr;
      ASSERT_TRUE(wide_config_set(&other, qtest::kZone, server_->address().c_str(), qtest::kUpdateKey, &why));
      ASSERT_TRUE(wide_ok(wide_claim_host(other, &g_scratch, beta)));
      ASSERT_TRUE(wide_ok(
          wide_claim_service(other, &g_scratch, beta, qtest::wide_service_of("_ssh._tcp", "Beta shell", 22))));
    }
    ASSERT_EQ(mdns_set_wide_area_browse_domain(1), 0);
    ASSERT_GE(mdns_add_service("_http._tcp", "Web", 80, nullptr), 0);
    publish();
    ASSERT_EQ(mdns_start(0), 0) << mdns_last_error();
    ASSERT_TRUE(registered(std::string("Web._http._tcp.") + qtest::kZone)) << mdns_last_error();
    EXPECT_TRUE(zone_has(browse, "PTR", listed, 5s)) << mdns_last_error();
    if (r.turned_off_before) {
      ASSERT_EQ(mdns_set_wide_area_browse_domain(0), 0);
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(mdns_stop(), 0);
    EXPECT_EQ(server_->dig(browse, "PTR"), r.stays ? listed : strings{}) << mdns_last_error();
    EXPECT_TRUE(server_->dig("wa-host.example.test", "A").empty());
    mdns_set_wide_area(nullptr, nullptr, nullptr);
    mdns_set_wide_area_browse_domain(0);
    mdns_clear_services();
    wide_config_wipe(&other);
  }
}

// RFC 9664 section 4.3: the records are renewed at 80 % of the lease the
// server grants, or of the one asked for when it grants none (as these two
// servers, which keep no leases), and the renewal passes its own
// prerequisite.
TEST_P(WideLife, RecordsAreRenewedAt80PercentOfAShortLease) {
  constexpr std::uint32_t kLease = 6;
  ASSERT_TRUE(server_->start()) << server_->why();
  ASSERT_GE(mdns_add_service("_http._tcp", "Web", 80, nullptr), 0);
  publish();
  tune([](wide_config& cfg) { cfg.zone.lease = kLease; });
  const std::uint64_t base = updates_sent();
  ASSERT_EQ(mdns_start(0), 0) << mdns_last_error();
  const std::string web = std::string("Web._http._tcp.") + qtest::kZone;
  std::uint64_t due = 0;
  ASSERT_TRUE(qtest::eventually([&] { return loop_job_due(g_ctx.loop, job_kind::wide_refresh, 0, &due); }, 10s))
      << mdns_last_error();
  const auto registered_at = std::chrono::steady_clock::now();
  const std::uint64_t after_registration = updates_sent();
  const std::string quiet = mdns_last_error();
  ASSERT_EQ(after_registration - base, 2u) << "the host and the service";
  const double planned = static_cast<double>(due) - static_cast<double>(mono_ms());
  EXPECT_LE(planned, 0.8 * kLease * 1000 + 1);
  EXPECT_GT(planned, 0.8 * kLease * 1000 - 1000);

  std::vector<double> renewals;
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(qtest::eventually([&] { return updates_sent() >= after_registration + 2u * round; }, 15s))
        << mdns_last_error();
    renewals.push_back(qtest::ms_since(registered_at));
  }
  std::printf("measure %s: lease %u s, renewals at %.0f and %.0f ms\n", qtest::server_name(GetParam()), kLease,
              renewals[0], renewals[1]);
  EXPECT_GE(renewals[0], 0.7 * kLease * 1000);
  EXPECT_LT(renewals[0], kLease * 1000.0) << "before the lease ends";
  EXPECT_GE(renewals[1] - renewals[0], 0.7 * kLease * 1000);
  EXPECT_EQ(server_->dig(web, "SRV"), strings{"0 0 80 wa-host.example.test."}) << mdns_last_error();
  EXPECT_EQ(mdns_last_error(), quiet) << "no renewal failed";
}

// A server that cannot be reached is asked again after 1 s, then twice as
// long each time up to 15 minutes; the library's clock is moved instead of
// waited for.
TEST_P(WideLife, RetriesBackOffDoublingToFifteenMinutes) {
  ASSERT_GE(mdns_add_service("_http._tcp", "Web", 80, nullptr), 0);
  publish();
  std::uint64_t attempts = updates_sent();
  ASSERT_EQ(mdns_start(0), 0) << mdns_last_error();
  const std::int64_t waits[] = {1000,   2000,   4000,   8000,   16000,  32000,  64000,
                                128000, 256000, 512000, 900000, 900000, 900000};
  std::vector<std::int64_t> seen;
  for (const std::int64_t expect : waits) {
    ASSERT_TRUE(qtest::eventually([&] { return updates_sent() > attempts && next_attempt_ms() >= 0; }, 5s))
        << "attempt " << seen.size() + 1 << ": " << mdns_last_error();
    attempts = updates_sent();
    const std::int64_t wait = next_attempt_ms();
    seen.push_back(wait);
    EXPECT_LE(wait, expect);
    EXPECT_GT(wait, expect - 1000) << "attempt " << seen.size();
    move_clock(wait);
  }
  EXPECT_NE(std::string(mdns_last_error()).find("DNS server"), std::string::npos) << mdns_last_error();
  EXPECT_EQ(mdns_status(), 1) << "the link kept working";
  ASSERT_TRUE(server_->start()) << server_->why();
  move_clock(next_attempt_ms());
  EXPECT_TRUE(registered(std::string("Web._http._tcp.") + qtest::kZone)) << mdns_last_error();
}

// The key line is the one nsupdate -y and knsupdate -y take,
// "[algorithm:]name:secret": the same line signs their update and the
// library's. Without an algorithm the key is HMAC-SHA256, as knsupdate takes
// it (nsupdate takes HMAC-MD5 then). Knot DNS keeps the names of its zone in
// lower case, BIND 9 as they were sent.
TEST_P(WideLife, TheKeyIsTakenAsNsupdateTakesIt) {
  ASSERT_TRUE(server_->start()) << server_->why();
  const std::string secret = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  struct form {
    std::string key;
    const char* tool;
  } forms[] = {
      {"hmac-sha256:upd.key:" + secret, "nsupdate"},
      {"hmac-sha256:upd.key:" + secret, "knsupdate"},
      {"upd.key:" + secret, "knsupdate"},
  };
  ASSERT_GE(mdns_add_service("_http._tcp", "Cased Name", 80, nullptr), 0);
  int n = 0;
  for (const form& f : forms) {
    SCOPED_TRACE(std::string(f.tool) + " -y " + f.key.substr(0, f.key.find(secret)));
    const std::string probe = "probe" + std::to_string(++n) + ".example.test";
    const std::string commands = std::string("server ") + qtest::kPeerAddr4 + "\nzone example.test\nupdate add " +
                                 probe + " 60 TXT ok\nsend\n";
    EXPECT_EQ(qtest::sh("printf '" + commands + "' | " + f.tool + " -y '" + f.key + "'"), 0);
    EXPECT_EQ(server_->dig(probe, "TXT"), strings{"\"ok\""});
    ASSERT_EQ(mdns_set_wide_area(qtest::kZone, server_->address().c_str(), f.key.c_str()), 0) << mdns_last_error();
    ASSERT_EQ(mdns_start(0), 0);
    EXPECT_TRUE(registered("Cased\\032Name._http._tcp.example.test")) << mdns_last_error();
    const strings listed = server_->dig("_http._tcp.example.test", "PTR");
    EXPECT_EQ(listed, strings{GetParam() == server_kind::knot ? "cased\\032name._http._tcp.example.test."
                                                              : "Cased\\032Name._http._tcp.example.test."});
    mdns_stop();
    EXPECT_TRUE(server_->dig("_http._tcp.example.test", "PTR").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, WideLife, ::testing::Values(server_kind::knot, server_kind::bind),
                         [](const auto& info) { return std::string(qtest::server_name(info.param)); });
