// SPDX-License-Identifier: MIT
// The application interface on the wire, in the test's private namespace:
// removing one of three services sends that service's goodbye alone; an
// event is readable on the descriptor within 100 ms of the datagram that
// caused it; mdns_query multicasts its one question.
#include <gtest/gtest.h>
#include <poll.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "browser/browser.h"
#include "events/events.h"
#include "mdns.h"
#include "claim.h"
#include "context.h"
#include "netns.h"
#include "wire.h"

using namespace qmdns;
using namespace std::chrono_literals;
using qtest::datagram;
using nlohmann::json;

namespace {

constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, SRV = 33;

void reset_context() {
  mdns_clear_services();
  qtest::reset_browsing_context();
  lock_hold hold;
  events_reset_locked(qmdns::g_ctx.events);
}

// Every record of every response, as "name type target ttl".
std::vector<std::string> records_of(const std::vector<datagram>& got) {
  std::vector<std::string> out;
  for (const auto& d : got) {
    const qtest::message m = qtest::decode(d.bytes);
    // The top bit of the flags marks a response, so queries and datagrams that do not decode add
    // nothing. From a response the answer section is read and the other sections are not.
    if (!m.ok || (m.flags & 0x8000) == 0) continue;
    for (const auto& r : m.answers)
      out.push_back(r.name + " " + std::to_string(r.type) + " " + r.target + " " + std::to_string(r.ttl));
  }
  return out;
}

// The expected text of one goodbye, in the order the records stand in the message, because the
// callers compare vectors and not sets. TTL 0 is what makes a record a goodbye. A TXT record has
// no target, so records_of leaves two spaces, as in "Two._http._tcp.local 16  0".
std::vector<std::string> goodbye_of(const std::string& instance, const std::string& type, bool enumerated) {
  std::vector<std::string> out;
  if (enumerated) out.push_back("_services._dns-sd._udp.local 12 " + type + ".local 0");
  out.push_back(type + ".local 12 " + instance + "." + type + ".local 0");
  out.push_back(instance + "." + type + ".local 33 quenlith.local 0");
  out.push_back(instance + "." + type + ".local 16  0");
  return out;
}

// Waits without reading, so the descriptor stays readable until mdns_events is called. A timeout
// of 0 only looks at the present state; a poll error counts as not readable.
bool readable_within(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN) != 0;
}

class AppInterface : public ::testing::Test {
 protected:
  void SetUp() override { reset_context(); }
  // Runs even when an ASSERT has left the test early, so a browser or responder still running is
  // stopped before its services and events are cleared.
  void TearDown() override {
    mdns_browse_stop();
    mdns_stop();
    reset_context();
  }
};

}  // namespace

TEST_F(AppInterface, RemovingOneOfThreeSendsOnlyItsGoodbye) {
  // The return value is the slot, here 0, 1 and 2; the end of the test relies on Two having held
  // slot 1.
  ASSERT_EQ(mdns_add_service("_http._tcp", "One", 8001, "{\"n\":\"1\"}"), 0);
  ASSERT_EQ(mdns_add_service("_http._tcp", "Two", 8002, "{\"n\":\"2\"}"), 1);
  ASSERT_EQ(mdns_add_service("_ipp._tcp", "Three", 631, nullptr), 2);
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_TRUE(qtest::wait_claimed());
  ASSERT_TRUE(group.wait_count(6, 5s));  // three probes, three announcements
  // Clearing after the six start-up datagrams lets the count of two below stand for goodbyes
  // alone.
  group.clear();

  // Two is not the last of its type: its type's enumeration record stays.
  ASSERT_EQ(mdns_remove_service("_http._tcp", "Two"), 0);  // returns after its two goodbyes
  std::this_thread::sleep_for(600ms);  // long enough for an announcement or a third send to show
  std::vector<datagram> got = group.snapshot();
  ASSERT_EQ(got.size(), 2u) << "two goodbyes and nothing else";
  for (const auto& d : got) EXPECT_EQ(records_of({d}), goodbye_of("Two", "_http._tcp", false));
  // Measured between the listener's arrival times, so the 600 ms sleep does not enter into it. The
  // two copies must be spaced out, not sent back to back.
  const double gap = std::chrono::duration<double, std::milli>(got[1].at - got[0].at).count();
  EXPECT_GE(gap, 200.0);
  EXPECT_LT(gap, 1250.0);

  // Three is the last of its type: its enumeration record goes too.
  group.clear();
  ASSERT_EQ(mdns_remove_service("_ipp._tcp", "Three"), 0);
  std::this_thread::sleep_for(600ms);
  got = group.snapshot();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& d : got) EXPECT_EQ(records_of({d}), goodbye_of("Three", "_ipp._tcp", true));

  // The responder still answers for One, and no longer for the removed ones.
  qtest::client asker;
  // Both types are asked for in one query, so the single reply shows One present and Two and Three
  // gone. A missing answer for _ipp._tcp needs no timeout to detect.
  ASSERT_TRUE(asker.send_to(qtest::make_query(7, {{"_http._tcp.local", PTR}, {"_ipp._tcp.local", PTR}}),
                            "224.0.0.251", 5353));
  datagram reply;
  ASSERT_TRUE(asker.recv(&reply, 3s));
  const qtest::message m = qtest::decode(reply.bytes);
  ASSERT_TRUE(m.ok);
  std::set<std::string> ptrs;
  for (const auto& r : m.answers)
    if (r.type == PTR) ptrs.insert(r.name + " -> " + r.target);
  EXPECT_EQ(ptrs, (std::set<std::string>{"_http._tcp.local -> One._http._tcp.local"}));

  // The freed slot goes to the next new service; One keeps its slot.
  EXPECT_EQ(mdns_add_service("_ftp._tcp", "Four", 21, nullptr), 1);
  // Slot 2 is free as well, so a return of 0 shows that the same type and name were matched to the
  // existing entry instead of added anew.
  EXPECT_EQ(mdns_add_service("_http._tcp", "One", 8001, nullptr), 0);
}

TEST_F(AppInterface, AnEventIsReadableWithin100msOfItsDatagram) {
  qtest::peer_ns peer;
  qtest::listener group(5353, false);
  ASSERT_EQ(mdns_start(0), 0);
  ASSERT_EQ(mdns_browse_start(), 0);
  const int fd = mdns_event_fd();
  ASSERT_GE(fd, 0);
  // Whatever the start stirred up is read away first.
  while (readable_within(fd, 300ms)) mdns_events();
  group.clear();

  // Sending from another thread lets this one already be blocked in poll when the datagram
  // arrives. The class 0x8001 is IN with the cache-flush bit; the PTR goes without it because
  // other hosts may share that name.
  std::thread sender([&] {
    send_from_peer(peer, qtest::make_response(
                             0, {{"_http._tcp.local", PTR, 1, 4500, qtest::rdata_name("web._http._tcp.local")},
                                 {"web._http._tcp.local", SRV, 0x8001, 120, qtest::rdata_srv(8080, "peer.local")},
                                 {"web._http._tcp.local", TXT, 0x8001, 4500, qtest::rdata_txt({"path=/"})},
                                 {"peer.local", A, 0x8001, 120, qtest::rdata_a(qtest::kPeerAddr4)}}));
  });
  // The 10 s allow for the peer to get its datagram out; the 100 ms limit is checked further down
  // against the arrival time.
  const bool ready = readable_within(fd, 10s);
  // Taken before the join, which would otherwise add the sender's remaining run time to the delay.
  const auto ready_at = qtest::clock::now();
  sender.join();
  ASSERT_TRUE(ready);
  // The listener may record the datagram later than the browser reports it. Without this wait
  // find_if could return end, and from_peer is dereferenced below.
  ASSERT_TRUE(group.wait_for(
      [](const std::vector<datagram>& v) {
        return std::any_of(v.begin(), v.end(), [](const datagram& d) { return d.source_addr() == qtest::kPeerAddr4; });
      },
      5s));
  const std::vector<datagram> got = group.snapshot();
  const auto from_peer = std::find_if(got.begin(), got.end(),
                                      [](const datagram& d) { return d.source_addr() == qtest::kPeerAddr4; });
  const double after = std::chrono::duration<double, std::milli>(ready_at - from_peer->at).count();
  std::printf("event readable %.2f ms after the datagram reached the link\n", after);
  EXPECT_LT(after, 100.0);

  // One call returns the events of the whole response in record order: PTR, SRV, TXT, A. The
  // instance name appears twice, once for its SRV and once for its TXT.
  const json events = json::parse(mdns_events());
  std::vector<std::string> seen;
  for (const auto& e : events) seen.push_back(e["kind"].get<std::string>() + " " + e["row"]["name"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"browse_added _http._tcp.local", "browse_added web._http._tcp.local",
                                            "browse_added web._http._tcp.local", "browse_added peer.local"}));
  // The four records join into one row: the SRV leads from the instance to peer.local, and the A
  // record gives that host's address.
  const json resolved = json::parse(mdns_resolved_services());
  ASSERT_EQ(resolved.size(), 1u) << resolved.dump();
  EXPECT_EQ(resolved[0]["instance"], "web");
  EXPECT_EQ(resolved[0]["host"], "peer.local");
  EXPECT_EQ(resolved[0]["addresses"], json::array({qtest::kPeerAddr4}));
  EXPECT_EQ(resolved[0]["from"], qtest::kPeerAddr4);

  // The goodbye removes the instance's PTR; the event says so.
  send_from_peer(peer, qtest::make_response(
                           0, {{"_http._tcp.local", PTR, 1, 0, qtest::rdata_name("web._http._tcp.local")}}));
  ASSERT_TRUE(readable_within(fd, 5s));
  const json removed = json::parse(mdns_events());
  // Just the PTR was sent with TTL 0, so the SRV, TXT and A records must raise no removal of their
  // own.
  ASSERT_EQ(removed.size(), 1u) << removed.dump();
  EXPECT_EQ(removed[0]["kind"], "browse_removed");
  EXPECT_EQ(removed[0]["row"]["target"], "web._http._tcp.local");
  EXPECT_FALSE(readable_within(fd, 0ms));
}

// An application's question asks for a unicast answer as well (the top
// bit of its class): the answer it waits for comes at once.
TEST_F(AppInterface, QueryGoesOutThroughTheBrowsersSocket) {
  const auto question_of = [](const std::vector<datagram>& v, const std::string& name, std::uint16_t type) {
    std::vector<datagram> out;
    for (const auto& d : v) {
      const qtest::message m = qtest::decode(d.bytes);
      if (m.ok && (m.flags & 0x8000) == 0 && m.questions.size() == 1 && m.questions[0].name == name &&
          m.questions[0].type == type && m.questions[0].qclass == 0x8001 && m.answers.empty())
        out.push_back(d);
    }
    return out;
  };
  EXPECT_EQ(mdns_query("printer.local", A), -1);
  EXPECT_STREQ(mdns_last_error(), "Browsing is off: start it with mdns_browse_start before mdns_query");

  struct way {
    const char* what;
    int responder_port;  // 0: the responder is stopped and the browser has its own socket
  } ways[] = {{"own socket", 0}, {"shared with the responder", 5354}};
  for (const way& w : ways) {
    SCOPED_TRACE(w.what);
    const int port = w.responder_port != 0 ? w.responder_port : 5353;
    qtest::listener group(port, false);
    if (w.responder_port != 0) {
      ASSERT_EQ(mdns_start(w.responder_port), 0);
    }
    ASSERT_EQ(mdns_browse_start(), 0);
    ASSERT_EQ(mdns_query("printer.local.", 28), 0);
    ASSERT_EQ(mdns_query("Office._ipp._tcp.local", SRV), 0);
    ASSERT_TRUE(group.wait_for(
        [&](const std::vector<datagram>& v) {
          return !question_of(v, "printer.local", 28).empty() && !question_of(v, "Office._ipp._tcp.local", SRV).empty();
        },
        5s));
    const auto sent = question_of(group.snapshot(), "printer.local", 28);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].source_port(), port);
    EXPECT_EQ(sent[0].source_addr(), qtest::kAddr4);
    mdns_browse_stop();
    mdns_stop();
  }
}
