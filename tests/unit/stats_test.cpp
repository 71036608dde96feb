// SPDX-License-Identifier: MIT
// The status report with the responder stopped. Every document is read back
// with a strict JSON parser, so a report that is not valid JSON fails here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "api/context.h"
#include "base/core.h"
#include "mdns.h"

using namespace qmdns;
using nlohmann::json;

namespace {

class Stats : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mdns_status(), 0); }
  void TearDown() override {
    mdns_clear_services();
    lock_hold hold;
    copy_text(g_ctx.responder.host.hostname, kDefaultHostname);
    set_addr_locked(qmdns::g_ctx.responder.host, "127.0.0.1");
    g_ctx.responder.host.addr6[0] = '\0';
    g_ctx.responder.host.selected_if[0] = '\0';
  }

  // Parses the report strictly; an invalid document fails the test.
  static json report() {
    std::string text = mdns_stats();
    json doc = json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
  }

};

}  // namespace

TEST_F(Stats, FreshLibraryReportsItsInitialValuesInOrder) {
  std::string text = mdns_stats();
  EXPECT_EQ(text,
            "{\"running\":0,\"port\":5353,\"queries\":0,\"answers\":0,\"hostname\":\"quenlith\","
            "\"addr\":\"127.0.0.1\",\"interface\":\"auto\",\"browsing\":0,\"browse_count\":0,"
            "\"browse_capacity\":4096,\"browse_dropped_records\":0,\"browse_dropped_services\":0,"
            "\"services_count\":0,\"services\":[],\"addr6\":\"\",\"interfaces\":[],\"links\":[],"
            "\"wide_domain\":\"\",\"wide_server\":\"\"}");
  EXPECT_EQ(mdns_stats(), mdns_stats());  // one static buffer
}

TEST_F(Stats, SettingsAndServicesAppear) {
  {
    lock_hold hold;
    copy_text(g_ctx.responder.host.selected_if, "10.77.0.1");
    copy_text(g_ctx.responder.host.addr6, "fd00::1");
  }
  ASSERT_EQ(mdns_set_hostname("office"), 0);
  ASSERT_EQ(mdns_add_service("_http._tcp", "Web", 8080, nullptr), 0);
  ASSERT_EQ(mdns_add_service("_ipp._tcp", "Printer", 631, "{\"rp\":\"ipp/print\",\"n\":5}"), 1);
  json doc = report();
  EXPECT_EQ(doc["hostname"], "office");
  EXPECT_EQ(doc["interface"], "10.77.0.1");
  EXPECT_EQ(doc["addr6"], "fd00::1");
  EXPECT_EQ(doc["services_count"], 2);
  ASSERT_EQ(doc["services"].size(), 2u);
  EXPECT_EQ(doc["services"][0], json::parse(R"({"type":"_http._tcp","name":"Web","published":"Web","port":8080,"txt":{}})"));
  EXPECT_EQ(doc["services"][1]["txt"], json::parse(R"({"rp":"ipp/print","n":5})"));
  // The object without TXT text is inserted as an object, not as a string.
  EXPECT_NE(std::string(mdns_stats()).find("\"port\":8080,\"txt\":{}}"), std::string::npos);
}

TEST_F(Stats, TxtTextThatIsNoWellFormedObjectIsShownAsAString) {
  struct txt_case {
    const char* what;
    const char* text;
    json shown;
  } cases[] = {
      {"leading space", " {\"a\":\"1\"}", "{}"},
      {"not an object", "[1,2]", "{}"},
      {"unclosed object", "{\"a\":\"1\"", "{\"a\":\"1\""},
      {"trailing text", "{\"a\":1} x", "{\"a\":1} x"},
      {"bare word", "{a:1}", "{a:1}"},
      {"quote breaks out", "{\"a\":\"x\"},\"running\":7,\"b\":{\"c\":\"d\"}", "{\"a\":\"x\"},\"running\":7,\"b\":{\"c\":\"d\"}"},
      {"well formed", "{ \"k\" : [1, {\"n\": null}] }", json::parse("{\"k\":[1,{\"n\":null}]}")},
  };
  for (const txt_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mdns_add_service("_t._tcp", "t", 1, c.text), 0);
    json doc = report();
    EXPECT_EQ(doc["services"][0]["txt"], c.shown);
    EXPECT_EQ(doc["running"], 0);
  }
}

TEST_F(Stats, HostileTextsAreEscapedIntoValidJson) {
  const std::string name = "q\"uote\\back\x01\x1f\n\t\xff\xc3(end";
  const std::string type = "_x._tcp";  // a type is checked for its form, so hostile text lives in the name
  ASSERT_EQ(mdns_set_hostname("h\"o\\st\x02\xfe"), 0);
  ASSERT_EQ(mdns_add_service(type.c_str(), name.c_str(), 1, "{\"k\":\"v\x01\"}"), 0);
  json doc = report();
  EXPECT_EQ(doc["hostname"], "h\"o\\st\x02\xEF\xBF\xBD");
  EXPECT_EQ(doc["services"][0]["type"], type);
  EXPECT_EQ(doc["services"][0]["name"], "q\"uote\\back\x01\x1f\n\t\xEF\xBF\xBD\xEF\xBF\xBD(end");
  // A raw control byte inside a string is not JSON, so the text goes in quoted.
  EXPECT_EQ(doc["services"][0]["txt"], "{\"k\":\"v\x01\"}");
}

TEST_F(Stats, RowsThatDoNotFitAreLeftOutButCounted) {
  // 51 characters of fixed text + 21 (the longest type) + 63 asked + 63
  // published + 4-digit port + 176-character TXT object = 378.
  const std::string txt = "{\"k\":\"" + std::string(168, 'v') + "\"}";
  for (int i = 0; i < kMaxServices; ++i) {
    std::string name = std::string(61, 'n') + (i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_EQ(mdns_add_service(("_" + std::string(15, 't') + "._tcp").c_str(), name.c_str(), 1000 + i, txt.c_str()), i);
  }
  std::string text = mdns_stats();
  json doc = report();
  EXPECT_EQ(doc["services_count"], 64);
  ASSERT_EQ(doc["services"].size(), 13u);
  EXPECT_EQ(doc["services"][12]["port"], 1012);
  std::size_t from = text.find("\"services\":[") + 11;
  std::size_t to = text.find("],\"addr6\"");
  EXPECT_EQ(to + 1 - from, 4928u);  // the array with its brackets
}

TEST_F(Stats, WorstCaseDocumentStillFitsAndParses) {
  // Every byte of the names needs a six-character escape (a type is checked
  // for its form, so it holds none); rows are far longer than 511.
  const std::string ctl(63, '\x01');
  ASSERT_EQ(mdns_set_hostname(ctl.c_str()), 0);
  for (int i = 0; i < kMaxServices; ++i) {
    std::string name = ctl.substr(0, 61) + static_cast<char>('A' + i / 26) + static_cast<char>('a' + i % 26);
    ASSERT_EQ(mdns_add_service("_ttttttttttttttt._tcp", name.c_str(), 65535, nullptr), i);
  }
  std::string text = mdns_stats();
  EXPECT_LT(text.size(), kStatsBuffer - 1);
  json doc = report();
  EXPECT_EQ(doc["services_count"], 64);
  EXPECT_EQ(doc["hostname"], ctl);
  EXPECT_GT(doc["services"].size(), 0u);
  EXPECT_LT(doc["services"].size(), 64u);
  EXPECT_EQ(doc["addr6"], "");  // the last key survives

  // A long TXT row (about 1,200 characters) is kept when the array has room.
  mdns_clear_services();
  std::string txt = "{\"k\":\"" + std::string(1000, 'v') + "\"}";
  ASSERT_EQ(mdns_add_service("_big._tcp", "big", 1, txt.c_str()), 0);
  doc = report();
  ASSERT_EQ(doc["services"].size(), 1u);
  EXPECT_EQ(doc["services"][0]["txt"]["k"], std::string(1000, 'v'));
}
