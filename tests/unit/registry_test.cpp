// SPDX-License-Identifier: MIT
// The service table with the responder stopped: validation, identity,
// rewriting in place, the 64-entry limit, and how TXT data is stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/context.h"
#include "base/core.h"
#include "mdns.h"

using namespace qmdns;

namespace {

// Every test works on the one process-wide service table, so the fixture empties it before and
// after each test; expected indexes such as 0, 1 and 2 depend on that empty start. The tests
// change the table through the public calls and then read g_ctx.responder.services to see what was
// really stored.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a responder
    // that is not in state 0.
    ASSERT_EQ(mdns_status(), 0);
    mdns_clear_services();
  }
  void TearDown() override { mdns_clear_services(); }

  // The hold is a local of this function and ends with the return, so a test can go straight on to
  // the next public call.
  static int count() {
    lock_hold hold;
    return g_ctx.responder.services.count;
  }
};

// Takes just the first txt_len bytes of the buffer; whatever lies behind them is not compared.
std::vector<std::uint8_t> wire(const service_entry& s) {
  return {s.txt_wire, s.txt_wire + s.txt_len};
}

}  // namespace

TEST_F(Registry, BadArgumentsFailInOrderAndLeaveTheTableAlone) {
  // This entry is the witness. It has port 80 and no TXT text, while the failing calls below carry
  // other values, so a partial write would show in it.
  ASSERT_EQ(mdns_add_service("_http._tcp", "Keep", 80, nullptr), 0);
  const char* type_msg = "Service type cannot be empty (e.g. '_http._tcp')";
  const char* name_msg = "Service instance name cannot be empty";
  const char* port_msg = "Port must be between 1 and 65535";
  struct bad {
    const char* type;
    const char* name;
    int port;
    const char* message;
  } cases[] = {
      {nullptr, "x", 80, type_msg},        {"", "x", 80, type_msg},
      {"", "", 0, type_msg},                // the type is checked first
      {"_x._tcp", nullptr, 80, name_msg},  {"_x._tcp", "", 0, name_msg},
      {"_x._tcp", "x", 0, port_msg},       {"_x._tcp", "x", -1, port_msg},
      {"_x._tcp", "x", 65536, port_msg},   {"_http._tcp", "Keep", 0, port_msg},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(std::string(c.type ? c.type : "(null)") + "/" + (c.name ? c.name : "(null)") + "/" +
                 std::to_string(c.port));
    // The TXT text is valid and differs from the stored "{}". The last row names "Keep" itself
    // with port 0, so the port has to be checked before an existing entry is rewritten.
    EXPECT_EQ(mdns_add_service(c.type, c.name, c.port, "{\"a\":\"1\"}"), -1);
    EXPECT_STREQ(mdns_last_error(), c.message);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(g_ctx.responder.services.services[0].port, 80);
    EXPECT_STREQ(g_ctx.responder.services.services[0].txt_json, "{}");
  }
  // Both ends of the port range are accepted. The indexes 1 and 2 also show that none of the
  // failed calls used up a slot.
  EXPECT_EQ(mdns_add_service("_x._tcp", "x", 65535, nullptr), 1);
  EXPECT_EQ(mdns_add_service("_x._tcp", "y", 1, nullptr), 2);
}

TEST_F(Registry, SameServiceInOtherCaseIsRewrittenInPlace) {
  ASSERT_EQ(mdns_add_service("_ipp._tcp", "Office", 631, "{\"rp\":\"ipp\"}"), 0);
  // The same instance name under another type is a service of its own, so it gets index 1.
  ASSERT_EQ(mdns_add_service("_http._tcp", "Office", 80, nullptr), 1);
  // Type and name match entry 0 when case is ignored; the entry keeps its index but takes over the
  // new spelling and port.
  EXPECT_EQ(mdns_add_service("_IPP._TCP", "office", 8631, nullptr), 0);
  EXPECT_EQ(count(), 2);
  const service_entry& s = g_ctx.responder.services.services[0];
  EXPECT_STREQ(s.type, "_IPP._TCP");
  EXPECT_STREQ(s.name, "office");
  EXPECT_EQ(s.port, 8631);
  // A rewrite without TXT text replaces the earlier data with the empty form.
  EXPECT_STREQ(s.txt_json, "{}");
  // The empty form is one zero byte, a single string of length 0, and not zero bytes of data.
  EXPECT_EQ(wire(s), std::vector<std::uint8_t>{0});
}

TEST_F(Registry, SixtyFiveDistinctServicesDoNotFitButRewritesDo) {
  // Service i lands at index i, which the rewrite of "UNIT 37" below relies on.
  for (int i = 0; i < kMaxServices; ++i)
    ASSERT_EQ(mdns_add_service("_svc._tcp", ("unit " + std::to_string(i)).c_str(), 1000 + i, nullptr), i);
  // A known text is planted first, so the message read below must come from this failing call.
  store_error("sentinel");
  EXPECT_EQ(mdns_add_service("_svc._tcp", "unit 64", 2000, nullptr), -1);
  EXPECT_STREQ(mdns_last_error(), "Maximum service count reached");
  EXPECT_EQ(count(), kMaxServices);

  // Planted again for the opposite check: a successful rewrite leaves the last error as it was.
  store_error("sentinel");
  EXPECT_EQ(mdns_add_service("_SVC._tcp", "UNIT 37", 4242, nullptr), 37);
  EXPECT_STREQ(mdns_last_error(), "sentinel");
  EXPECT_EQ(g_ctx.responder.services.services[37].port, 4242);
  EXPECT_EQ(count(), kMaxServices);
}

TEST_F(Registry, ClearingStartsAgainAtIndexZero) {
  ASSERT_EQ(mdns_add_service("_a._tcp", "one", 1, nullptr), 0);
  ASSERT_EQ(mdns_add_service("_a._tcp", "two", 2, nullptr), 1);
  EXPECT_EQ(mdns_clear_services(), 0);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(mdns_clear_services(), 0);  // clearing an empty table is fine too
  // "two" was at index 1 before; getting 0 now shows that its old entry is not found again.
  EXPECT_EQ(mdns_add_service("_a._tcp", "two", 3, nullptr), 0);
  EXPECT_EQ(count(), 1);
}

TEST_F(Registry, LongNameIsCutAndTheCutTextIsTheIdentity) {
  const std::string type = "_t._tcp";
  // A DNS label holds at most 63 bytes, so 17 of these 80 characters are dropped.
  const std::string name(80, 'n');
  ASSERT_EQ(mdns_add_service(type.c_str(), name.c_str(), 9, nullptr), 0);
  EXPECT_EQ(std::string(g_ctx.responder.services.services[0].name), name.substr(0, 63));
  // The same long name again finds the entry it made.
  EXPECT_EQ(mdns_add_service(type.c_str(), name.c_str(), 9, nullptr), 0);
  // So does the cut text itself.
  EXPECT_EQ(mdns_add_service(type.c_str(), name.substr(0, 63).c_str(), 10, nullptr), 0);
  EXPECT_EQ(count(), 1);
  // Removal has to cut its argument the same way, or the 80-character name would match nothing.
  EXPECT_EQ(mdns_remove_service(type.c_str(), name.c_str()), 0);
  EXPECT_EQ(count(), 0);
}

TEST_F(Registry, TxtTextIsStoredAndConverted) {
  struct txt_case {
    const char* what;
    const char* text;
    std::string stored;
    std::vector<std::uint8_t> wire;
  } cases[] = {
      {"absent", nullptr, "{}", {0}},
      {"empty", "", "{}", {0}},
      {"empty object", "{}", "{}", {0}},
      {"two members", "{\"name\":\"printer\",\"n\":5}", "{\"name\":\"printer\",\"n\":5}",
       {12, 'n', 'a', 'm', 'e', '=', 'p', 'r', 'i', 'n', 't', 'e', 'r', 3, 'n', '=', '5'}},
  };
  // All rows use the same type and name, so each one rewrites entry 0 and must leave nothing of
  // the row before. In the last row "name=printer" is 4 + 1 + 7 = 12 bytes, hence the length byte
  // 12, and the number 5 becomes the text "5".
  for (const txt_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mdns_add_service("_t._tcp", "txt", 7, c.text), 0);
    EXPECT_EQ(std::string(g_ctx.responder.services.services[0].txt_json), c.stored);
    EXPECT_EQ(wire(g_ctx.responder.services.services[0]), c.wire);
  }
}

TEST_F(Registry, LongTxtTextIsCutWhileItsWireFormComesFromTheWholeText) {
  // The second member lies beyond the first 1023 characters.
  std::string text = "{\"a\":\"1\"," + std::string(1980, ' ') + "\"z\":\"2\"}";
  // The text has 9 + 1980 + 8 = 1997 characters, and "z" starts at offset 1989, well past the cut.
  ASSERT_GT(text.size(), 1990u);
  ASSERT_EQ(mdns_add_service("_t._tcp", "long", 7, text.c_str()), 0);
  // The kept text ends among the spaces, without its closing brace, so the wire form cannot be
  // rebuilt from it later.
  EXPECT_EQ(std::string(g_ctx.responder.services.services[0].txt_json), text.substr(0, kMaxTxtLen));
  EXPECT_EQ(wire(g_ctx.responder.services.services[0]), (std::vector<std::uint8_t>{3, 'a', '=', '1', 3, 'z', '=', '2'}));
}
