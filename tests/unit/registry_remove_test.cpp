// SPDX-License-Identifier: MIT
// Removing one service with the responder stopped: codes and messages, the
// stable slots of the others and the reuse of the freed one, and the
// goodbye of one service as an independent decoder reads it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "wire/codec.h"
#include "base/core.h"
#include "mdns.h"
#include "records/records.h"
#include "wire.h"

using namespace qmdns;
using nlohmann::json;

namespace {

class RemoveService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mdns_status(), 0);
    mdns_clear_services();
  }
  void TearDown() override { mdns_clear_services(); }

  // The services of the status report, in table order, as "type/name:port".
  static std::vector<std::string> listed() {
    std::vector<std::string> out;
    const json doc = json::parse(mdns_stats());
    for (const auto& s : doc["services"])
      out.push_back(s["type"].get<std::string>() + "/" + s["name"].get<std::string>() + ":" +
                    std::to_string(s["port"].get<int>()));
    return out;
  }
};

}  // namespace

TEST_F(RemoveService, CodesAndMessages) {
  ASSERT_EQ(mdns_add_service("_http._tcp", "Web", 80, nullptr), 0);
  struct row {
    const char* type;
    const char* name;
    int code;
    const char* message;
  } cases[] = {
      {nullptr, "Web", -1, "Service type cannot be empty (e.g. '_http._tcp')"},
      {"", "Web", -1, "Service type cannot be empty (e.g. '_http._tcp')"},
      {"_http._tcp", nullptr, -1, "Service instance name cannot be empty"},
      {"_http._tcp", "", -1, "Service instance name cannot be empty"},
      {"_http._tcp", "Other", -1, "No service 'Other' of type '_http._tcp' is registered"},
      {"_ipp._tcp", "Web", -1, "No service 'Web' of type '_ipp._tcp' is registered"},
      {"_HTTP._tcp", "wEB", 0, nullptr},  // matched as mdns_add_service matches: ignoring case
      {"_http._tcp", "Web", -1, "No service 'Web' of type '_http._tcp' is registered"},  // gone now
  };
  for (const row& c : cases) {
    SCOPED_TRACE(std::string(c.type ? c.type : "(null)") + " / " + (c.name ? c.name : "(null)"));
    EXPECT_EQ(mdns_remove_service(c.type, c.name), c.code);
    if (c.message != nullptr) {
      EXPECT_STREQ(mdns_last_error(), c.message);
    }
  }
  EXPECT_TRUE(listed().empty());
}

TEST_F(RemoveService, OtherSlotsStayAndTheFreedOneIsReused) {
  ASSERT_EQ(mdns_add_service("_http._tcp", "A", 1, nullptr), 0);
  ASSERT_EQ(mdns_add_service("_http._tcp", "B", 2, nullptr), 1);
  ASSERT_EQ(mdns_add_service("_http._tcp", "C", 3, nullptr), 2);
  ASSERT_EQ(mdns_add_service("_http._tcp", "D", 4, nullptr), 3);
  ASSERT_EQ(mdns_remove_service("_http._tcp", "B"), 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"_http._tcp/A:1", "_http._tcp/C:3", "_http._tcp/D:4"}));

  // Rewriting an existing service still answers with its own slot.
  EXPECT_EQ(mdns_add_service("_http._tcp", "C", 30, nullptr), 2);
  EXPECT_EQ(mdns_add_service("_http._tcp", "D", 40, nullptr), 3);
  EXPECT_EQ(mdns_add_service("_http._tcp", "A", 10, nullptr), 0);
  // The next new service takes the lowest free slot, then the table grows again.
  EXPECT_EQ(mdns_add_service("_ipp._tcp", "E", 5, nullptr), 1);
  EXPECT_EQ(mdns_add_service("_ipp._tcp", "F", 6, nullptr), 4);
  ASSERT_EQ(mdns_remove_service("_http._tcp", "A"), 0);
  ASSERT_EQ(mdns_remove_service("_ipp._tcp", "F"), 0);
  EXPECT_EQ(mdns_add_service("_ipp._tcp", "G", 7, nullptr), 0);
  EXPECT_EQ(mdns_add_service("_http._tcp", "D", 41, nullptr), 3);
  EXPECT_EQ(mdns_add_service("_ipp._tcp", "E", 51, nullptr), 1);
  EXPECT_EQ(json::parse(mdns_stats())["services_count"], 4);
}

TEST_F(RemoveService, AFullTableTakesOneMoreAfterARemoval) {
  for (int i = 0; i < kMaxServices; ++i)
    ASSERT_EQ(mdns_add_service("_x._tcp", ("s" + std::to_string(i)).c_str(), 1000 + i, nullptr), i);
  ASSERT_EQ(mdns_add_service("_x._tcp", "extra", 1, nullptr), -1);
  ASSERT_EQ(mdns_remove_service("_x._tcp", "s37"), 0);
  EXPECT_EQ(mdns_add_service("_x._tcp", "extra", 1, nullptr), 37);
  EXPECT_EQ(mdns_add_service("_x._tcp", "s63", 9, nullptr), 63);
  EXPECT_EQ(mdns_add_service("_x._tcp", "more", 1, nullptr), -1);
  EXPECT_STREQ(mdns_last_error(), "Maximum service count reached");
}

// The goodbye of one service: its PTR, SRV and TXT with TTL 0, and the
// enumeration PTR only when asked (no other service of its type remains).
TEST(ServicePacket, OneServiceGoodbyeAsDecodedIndependently) {
  service_entry s;
  const std::uint8_t txt[] = {3, 'a', '=', '1'};
  fill_service_entry(s, "_http._tcp", "Living Room", 8080, "{\"a\":\"1\"}", txt);
  host_identity host;
  make_host_identity("office", "10.0.0.5", "", &host);
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate ? "with the enumeration PTR" : "without it");
    packet_buffer pb;
    const std::uint64_t len = build_service_packet(&pb, host, s, enumerate, record_ttls{0, 0, 0, 0, 0});
    ASSERT_GT(len, 0u);
    const qtest::message m = qtest::decode(pb.data, static_cast<std::size_t>(len));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.flags, 0x8400);
    std::vector<std::string> got;
    for (const auto& r : m.answers) {
      EXPECT_EQ(r.ttl, 0u) << r.name;
      got.push_back(r.name + " " + std::to_string(r.type) + " " + r.target);
    }
    std::vector<std::string> want;
    if (enumerate) want.push_back("_services._dns-sd._udp.local 12 _http._tcp.local");
    want.push_back("_http._tcp.local 12 Living Room._http._tcp.local");
    want.push_back("Living Room._http._tcp.local 33 office.local");
    want.push_back("Living Room._http._tcp.local 16 ");
    EXPECT_EQ(got, want);
    EXPECT_EQ(m.answers.back().txt, (std::vector<std::string>{"a=1"}));
    EXPECT_EQ(m.answers[enumerate ? 2 : 1].port, 8080);
    EXPECT_TRUE(m.additional.empty());
  }
}
