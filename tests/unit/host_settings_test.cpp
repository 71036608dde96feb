// SPDX-License-Identifier: MIT
// The four host setters with the responder stopped: validation, messages,
// what is stored, and what a failure leaves alone. Nothing here opens a socket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/context.h"
#include "net/adapters.h"
#include "base/core.h"
#include "loop/loop.h"
#include "mdns.h"

using namespace qmdns;

namespace {

// Holds copies of the four settings, so a later setter call cannot alter a snapshot already taken,
// and one comparison covers them all.
struct snapshot {
  std::string hostname, addr, addr6, selected_if;
  bool operator==(const snapshot&) const = default;
};

snapshot take_snapshot() {
  lock_hold hold;
  return {g_ctx.responder.host.hostname, g_ctx.responder.host.addr, g_ctx.responder.host.addr6, g_ctx.responder.host.selected_if};
}

std::ostream& operator<<(std::ostream& os, const snapshot& s) {
  return os << "{" << s.hostname << ", " << s.addr << ", " << s.addr6 << ", " << s.selected_if << "}";
}

// The host settings are process-wide, so each test starts from known values and TearDown puts
// defaults back for whatever runs next. The clock offsets are not among them.
class HostSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fatal, because these tests describe the setters with the responder stopped; SetUp returns
    // before it writes any setting.
    ASSERT_EQ(mdns_status(), 0);
    lock_frame();
    lock_hold hold;
    copy_text(g_ctx.responder.host.hostname, "before");
    // This is the address that the tests of the remembered address later replace and then look
    // for.
    set_addr_locked(qmdns::g_ctx.responder.host, "192.0.2.10");
    copy_text(g_ctx.responder.host.addr6, "fd00::10");
    copy_text(g_ctx.responder.host.selected_if, "192.0.2.10");
  }
  void TearDown() override {
    lock_hold hold;
    copy_text(g_ctx.responder.host.hostname, kDefaultHostname);
    set_addr_locked(qmdns::g_ctx.responder.host, "127.0.0.1");
    g_ctx.responder.host.addr6[0] = '\0';
    g_ctx.responder.host.selected_if[0] = '\0';
  }
};

// One failing call. A std::string cannot stand for a null pointer, so absent says that the setter
// gets nullptr instead of arg.
struct bad_case {
  const char* what;
  int (*call)(const char*);
  std::string arg;
  bool absent;
  std::string message;
};

// These four wrappers share one function type, so a single column of the table can hold any of the
// setters.
int set_hostname(const char* a) { return mdns_set_hostname(a); }
int set_addr(const char* a) { return mdns_set_addr(a); }
int set_addr6(const char* a) { return mdns_set_addr6(a); }
int set_interface(const char* a) { return mdns_set_interface(a); }

}  // namespace

TEST_F(HostSettings, BadInputsFailWithTheirMessageAndChangeNothing) {
  const std::string dots = "Hostname label cannot contain dots (provide label without .local)";
  const std::string long300(300, 'z');
  // Some inputs break two rules to fix the order of the checks: 70 letters and a dot are too long
  // as well, yet the message must be the one about dots. For the 300 characters, the prefix takes
  // 22 of the 255 that the stored message keeps, which leaves 233 of the z's.
  const bad_case cases[] = {
      {"absent label", set_hostname, "", true, "Hostname cannot be empty"},
      {"empty label", set_hostname, "", false, "Hostname cannot be empty"},
      {"label with .local", set_hostname, "office.local", false, dots},
      {"trailing dot", set_hostname, "office.", false, dots},
      {"dot checked before length", set_hostname, std::string(70, 'a') + ".", false, dots},
      {"64-character label", set_hostname, std::string(64, 'a'), false,
       "Hostname label exceeds maximum length (63 characters)"},
      {"IPv4 part above 255", set_addr, "192.168.1.256", false, "Invalid IPv4 address format"},
      {"IPv4 first part above 255", set_addr, "300.1.1.1", false, "Invalid IPv4 address format"},
      {"three parts", set_addr, "10.0.1", false, "Invalid IPv4 address format"},
      {"IPv6 text for IPv4", set_addr, "fd00::1", false, "Invalid IPv4 address format"},
      {"word for IPv6", set_addr6, "abc", false, "Invalid IPv6 address: abc"},
      {"bad IPv4 without colon", set_addr6, "10.0.0.300", false, "Invalid IPv6 address: 10.0.0.300"},
      {"two double colons", set_addr6, "fd00::1::2", false, "Invalid IPv6 address: fd00::1::2"},
      {"zone suffix", set_addr6, "fe80::1%q0", false, "Invalid IPv6 address: fe80::1%q0"},
      {"300 characters", set_addr6, long300, false, ("Invalid IPv6 address: " + long300).substr(0, 255)},
      {"interface not an address", set_interface, "eth0", false, "Invalid interface IPv4 address format"},
      {"interface IPv4 part above 255", set_interface, "10.0.0.256", false, "Invalid interface IPv4 address format"},
      {"loopback interface", set_interface, "127.0.0.1", false,
       "Interface 127.0.0.1 is not an active non-loopback adapter"},
      {"unknown interface", set_interface, "198.51.100.77", false,
       "Interface 198.51.100.77 is not an active non-loopback adapter"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    snapshot before = take_snapshot();
    // Without this, a setter that fails but stores no message could pass on the text left by the
    // case before it.
    store_error("sentinel");
    EXPECT_EQ(c.call(c.absent ? nullptr : c.arg.c_str()), -1);
    EXPECT_EQ(std::string(mdns_last_error()), c.message);
    // A rejected value must leave all four settings alone, not only the one it was meant for.
    EXPECT_EQ(take_snapshot(), before);
  }
}

TEST_F(HostSettings, HostnameOf63CharactersIsStoredWhole) {
  // 63 characters is the longest label the setter takes; the table of bad inputs has the first
  // length refused, 64.
  std::string label(63, 'h');
  EXPECT_EQ(mdns_set_hostname(label.c_str()), 0);
  EXPECT_EQ(std::string(g_ctx.responder.host.hostname), label);
  EXPECT_EQ(mdns_set_hostname("Büro Drucker"), 0);  // only dots and length are checked
  EXPECT_STREQ(g_ctx.responder.host.hostname, "Büro Drucker");
}

TEST_F(HostSettings, SuccessKeepsTheLastMessage) {
  // This failure plants the message. The two successes after it must neither clear nor replace it,
  // so the message alone does not tell whether the latest call failed; the return value does.
  EXPECT_EQ(mdns_set_addr("999.1.1.1"), -1);
  EXPECT_EQ(mdns_set_hostname("office"), 0);
  EXPECT_EQ(mdns_set_addr("10.1.2.3"), 0);
  EXPECT_STREQ(mdns_last_error(), "Invalid IPv4 address format");
}

TEST_F(HostSettings, Ipv4AddressIsStoredAsWrittenAndTheOldOneRemembered) {
  EXPECT_EQ(mdns_set_addr("10.1.2.3"), 0);
  EXPECT_STREQ(g_ctx.responder.host.addr, "10.1.2.3");
  // Taken only after the public setter has returned; the _locked function below expects the lock
  // to be held.
  lock_hold hold;
  // Our own announcement of the old address, heard back, is not a conflict.
  EXPECT_TRUE(addr_published_recently_locked(qmdns::g_ctx.responder.host, "192.0.2.10"));
  // The neighbouring address was never ours, which shows that the lookup does not accept just
  // anything.
  EXPECT_FALSE(addr_published_recently_locked(qmdns::g_ctx.responder.host, "192.0.2.11"));
}

// The window runs on the monotonic clock: a step of the wall clock does not
// end it, and only its own time does.
TEST_F(HostSettings, TheOldAddressIsRememberedForItsTimeWhateverTheWallClockDoes) {
  EXPECT_EQ(mdns_set_addr("10.1.2.4"), 0);
  lock_hold hold;
  // A day forward and a day back, in seconds.
  for (std::int64_t step : {86400, -86400}) {
    g_clock_offset_s.store(step);
    EXPECT_TRUE(addr_published_recently_locked(qmdns::g_ctx.responder.host, "192.0.2.10")) << step;
  }
  g_clock_offset_s.store(0);
  // One second past the window, now on the monotonic clock, with the wall clock back at its true
  // time.
  g_mono_offset_ms.store(static_cast<std::int64_t>(kRecentAddrMs) + 1000);
  EXPECT_FALSE(addr_published_recently_locked(qmdns::g_ctx.responder.host, "192.0.2.10"));
  // TearDown does not reset this offset, so the test does it itself.
  g_mono_offset_ms.store(0);
}

TEST_F(HostSettings, AbsentIpv4AddressIsDetected) {
  adapter_info rows[kMaxAdapters];
  // The result depends on the machine, so the test lists the adapters itself and works out from
  // them what to expect.
  int count = enumerate_adapters(rows);
  store_error("sentinel");
  EXPECT_EQ(mdns_set_addr(nullptr), 0);
  // Finding no adapter is not a failure: the call returns 0, falls back to loopback and leaves a
  // message to say so.
  if (count == 0) {
    EXPECT_STREQ(g_ctx.responder.host.addr, "127.0.0.1");
    EXPECT_STREQ(mdns_last_error(), "No non-loopback IPv4 adapter found; announcing on 127.0.0.1");
  } else {
    bool listed = false;
    // Any listed adapter will do, as the test does not settle which one detection prefers.
    for (int i = 0; i < count; ++i) listed = listed || std::strcmp(rows[i].ip, g_ctx.responder.host.addr) == 0;
    EXPECT_TRUE(listed) << g_ctx.responder.host.addr;
    // Successful detection leaves the earlier message in place.
    EXPECT_STREQ(mdns_last_error(), "sentinel");
  }
  EXPECT_EQ(mdns_set_addr(""), 0);  // empty asks for detection as well
  EXPECT_NE(std::string(g_ctx.responder.host.addr), "192.0.2.10");
}

TEST_F(HostSettings, Ipv6SetterTakesIpv6ClearsOnEmptyAndHandsIpv4On) {
  EXPECT_EQ(mdns_set_addr6("fd00:77::5"), 0);
  EXPECT_STREQ(g_ctx.responder.host.addr6, "fd00:77::5");
  EXPECT_EQ(mdns_set_addr6("FD00:0077:0:0::6"), 0);  // kept as the caller wrote it
  EXPECT_STREQ(g_ctx.responder.host.addr6, "FD00:0077:0:0::6");

  // IPv4 text is stored as the IPv4 address, and the IPv6 address set before it stays.
  EXPECT_EQ(mdns_set_addr6("10.9.8.7"), 0);
  EXPECT_STREQ(g_ctx.responder.host.addr, "10.9.8.7");
  EXPECT_STREQ(g_ctx.responder.host.addr6, "FD00:0077:0:0::6");

  // Empty clears the IPv6 address, whereas for the IPv4 setter it asks for detection; only NULL
  // detects IPv6.
  EXPECT_EQ(mdns_set_addr6(""), 0);
  EXPECT_STREQ(g_ctx.responder.host.addr6, "");
}

TEST_F(HostSettings, AbsentIpv6AddressIsDetectedOrLeftEmpty) {
  char expected[kLabelText];
  // The expected value comes from the detection itself, so the test holds on machines with and
  // without IPv6.
  auto_detect_ipv6(expected);
  EXPECT_EQ(mdns_set_addr6(nullptr), 0);
  EXPECT_STREQ(g_ctx.responder.host.addr6, expected);
}

TEST_F(HostSettings, InterfaceIsStoredWithoutStartingAndClearedByEmpty) {
  adapter_info rows[kMaxAdapters];
  // Without an adapter there is no address the setter would accept, so this part is skipped and
  // only the clearing is tested.
  if (enumerate_adapters(rows) > 0) {
    EXPECT_EQ(mdns_set_interface(rows[0].ip), 0);
    EXPECT_STREQ(g_ctx.responder.host.selected_if, rows[0].ip);
    // Choosing an interface must not start the responder.
    EXPECT_EQ(mdns_status(), 0);
  }
  EXPECT_EQ(mdns_set_interface(""), 0);
  EXPECT_STREQ(g_ctx.responder.host.selected_if, "");
  {
    lock_hold hold;
    // Written directly, since the setter would refuse this address unless an adapter has it. The
    // field must be filled again, or the NULL call below would have nothing to clear.
    copy_text(g_ctx.responder.host.selected_if, "192.0.2.10");
  }
  EXPECT_EQ(mdns_set_interface(nullptr), 0);
  EXPECT_STREQ(g_ctx.responder.host.selected_if, "");
  EXPECT_EQ(mdns_status(), 0);
}
