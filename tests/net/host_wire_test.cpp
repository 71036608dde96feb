// SPDX-License-Identifier: MIT
// What the host setters and the service registry put on the wire while the
// responder runs, read back with the test decoder from a group listener in
// the test's private namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/core.h"
#include "mdns.h"
#include "context.h"
#include "netns.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using qtest::datagram;
using qtest::message;

constexpr int kPort = 5353;
constexpr const char* kOld6 = "fd00:77::1";
constexpr const char* kNew6 = "fd00:77::2";

std::string type_name(std::uint16_t type) {
  switch (type) {
    case 1: return "A";
    case 12: return "PTR";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    default: return std::to_string(type);
  }
}

// One line per record, sorted, so a record set reads as a list of facts.
std::vector<std::string> records(const message& m) {
  std::vector<std::string> out;
  for (const auto& r : m.answers) {
    std::string line = type_name(r.type) + " " + r.name;
    if (r.type == 1 || r.type == 28) line += " " + r.addr;
    if (r.type == 12) line += " -> " + r.target;
    if (r.type == 33) line += " -> " + r.target + ":" + std::to_string(r.port);
    out.push_back(line + " ttl " + std::to_string(r.ttl));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct seen {
  message msg;
  int family;
  qtest::clock::time_point at;
};

std::vector<seen> decoded(const std::vector<datagram>& got, int family = 0) {
  std::vector<seen> out;
  for (const auto& d : got) {
    if (family != 0 && d.family != family) continue;
    message m = qtest::decode(d.bytes);
    if (m.ok && (m.flags & 0x8000) == 0) continue;  // our own probes: these tests look at what is published
    out.push_back({std::move(m), d.family, d.at});
  }
  return out;
}

bool all_ttl_zero(const message& m) {
  return !m.answers.empty() &&
         std::all_of(m.answers.begin(), m.answers.end(), [](const auto& r) { return r.ttl == 0; });
}

long long ms_between(const seen& a, const seen& b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count();
}

// The messages are the same burst: identical records, paced as given.
void expect_burst(const std::vector<seen>& burst, std::size_t count, long long min_gap_ms) {
  ASSERT_EQ(burst.size(), count);
  for (std::size_t i = 0; i < burst.size(); ++i) {
    EXPECT_TRUE(burst[i].msg.ok);
    EXPECT_EQ(burst[i].msg.flags, 0x8400);
    EXPECT_EQ(burst[i].msg.qdcount, 0);
    EXPECT_EQ(records(burst[i].msg), records(burst[0].msg));
    if (i > 0) {
      long long gap = ms_between(burst[i - 1], burst[i]);
      EXPECT_GE(gap, min_gap_ms);
      EXPECT_LT(gap, 1000);
    }
  }
}

// Splits IPv4 traffic into the goodbyes at its head and the announcements after.
void split(const std::vector<seen>& v4, std::vector<seen>* goodbyes, std::vector<seen>* announcements) {
  for (const auto& s : v4) (all_ttl_zero(s.msg) ? goodbyes : announcements)->push_back(s);
}

class HostWire : public ::testing::Test {
 protected:
  void SetUp() override { SetUpOn(kPort); }

  void SetUpOn(int port) {
    ASSERT_EQ(mdns_set_hostname("oldhost"), 0);
    ASSERT_EQ(mdns_set_addr("10.77.0.1"), 0);
    ASSERT_EQ(mdns_set_addr6(""), 0);
    ASSERT_EQ(mdns_set_interface(""), 0);
    mdns_clear_services();
    ASSERT_EQ(mdns_add_service("_http._tcp", "Web", 80, "{\"path\":\"/\"}"), 0);
    listener_ = std::make_unique<qtest::listener>(port);
  }

  // Starts the responder and waits out its own start-up announcement (on
  // IPv6 too when asked), then forgets it.
  void Start(int port = kPort, bool ipv6 = false) {
    ASSERT_EQ(mdns_start(port), 0) << mdns_last_error();
    ASSERT_TRUE(listener_->wait_for(
        [ipv6](const auto& got) {
          return decoded(got, AF_INET).size() >= 3 && (!ipv6 || decoded(got, AF_INET6).size() >= 3);
        },
        3s))
        << "no start-up announcement" << (ipv6 ? " on both families" : "");
    listener_->clear();
  }

  // Waits until n IPv4 datagrams have arrived after the last clear.
  std::vector<seen> WaitV4(std::size_t n) {
    listener_->wait_for([n](const auto& got) { return decoded(got, AF_INET).size() >= n; }, 3s);
    return decoded(listener_->snapshot(), AF_INET);
  }

  // Announces a marker address not published before and returns the IPv4
  // traffic up to and including the marker's three sends: whatever a step
  // before it sent has arrived by then, so a step that must send nothing can
  // be checked.
  std::vector<seen> UpToMarker() {
    // The step's own bursts first go out whole: the marker's announcement
    // would take the place of one still under way.
    EXPECT_TRUE(qtest::eventually([] { return qtest::bursts_done(); }, 3s));
    std::string marker = "10.77.0." + std::to_string(100 + markers_++);
    EXPECT_EQ(mdns_set_addr(marker.c_str()), 0);
    auto marked = [&marker](const std::vector<seen>& v) {
      return std::count_if(v.begin(), v.end(), [&marker](const seen& s) {
        return std::any_of(s.msg.answers.begin(), s.msg.answers.end(),
                           [&marker](const auto& r) { return r.type == 1 && r.addr == marker; });
      });
    };
    listener_->wait_for([&](const auto& got) { return marked(decoded(got, AF_INET)) >= 3; }, 3s);
    // The IPv6 copies of the marker leave right after the IPv4 ones, and are
    // read by another thread: let them in too, so that none is taken for
    // part of the next step.
    listener_->wait_for([&](const auto& got) { return marked(decoded(got, AF_INET6)) >= 3; }, 300ms);
    std::vector<seen> v4 = decoded(listener_->snapshot(), AF_INET);
    EXPECT_EQ(marked(v4), 3);
    return v4;
  }

  void TearDown() override {
    mdns_stop();
    mdns_clear_services();
    mdns_set_addr6("");
    mdns_set_interface("");
    listener_.reset();
  }

  std::unique_ptr<qtest::listener> listener_;
  int markers_ = 0;
};

}  // namespace

TEST_F(HostWire, NewHostnameSaysGoodbyeForTheOldNameThenAnnouncesTheNew) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(mdns_add_service("_http._tcp", "Two", 81, nullptr), 1);  // same type: one enumeration PTR in a goodbye
  WaitV4(3);
  listener_->clear();

  auto t0 = qtest::clock::now();
  ASSERT_EQ(mdns_set_hostname("newhost"), 0);
  // The call returns at once: the goodbye's second copy, 250 ms later, and
  // the new name's probes and announcement are jobs of the loop.
  EXPECT_LT(qtest::clock::now() - t0, 100ms);
  std::vector<seen> goodbyes, announcements;
  split(WaitV4(5), &goodbyes, &announcements);

  ASSERT_NO_FATAL_FAILURE(expect_burst(goodbyes, 2, 200));
  EXPECT_EQ(records(goodbyes[0].msg), (std::vector<std::string>{
                                           "A oldhost.local 10.77.0.1 ttl 0",
                                           "PTR _http._tcp.local -> Two._http._tcp.local ttl 0",
                                           "PTR _http._tcp.local -> Web._http._tcp.local ttl 0",
                                           "PTR _services._dns-sd._udp.local -> _http._tcp.local ttl 0",
                                           "SRV Two._http._tcp.local -> oldhost.local:81 ttl 0",
                                           "SRV Web._http._tcp.local -> oldhost.local:80 ttl 0",
                                           "TXT Two._http._tcp.local ttl 0",
                                           "TXT Web._http._tcp.local ttl 0",
                                       }));
  ASSERT_NO_FATAL_FAILURE(expect_burst(announcements, 3, 80));
  EXPECT_LT(goodbyes.back().at, announcements.front().at);
  std::vector<std::string> both = records(announcements[0].msg);
  EXPECT_EQ(std::count(both.begin(), both.end(), "A newhost.local 10.77.0.1 ttl 120"), 1);
  EXPECT_EQ(std::count(both.begin(), both.end(), "SRV Two._http._tcp.local -> newhost.local:81 ttl 120"), 1);
  EXPECT_EQ(std::count(both.begin(), both.end(), "PTR _services._dns-sd._udp.local -> _http._tcp.local ttl 4500"), 2);  // announcements repeat it per service
}

TEST_F(HostWire, ReplacedOrClearedIpv6AddressIsWithdrawnOnBothFamilies) {
  qtest::add_global6(kOld6);
  qtest::add_global6(kNew6);
  ASSERT_EQ(mdns_set_addr6(kOld6), 0);
  ASSERT_NO_FATAL_FAILURE(Start(kPort, true));

  // The one-record AAAA withdrawals of addr among what was heard, by family.
  auto withdrawals = [](const std::vector<seen>& all, const std::string& addr, int family) {
    std::vector<seen> out;
    for (const auto& s : all)
      if (s.family == family && s.msg.ancount == 1 &&
          records(s.msg) == std::vector<std::string>{"AAAA oldhost.local " + addr + " ttl 0"})
        out.push_back(s);
    return out;
  };

  ASSERT_EQ(mdns_set_addr6(kNew6), 0);
  ASSERT_TRUE(listener_->wait_for(
      [](const auto& got) { return decoded(got, AF_INET).size() >= 5 && decoded(got, AF_INET6).size() >= 5; }, 3s));
  std::vector<seen> all = decoded(listener_->snapshot());
  std::vector<seen> w4 = withdrawals(all, kOld6, AF_INET);
  ASSERT_NO_FATAL_FAILURE(expect_burst(w4, 2, 200));
  ASSERT_NO_FATAL_FAILURE(expect_burst(withdrawals(all, kOld6, AF_INET6), 2, 200));
  const auto& aaaa = w4[0].msg.answers[0];
  EXPECT_EQ(aaaa.rclass, 0x8001);
  EXPECT_EQ(aaaa.rdata.size(), 16u);
  EXPECT_EQ(w4[0].msg.nscount + w4[0].msg.arcount, 0);
  // Header, the owner name (8 + 6 + 1 bytes), then 26 bytes of fields and address.
  std::vector<datagram> raw = listener_->snapshot();
  auto first = std::find_if(raw.begin(), raw.end(), [](const datagram& d) {
    return d.family == AF_INET && qtest::decode(d.bytes).ancount == 1;
  });
  ASSERT_NE(first, raw.end());
  EXPECT_EQ(first->bytes.size(), 12u + 15u + 26u);

  std::vector<seen> goodbyes, announcements;
  split(decoded(listener_->snapshot(), AF_INET), &goodbyes, &announcements);
  EXPECT_EQ(goodbyes.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(expect_burst(announcements, 3, 80));
  EXPECT_LT(w4.back().at, announcements.front().at);
  std::vector<std::string> now = records(announcements[0].msg);
  EXPECT_EQ(std::count(now.begin(), now.end(), "AAAA oldhost.local " + std::string(kNew6) + " ttl 120"), 1);

  // The same address again: no withdrawal, only the announcement.
  listener_->clear();
  ASSERT_EQ(mdns_set_addr6(kNew6), 0);
  std::vector<seen> again = UpToMarker();
  EXPECT_EQ(again.size(), 6u);
  for (const auto& s : again) EXPECT_FALSE(all_ttl_zero(s.msg));

  // Clearing: withdrawn, then announced without AAAA, on IPv6 as on IPv4:
  // the responder still answers there, so its peers there must hear the
  // goodbye too (or they keep the record for good).
  listener_->clear();
  ASSERT_EQ(mdns_set_addr6(""), 0);
  all = UpToMarker();
  ASSERT_NO_FATAL_FAILURE(expect_burst(withdrawals(all, kNew6, AF_INET), 2, 200));
  goodbyes.clear();
  announcements.clear();
  split(all, &goodbyes, &announcements);
  EXPECT_EQ(goodbyes.size(), 2u);
  ASSERT_EQ(announcements.size(), 6u);
  for (const auto& line : records(announcements[0].msg)) EXPECT_EQ(line.find("AAAA"), std::string::npos) << line;
  ASSERT_TRUE(listener_->wait_for(
      [](const auto& got) { return decoded(got, AF_INET6).size() >= decoded(got, AF_INET).size(); }, 3s));
  const std::vector<seen> all6 = decoded(listener_->snapshot(), AF_INET6);
  ASSERT_NO_FATAL_FAILURE(expect_burst(withdrawals(all6, kNew6, AF_INET6), 2, 200));
  for (const auto& s6 : all6) {
    if (all_ttl_zero(s6.msg)) continue;
    for (const auto& line : records(s6.msg)) EXPECT_EQ(line.find("AAAA"), std::string::npos) << line;
  }
}

TEST_F(HostWire, NewIpv4AddressIsAnnouncedWithoutGoodbye) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(mdns_set_addr("10.77.0.9"), 0);
  std::vector<seen> got = WaitV4(3);
  ASSERT_NO_FATAL_FAILURE(expect_burst(got, 3, 80));
  std::vector<std::string> lines = records(got[0].msg);
  EXPECT_EQ(lines[0], "A oldhost.local 10.77.0.9 ttl 120");

  // Detection in this namespace can only find q0.
  listener_->clear();
  ASSERT_EQ(mdns_set_addr(nullptr), 0);
  got = WaitV4(3);
  ASSERT_NO_FATAL_FAILURE(expect_burst(got, 3, 80));
  EXPECT_EQ(records(got[0].msg)[0], "A oldhost.local 10.77.0.1 ttl 120");
}

// A new service announces its own records alone (the host's and the other
// services' stand in the caches as they were), with its type's enumeration
// PTR only when the type is new; a rewrite announces that service alone,
// after the goodbye of what it left out (a subtype, its old port).
TEST_F(HostWire, NewServiceIsAnnouncedAlone) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(mdns_add_service("_ipp._tcp", "Printer", 631, nullptr), 1);
  std::vector<seen> got = WaitV4(3);
  ASSERT_NO_FATAL_FAILURE(expect_burst(got, 3, 80));
  EXPECT_EQ(records(got[0].msg), (std::vector<std::string>{
                                     "PTR _ipp._tcp.local -> Printer._ipp._tcp.local ttl 4500",
                                     "PTR _services._dns-sd._udp.local -> _ipp._tcp.local ttl 4500",
                                     "SRV Printer._ipp._tcp.local -> oldhost.local:631 ttl 120",
                                     "TXT Printer._ipp._tcp.local ttl 4500",
                                 }));

  listener_->clear();
  ASSERT_EQ(mdns_add_service("_ipp._tcp,_color", "Second", 632, nullptr), 2);
  got = WaitV4(3);
  ASSERT_NO_FATAL_FAILURE(expect_burst(got, 3, 80));
  EXPECT_EQ(records(got[0].msg), (std::vector<std::string>{
                                     "PTR _color._sub._ipp._tcp.local -> Second._ipp._tcp.local ttl 4500",
                                     "PTR _ipp._tcp.local -> Second._ipp._tcp.local ttl 4500",
                                     "SRV Second._ipp._tcp.local -> oldhost.local:632 ttl 120",
                                     "TXT Second._ipp._tcp.local ttl 4500",
                                 }))
      << "the type is known already: no enumeration PTR";

  listener_->clear();
  ASSERT_EQ(mdns_add_service("_ipp._tcp", "Second", 633, nullptr), 2);
  got = WaitV4(4);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(records(got[0].msg), (std::vector<std::string>{
                                     "PTR _color._sub._ipp._tcp.local -> Second._ipp._tcp.local ttl 0",
                                     "SRV Second._ipp._tcp.local -> oldhost.local:632 ttl 0",
                                 }))
      << "the goodbye of the subtype and of the old port first";
  EXPECT_EQ(records(got[1].msg), (std::vector<std::string>{
                                     "PTR _ipp._tcp.local -> Second._ipp._tcp.local ttl 4500",
                                     "SRV Second._ipp._tcp.local -> oldhost.local:633 ttl 120",
                                     "TXT Second._ipp._tcp.local ttl 4500",
                                 }));
}

TEST_F(HostWire, ClearingServicesSaysGoodbyeOncePerTypeAndNothingWhenEmpty) {
  ASSERT_EQ(mdns_add_service("_ipp._tcp", "Printer", 631, nullptr), 1);
  ASSERT_EQ(mdns_add_service("_HTTP._tcp", "Admin", 8080, nullptr), 2);
  ASSERT_NO_FATAL_FAILURE(Start());

  ASSERT_EQ(mdns_clear_services(), 0);
  std::vector<seen> got = WaitV4(2);
  ASSERT_NO_FATAL_FAILURE(expect_burst(got, 2, 200));
  EXPECT_EQ(records(got[0].msg), (std::vector<std::string>{
                                     "PTR _HTTP._tcp.local -> Admin._HTTP._tcp.local ttl 0",
                                     "PTR _http._tcp.local -> Web._http._tcp.local ttl 0",
                                     "PTR _ipp._tcp.local -> Printer._ipp._tcp.local ttl 0",
                                     "PTR _services._dns-sd._udp.local -> _http._tcp.local ttl 0",
                                     "PTR _services._dns-sd._udp.local -> _ipp._tcp.local ttl 0",
                                     "SRV Admin._HTTP._tcp.local -> oldhost.local:8080 ttl 0",
                                     "SRV Printer._ipp._tcp.local -> oldhost.local:631 ttl 0",
                                     "SRV Web._http._tcp.local -> oldhost.local:80 ttl 0",
                                     "TXT Admin._HTTP._tcp.local ttl 0",
                                     "TXT Printer._ipp._tcp.local ttl 0",
                                     "TXT Web._http._tcp.local ttl 0",
                                 }));
  EXPECT_EQ(got[0].msg.ancount, 11);

  // Nothing to withdraw: only the marker's announcement follows.
  listener_->clear();
  ASSERT_EQ(mdns_clear_services(), 0);
  for (const auto& s : UpToMarker()) EXPECT_FALSE(all_ttl_zero(s.msg));
}

TEST_F(HostWire, SelectingTheAdapterRestartsOnTheSamePort) {
  constexpr int kOtherPort = 5390;
  listener_.reset();
  ASSERT_NO_FATAL_FAILURE(SetUpOn(kOtherPort));
  ASSERT_NO_FATAL_FAILURE(Start(kOtherPort));

  ASSERT_EQ(mdns_set_interface("10.77.0.1"), 0);
  EXPECT_EQ(mdns_status(), 1);
  std::vector<seen> goodbyes, announcements;
  split(WaitV4(5), &goodbyes, &announcements);
  ASSERT_NO_FATAL_FAILURE(expect_burst(goodbyes, 2, 200));
  EXPECT_EQ(records(goodbyes[0].msg)[0], "A oldhost.local 10.77.0.1 ttl 0");
  ASSERT_NO_FATAL_FAILURE(expect_burst(announcements, 3, 80));
  EXPECT_LT(goodbyes.back().at, announcements.front().at);
  for (const auto& d : listener_->snapshot()) {
    if (d.family == AF_INET) {
      EXPECT_EQ(d.source_port(), kOtherPort);
    }
  }
  std::string stats = mdns_stats();
  EXPECT_NE(stats.find("\"running\":1,\"port\":5390,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"interface\":\"10.77.0.1\""), std::string::npos) << stats;

  // Unknown adapters fail and leave the running responder alone; clearing
  // the selection does not restart it.
  listener_->clear();
  EXPECT_EQ(mdns_set_interface("10.77.0.2"), -1);
  EXPECT_STREQ(mdns_last_error(), "Interface 10.77.0.2 is not an active non-loopback adapter");
  EXPECT_EQ(mdns_set_interface(""), 0);
  EXPECT_EQ(mdns_status(), 1);
  for (const auto& s : UpToMarker()) EXPECT_FALSE(all_ttl_zero(s.msg));
}
