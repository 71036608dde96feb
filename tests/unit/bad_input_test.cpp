// SPDX-License-Identifier: MIT
// Hostile arguments to every exported function that takes one: absent,
// empty, 1 MiB long, not UTF-8, and malformed. Each call returns its
// documented code and message; a failing call changes nothing (the status
// document is the same before and after); a call that succeeds with odd text
// leaves every report valid JSON. Run under AddressSanitizer in CI, so a read
// past any argument fails the suite. The responder is never started here.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/context.h"
#include "base/core.h"
#include "mdns.h"

using namespace qmdns;

namespace {

const std::string kMiB(1 << 20, 'a');
const std::string kMiBDigits = [] {
  std::string s;
  while (s.size() < (1u << 20)) s += "10.";
  return s;
}();
const std::string kMiBColons(1 << 20, ':');
const std::string kMiBJson = [] {
  std::string s = "{";
  for (int i = 0; s.size() < (1u << 20); ++i) s += "\"k" + std::to_string(i) + "\":\"" + std::string(40, 'v') + "\",";
  return s + "\"end\":1}";
}();
constexpr const char* kNotUtf8 = "caf\xe9\xff\xfe";
constexpr const char* kFormat = "%s%n%x%p";

std::string stats() { return mdns_stats(); }

// The reports stay documents of the right kind whatever was stored.
void expect_reports_valid() {
  const nlohmann::json s = nlohmann::json::parse(mdns_stats(), nullptr, false);
  EXPECT_TRUE(s.is_object()) << mdns_stats();
  const nlohmann::json r = nlohmann::json::parse(mdns_browse_results(), nullptr, false);
  EXPECT_TRUE(r.is_array()) << mdns_browse_results();
  const nlohmann::json i = nlohmann::json::parse(mdns_interfaces(), nullptr, false);
  EXPECT_TRUE(i.is_array()) << mdns_interfaces();
  EXPECT_NE(mdns_last_error(), nullptr);
}

struct bad_call {
  std::string what;
  std::function<int()> call;
  int code;
  std::string message;  // exact text of mdns_last_error afterwards
};

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mdns_status(), 0);
    lock_frame();
    ASSERT_EQ(mdns_set_hostname("before"), 0);
    ASSERT_EQ(mdns_set_addr("192.0.2.10"), 0);
    ASSERT_EQ(mdns_set_addr6("fd00::10"), 0);
    ASSERT_EQ(mdns_set_interface(""), 0);
    ASSERT_EQ(mdns_clear_services(), 0);
    ASSERT_EQ(mdns_add_service("_http._tcp", "Kept", 80, "{\"a\":\"1\"}"), 0);
  }
  void TearDown() override {
    mdns_clear_services();
    mdns_set_hostname(kDefaultHostname);
    mdns_set_addr("127.0.0.1");
    mdns_set_addr6("");
  }

  // Each call fails with its code and message and leaves the status
  // document as it was.
  void expect_all_fail(const std::vector<bad_call>& calls) {
    for (const bad_call& c : calls) {
      SCOPED_TRACE(c.what);
      const std::string before = stats();
      store_error("");
      EXPECT_EQ(c.call(), c.code);
      EXPECT_STREQ(mdns_last_error(), c.message.c_str());
      EXPECT_EQ(stats(), before);
    }
  }
};

}  // namespace

TEST_F(BadInput, SettersRefuseWhatIsNotAValue) {
  const std::string long_label(64, 'h');
  const std::string cut_v6 = std::string("Invalid IPv6 address: ") + std::string(255 - 22, 'a');
  expect_all_fail({
      {"hostname absent", [] { return mdns_set_hostname(nullptr); }, -1, "Hostname cannot be empty"},
      {"hostname empty", [] { return mdns_set_hostname(""); }, -1, "Hostname cannot be empty"},
      {"hostname 1 MiB", [] { return mdns_set_hostname(kMiB.c_str()); }, -1,
       "Hostname label exceeds maximum length (63 characters)"},
      {"hostname 64", [&] { return mdns_set_hostname(long_label.c_str()); }, -1,
       "Hostname label exceeds maximum length (63 characters)"},
      {"hostname .local", [] { return mdns_set_hostname("printer.local"); }, -1,
       "Hostname label cannot contain dots (provide label without .local)"},
      {"hostname 1 MiB of dots", [] { return mdns_set_hostname(kMiBDigits.c_str()); }, -1,
       "Hostname label cannot contain dots (provide label without .local)"},

      {"addr 1 MiB", [] { return mdns_set_addr(kMiB.c_str()); }, -1, "Invalid IPv4 address format"},
      {"addr 1 MiB of digits", [] { return mdns_set_addr(kMiBDigits.c_str()); }, -1, "Invalid IPv4 address format"},
      {"addr not UTF-8", [] { return mdns_set_addr(kNotUtf8); }, -1, "Invalid IPv4 address format"},
      {"addr part above 255", [] { return mdns_set_addr("10.0.0.256"); }, -1, "Invalid IPv4 address format"},
      {"addr five parts", [] { return mdns_set_addr("10.0.0.1.5"); }, -1, "Invalid IPv4 address format"},
      {"addr with space", [] { return mdns_set_addr(" 10.0.0.1"); }, -1, "Invalid IPv4 address format"},
      {"addr with newline", [] { return mdns_set_addr("10.0.0.1\n"); }, -1, "Invalid IPv4 address format"},
      {"addr format", [] { return mdns_set_addr(kFormat); }, -1, "Invalid IPv4 address format"},

      {"addr6 1 MiB", [] { return mdns_set_addr6(kMiB.c_str()); }, -1, cut_v6},
      {"addr6 1 MiB of colons", [] { return mdns_set_addr6(kMiBColons.c_str()); }, -1,
       std::string("Invalid IPv6 address: ") + std::string(255 - 22, ':')},
      {"addr6 not UTF-8", [] { return mdns_set_addr6(kNotUtf8); }, -1, std::string("Invalid IPv6 address: ") + kNotUtf8},
      {"addr6 bad digit", [] { return mdns_set_addr6("fd00::g"); }, -1, "Invalid IPv6 address: fd00::g"},
      {"addr6 scope suffix", [] { return mdns_set_addr6("fe80::1%q0"); }, -1, "Invalid IPv6 address: fe80::1%q0"},
      {"addr6 two gaps", [] { return mdns_set_addr6("fd00::1::2"); }, -1, "Invalid IPv6 address: fd00::1::2"},
      {"addr6 bad IPv4", [] { return mdns_set_addr6("10.0.0.300"); }, -1, "Invalid IPv6 address: 10.0.0.300"},
      {"addr6 format", [] { return mdns_set_addr6(kFormat); }, -1, std::string("Invalid IPv6 address: ") + kFormat},

      {"interface 1 MiB", [] { return mdns_set_interface(kMiB.c_str()); }, -1, "Invalid interface IPv4 address format"},
      {"interface not UTF-8", [] { return mdns_set_interface(kNotUtf8); }, -1,
       "Invalid interface IPv4 address format"},
      {"interface IPv6", [] { return mdns_set_interface("fd00::10"); }, -1, "Invalid interface IPv4 address format"},
      {"interface loopback", [] { return mdns_set_interface("127.0.0.1"); }, -1,
       "Interface 127.0.0.1 is not an active non-loopback adapter"},
      {"interface no adapter", [] { return mdns_set_interface("192.0.2.200"); }, -1,
       "Interface 192.0.2.200 is not an active non-loopback adapter"},
  });
}

TEST_F(BadInput, ServiceArgumentsAreCheckedInOrder) {
  const char* type_msg = "Service type cannot be empty (e.g. '_http._tcp')";
  const char* name_msg = "Service instance name cannot be empty";
  const char* port_msg = "Port must be between 1 and 65535";
  expect_all_fail({
      {"all absent", [] { return mdns_add_service(nullptr, nullptr, 0, nullptr); }, -1, type_msg},
      {"type empty", [] { return mdns_add_service("", "x", 80, nullptr); }, -1, type_msg},
      {"name absent", [] { return mdns_add_service("_x._tcp", nullptr, 80, nullptr); }, -1, name_msg},
      {"name empty, port bad", [] { return mdns_add_service("_x._tcp", "", -5, nullptr); }, -1, name_msg},
      {"port 0", [] { return mdns_add_service("_x._tcp", "x", 0, nullptr); }, -1, port_msg},
      {"port 65536", [] { return mdns_add_service("_x._tcp", "x", 65536, nullptr); }, -1, port_msg},
      {"port INT_MIN", [] { return mdns_add_service("_x._tcp", "x", INT32_MIN, nullptr); }, -1, port_msg},
      {"port INT_MAX", [] { return mdns_add_service(kMiB.c_str(), kMiB.c_str(), INT32_MAX, kMiBJson.c_str()); }, -1,
       port_msg},
  });
}

TEST_F(BadInput, OddButValidTextIsStoredCutAndReportsStayValid) {
  // A label is not checked beyond dots and length: bytes that are not UTF-8,
  // quotes, backslashes and control characters are stored as given.
  for (const char* label : {kNotUtf8, "quo\"te\\back", "tab\there", kFormat}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(mdns_set_hostname(label), 0);
    expect_reports_valid();
  }
  // A type of 1 MiB is no service type; a service of 1 MiB name and TXT
  // texts is stored cut to the field sizes.
  EXPECT_EQ(mdns_add_service(kMiB.c_str(), kMiB.c_str(), 9, kMiBJson.c_str()), -1);
  const int index = mdns_add_service("_big._tcp", kMiB.c_str(), 9, kMiBJson.c_str());
  ASSERT_EQ(index, 1);
  {
    lock_hold hold;
    EXPECT_STREQ(g_ctx.responder.services.services[index].type, "_big._tcp");
    EXPECT_EQ(std::strlen(g_ctx.responder.services.services[index].name), kMaxLabel);
    EXPECT_EQ(std::strlen(g_ctx.responder.services.services[index].txt_json), kMaxTxtLen);
    EXPECT_GE(g_ctx.responder.services.services[index].txt_len, 1u);
    EXPECT_LE(g_ctx.responder.services.services[index].txt_len, kMaxTxtLen);
  }
  expect_reports_valid();
  // TXT texts that are not objects, not UTF-8 or not JSON at all.
  for (const char* txt : {kNotUtf8, "{\"a\":", "{\"k\":\"caf\xe9\"}", "[1,2]", "{{{{{{{{", "{\"a\":\"\\\"}", kFormat}) {
    SCOPED_TRACE(txt);
    EXPECT_EQ(mdns_add_service("_odd._tcp", "Odd", 7, txt), 2);
    expect_reports_valid();
  }
  // Names that are not UTF-8 and hold JSON's special characters (a type is
  // checked for its form, so it cannot hold them).
  EXPECT_EQ(mdns_add_service("_quote._tcp", "q\"uote back\\slash\x01\xff", 7, nullptr), 3);
  expect_reports_valid();
  const nlohmann::json s = nlohmann::json::parse(mdns_stats());
  EXPECT_EQ(s["services_count"], 4);
  EXPECT_EQ(s["services"][3]["type"], "_quote._tcp");
  EXPECT_EQ(s["services"][3]["name"], "q\"uote back\\slash\x01\xef\xbf\xbd");
}

TEST_F(BadInput, FullRegistryRefusesANewServiceAndKeepsItsEntries) {
  for (int i = 1; i < kMaxServices; ++i)
    ASSERT_EQ(mdns_add_service("_fill._tcp", ("Fill " + std::to_string(i)).c_str(), 1000 + i, nullptr), i);
  expect_all_fail({
      {"65th", [] { return mdns_add_service("_fill._tcp", "One Too Many", 1, nullptr); }, -1,
       "Maximum service count reached"},
      {"65th with 1 MiB texts", [] { return mdns_add_service("_fill._tcp", kMiB.c_str(), 1, kMiBJson.c_str()); }, -1,
       "Maximum service count reached"},
  });
  EXPECT_EQ(mdns_add_service("_FILL._tcp", "fill 7", 2, nullptr), 7);  // a rewrite still fits
  expect_reports_valid();
}

TEST_F(BadInput, CallsWithoutArgumentsInTheStoppedState) {
  const std::string before = stats();
  store_error("marker");
  EXPECT_EQ(mdns_stop(), 0);
  EXPECT_EQ(mdns_browse_stop(), 0);
  EXPECT_EQ(mdns_browse_clear(), 0);
  EXPECT_EQ(mdns_status(), 0);
  EXPECT_STREQ(mdns_version(), "1.5.0");
  EXPECT_STREQ(mdns_last_error(), "marker");  // success never clears it
  EXPECT_EQ(stats(), before);
  EXPECT_EQ(mdns_clear_services(), 0);
  EXPECT_NE(stats(), before);
  expect_reports_valid();
}

TEST_F(BadInput, SuccessfulSettersLeaveTheLastErrorAlone) {
  store_error("marker");
  EXPECT_EQ(mdns_set_hostname("fine"), 0);
  EXPECT_EQ(mdns_set_addr("10.1.2.3"), 0);
  EXPECT_EQ(mdns_set_addr6("fd00::1"), 0);
  EXPECT_EQ(mdns_set_addr6("10.1.2.4"), 0);  // IPv4 text goes to the IPv4 setter
  EXPECT_EQ(mdns_set_addr6(""), 0);
  EXPECT_EQ(mdns_set_interface(nullptr), 0);
  EXPECT_EQ(mdns_add_service("_x._tcp", "x", 65535, ""), 1);
  EXPECT_STREQ(mdns_last_error(), "marker");
  const nlohmann::json s = nlohmann::json::parse(mdns_stats());
  EXPECT_EQ(s["addr"], "10.1.2.4");
  EXPECT_EQ(s["addr6"], "");
  EXPECT_EQ(s["interface"], "auto");
}
