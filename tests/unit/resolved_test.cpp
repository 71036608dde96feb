// SPDX-License-Identifier: MIT
// The resolved-services report from responses fed to the message handler,
// the copies of every report into a caller's buffer, and the checks of
// mdns_query. No socket is open; browsing is switched on by its flag.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/dispatch.h"
#include "context.h"
#include "api/context.h"
#include "browser/browser.h"
#include "events/events.h"
#include "mdns.h"
#include "api/reports.h"
#include "sender.h"
#include "wire.h"

using namespace qmdns;
using nlohmann::json;
using qtest::a_rec;
using qtest::aaaa_rec;
using qtest::ptr_rec;
using qtest::raw_record;
using qtest::srv_rec;
using qtest::txt_rec;

namespace {

// Record type for the goodbyes below, which are written out field by field because they need a TTL
// of 0.
constexpr std::uint16_t SRV = 33;

// Each test feeds responses to the message handler on its own thread and then reads the report
// made from the cache, so no waiting is needed between feed() and report(). The fixture switches
// browsing on before a test and off after it.
class Resolved : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_frame();
    // With a socket open, real traffic could add records beside the fed ones, and the exact row
    // counts would no longer hold.
    ASSERT_EQ(g_ctx.sockets.sock4.load(), -1);
    qtest::start_fed_browsing();
  }
  void TearDown() override {
    qtest::stop_fed_browsing();
  }

  static void feed(const std::vector<raw_record>& answers) {
    const auto msg = qtest::make_response(0, answers);
    const sender_info from = qtest::sender("10.77.0.2");
    process_incoming(qmdns::g_ctx, msg.data(), msg.size(), &from);
  }

  // Parses without exceptions: broken text gives a discarded value, which fails the expectation
  // and is replaced by an empty array, so the caller's own size check can still run.
  static json report() {
    const std::string text = mdns_resolved_services();
    json doc = json::parse(text, nullptr, false);
    EXPECT_TRUE(doc.is_array()) << text;
    return doc.is_array() ? doc : json::array();
  }
};

}  // namespace

TEST_F(Resolved, OneRowPerInstanceJoinedFromTheCache) {
  // Sixteen address bytes with only the first and last set: fd00::2.
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0xfd;
  v6[15] = 2;
  // The instance label "Living Room.2" holds a dot: one label on the wire.
  feed({ptr_rec("_services._dns-sd._udp.local", "_http._tcp.local"),
        ptr_rec("_http._tcp.local", "Living Room\\.2._http._tcp.local"),
        srv_rec("Living Room\\.2._http._tcp.local", 8080, "peer.local"),
        txt_rec("Living Room\\.2._http._tcp.local", {"path=/x", "ro", "empty="}), a_rec("peer.local", "10.77.0.2"),
        aaaa_rec("peer.local", v6), ptr_rec("_ipp._tcp.local", "Printer._ipp._tcp.local"),
        srv_rec("solo._ssh._tcp.local", 22, "peer.local")});
  // The three instances are known to different degrees: the first by PTR, SRV and TXT, "Printer"
  // by its PTR alone, and "solo" by its SRV alone. The enumeration PTR adds no row.
  json rows = report();
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_LE(rows[0]["expires_in"].get<int>(), 120) << "the shortest of the joined records counts";
  // The remaining lifetime depends on the clock, so it is checked as a range and then erased; the
  // rest of each row can be compared exactly.
  for (auto& r : rows) {
    EXPECT_GT(r["expires_in"].get<int>(), 0);
    EXPECT_LE(r["expires_in"].get<int>(), 4500);
    r.erase("expires_in");
  }
  EXPECT_EQ(rows[0], json::parse(R"({"instance":"Living Room.2","type":"_http._tcp","domain":"local",
    "name":"Living Room\\.2._http._tcp.local","host":"peer.local","port":8080,
    "txt":{"path":"/x","ro":true,"empty":""},"txt_strings":["path=/x","ro","empty="],
    "addresses":["10.77.0.2","fd00::2"],"from":"10.77.0.2","interface":"","family":4})"));
  // A PTR alone is enough for a row; what the missing SRV and TXT would supply stays empty, with
  // port 0.
  EXPECT_EQ(rows[1], json::parse(R"({"instance":"Printer","type":"_ipp._tcp","domain":"local",
    "name":"Printer._ipp._tcp.local","host":"","port":0,"txt":{},"txt_strings":[],"addresses":[],
    "from":"10.77.0.2","interface":"","family":4})"));
  EXPECT_EQ(rows[2]["instance"], "solo");
  EXPECT_EQ(rows[2]["type"], "_ssh._tcp");
  EXPECT_EQ(rows[2]["port"], 22);
  // The addresses come through the SRV target, so both instances on peer.local share the same two.
  EXPECT_EQ(rows[2]["addresses"], json::parse(R"(["10.77.0.2","fd00::2"])"));

  // A goodbye of the SRV record leaves the instance unresolved, not gone.
  feed({{"Living Room\\.2._http._tcp.local", SRV, 0x8001, 0, qtest::rdata_srv(8080, "peer.local")}});
  g_mono_offset_ms.fetch_add(1001);  // a goodbye takes effect one second later
  rows = report();
  // The clock offset is global. It is taken back before the assertions, so a failing ASSERT cannot
  // leave the clock shifted for later tests.
  g_mono_offset_ms.fetch_sub(1001);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["host"], "");
  EXPECT_EQ(rows[0]["addresses"], json::array());
}

// RFC 6763, section 6: the first "=" splits, a key alone is true, "key="
// is empty, keys ignore case and the first counts; values hold any bytes.
TEST_F(Resolved, TxtStringsBecomeOneObjectAndStayAsSent) {
  // Each row has two expected forms. The object drops duplicates and strings without a usable key,
  // while the list keeps every string in order, so nothing sent is lost from the report.
  struct row {
    const char* what;
    std::vector<std::string> strings;
    const char* object;
    const char* as_sent = nullptr;  // the strings in the report, when they are not all UTF-8 text
  } cases[] = {
      {"two pairs", {"a=1", "b=two words"}, R"({"a":"1","b":"two words"})"},
      {"a semicolon inside a value", {"semi=a;b"}, R"({"semi":"a;b"})"},
      {"a bare key", {"flag"}, R"({"flag":true})"},
      {"an empty value", {"k="}, R"({"k":""})"},
      {"duplicates, any case", {"k=1", "K=2", "k=3"}, R"({"k":"1"})"},
      {"an empty key", {"=novalue", "x=y"}, R"({"x":"y"})"},
      {"quotes and backslashes", {"q=\"quoted\"\\", "u=\xc3\xbc"}, R"({"q":"\"quoted\"\\","u":"ü"})"},
      {"a second =", {"eq=a=b"}, R"({"eq":"a=b"})"},
      {"binary, a zero byte included", {std::string("bin=\0\x01\xfe\xff", 8)}, R"({"bin":{"base64":"AAH+/w=="}})",
       R"([{"base64":"YmluPQAB/v8="}])"},
      {"a key that is not UTF-8", {"\xff=1", "ok=1"}, R"({"ok":"1"})", R"([{"base64":"/z0x"},"ok=1"])"},
      {"the empty record", {""}, R"({})"},
  };
  // In the binary row the string is built with an explicit length of 8, four bytes of "bin=" and
  // four of value; without it the text would end at the zero byte.
  for (const row& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows use the same instance name, so records left from the row before would mix into this
    // one.
    mdns_browse_clear();
    feed({srv_rec("x._t._tcp.local", 1, "h.local"), txt_rec("x._t._tcp.local", c.strings)});
    const json rows = report();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["txt"], json::parse(c.object));
    // The strings as sent.
    EXPECT_EQ(rows[0]["txt_strings"], c.as_sent != nullptr ? json::parse(c.as_sent) : json(c.strings));
  }
}

// Names are written escaped (RFC 6763, 4.3), so a dot or backslash inside
// a label is never taken for a label's end, and the report splits the
// instance from its type at the dots that are.
TEST_F(Resolved, NamesAreEscapedAndSplitAtTheirLabels) {
  struct row {
    const char* escaped;  // the name on the wire, as put_name reads it, and as reported
    const char* instance;
    const char* type;
    const char* domain;
  } cases[] = {
      {"Living Room\\.2._http._tcp.local", "Living Room.2", "_http._tcp", "local"},
      {"back\\\\slash._http._tcp.local", "back\\slash", "_http._tcp", "local"},
      {"ends with a dot\\.._http._tcp.local", "ends with a dot.", "_http._tcp", "local"},
      {"x\\._udp\\.y._http._tcp.local", "x._udp.y", "_http._tcp", "local"},
      {"dots\\.._http._tcp.zone\\.with\\.dots.test", "dots.", "_http._tcp", "zone\\.with\\.dots.test"},
  };
  // In "x\\._udp\\.y" the escaped dots keep "_udp" inside the first label, so it is not taken for
  // the protocol and the split happens at "_http._tcp".
  for (const row& c : cases) {
    SCOPED_TRACE(c.escaped);
    mdns_browse_clear();
    feed({srv_rec(c.escaped, 1, "h\\.x.local")});
    const json rows = report();
    ASSERT_EQ(rows.size(), 1u);
    // The full name keeps its escapes, while the instance is given as plain text: it is a single
    // label, so its dots cannot be mistaken for separators.
    EXPECT_EQ(rows[0]["name"], c.escaped);
    EXPECT_EQ(rows[0]["instance"], c.instance);
    EXPECT_EQ(rows[0]["type"], c.type);
    EXPECT_EQ(rows[0]["domain"], c.domain);
    EXPECT_EQ(rows[0]["host"], "h\\.x.local");
    // The cache report writes names in the same escaped form, so names from the two reports can be
    // compared directly.
    const json cached = json::parse(mdns_browse_results());
    EXPECT_EQ(cached[0]["name"], c.escaped);
  }
}

// Names browsed through a DNS server carry a domain of any length, and that
// zone's own enumeration PTR names types, not instances.
TEST_F(Resolved, InstancesOfAZoneOfSeveralLabelsAreSplitFromTheProtocolLabel) {
  // Five records give two rows. The enumeration PTR names a type, the PTR and SRV of "Web.v2" join
  // into one row, and the last SRV has "c", a label without an underscore, right before "_tcp" and
  // is left out. The dot in "Web.v2" is not escaped here, so the instance spans two labels.
  feed({ptr_rec("_services._dns-sd._udp.sub.example.test", "_http._tcp.sub.example.test"),
        ptr_rec("_http._tcp.sub.example.test", "Web.v2._http._tcp.sub.example.test"),
        srv_rec("Web.v2._http._tcp.sub.example.test", 80, "h.example.test"),
        srv_rec("x._udp._ssh._tcp.example.test", 1, "h.example.test"), srv_rec("a._b.c._tcp.example.test", 1, "h")});
  const json rows = report();
  ASSERT_EQ(rows.size(), 2u) << rows;
  EXPECT_EQ(rows[0]["instance"], "Web.v2");
  EXPECT_EQ(rows[0]["type"], "_http._tcp");
  EXPECT_EQ(rows[0]["domain"], "sub.example.test");
  EXPECT_EQ(rows[0]["port"], 80);
  // The rightmost protocol label decides; an instance label may hold "_udp" itself.
  EXPECT_EQ(rows[1]["instance"], "x._udp");
  EXPECT_EQ(rows[1]["type"], "_ssh._tcp");
  EXPECT_EQ(rows[1]["domain"], "example.test");
}

TEST_F(Resolved, NamesNotOfTheInstanceFormAreLeftOut) {
  // None of the three instance names has a protocol label. The PTR's own name is well formed, but
  // its target x.local is the instance, and that is what counts.
  feed({srv_rec("plain.local", 1, "h.local"), ptr_rec("_t._tcp.local", "x.local"), srv_rec("a.b.c.local", 1, "h.local")});
  EXPECT_EQ(report(), json::array());
}

// Every _copy form against its pointer-returning report.
TEST_F(Resolved, CopiesReturnTheWholeLengthAsSnprintfDoes) {
  // A cached instance and an own service give the reports some content, so that cutting them short
  // can be seen.
  feed({ptr_rec("_http._tcp.local", "web._http._tcp.local"), srv_rec("web._http._tcp.local", 80, "peer.local")});
  ASSERT_EQ(mdns_add_service("_http._tcp", "Mine", 80, "{\"a\":\"1\"}"), 0);
  struct report_pair {
    const char* name;
    const char* (*report)();
    int32_t (*copy)(char*, int32_t);
  } pairs[] = {
      {"stats", mdns_stats, mdns_stats_copy},
      {"interfaces", mdns_interfaces, mdns_interfaces_copy},
      {"browse results", mdns_browse_results, mdns_browse_results_copy},
      {"resolved services", mdns_resolved_services, mdns_resolved_services_copy},
  };
  for (const report_pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const std::string whole = p.report();
    const int len = static_cast<int>(whole.size());
    EXPECT_FALSE(json::parse(whole, nullptr, false).is_discarded());
    // A null buffer is accepted with size 0, which lets a caller ask for the length first.
    EXPECT_EQ(p.copy(nullptr, 0), len);
    // Filled with 'x' and longer than needed, so a missing terminator would make the text read
    // back too long.
    std::vector<char> buf(static_cast<std::size_t>(len) + 8, 'x');
    // One byte more than the length is the smallest size that holds the whole text and its
    // terminator.
    EXPECT_EQ(p.copy(buf.data(), len + 1), len);
    EXPECT_EQ(std::string(buf.data()), whole);
    // Size 10 leaves room for 9 characters and the terminator. The result is still the full
    // length, and a result not below the size tells the caller that the text was cut.
    EXPECT_EQ(p.copy(buf.data(), 10), len);
    EXPECT_EQ(std::string(buf.data()), whole.substr(0, 9));
    // Room for the terminator only: the text becomes empty, but the full length is still returned.
    EXPECT_EQ(p.copy(buf.data(), 1), len);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(p.copy(nullptr, 4), -1);
    EXPECT_STREQ(mdns_last_error(), "Buffer cannot be NULL when its size is not 0");
    EXPECT_EQ(p.copy(buf.data(), -3), -1);
    EXPECT_STREQ(mdns_last_error(), "Buffer size cannot be negative");
    EXPECT_EQ(std::string(p.report()), whole) << "a copy leaves the static text alone";
  }
  // Taken out again so that the added service does not stay registered for the tests that follow.
  mdns_clear_services();
}

TEST_F(Resolved, CopyLeavesATextAnotherCallerHolds) {
  feed({srv_rec("one._t._tcp.local", 1, "h.local")});
  // This is the pointer itself, into the report's static text; the next line takes the copy to
  // compare with.
  const char* held = mdns_resolved_services();
  const std::string before = held;
  feed({srv_rec("two._t._tcp.local", 2, "h.local")});
  char buf[4096];
  // The copying form is used here because the pointer-returning one would write the new report
  // into the text being held.
  ASSERT_GT(mdns_resolved_services_copy(buf, sizeof buf), 0);
  // Shows that the second response did change the report; otherwise the unchanged held text would
  // prove nothing.
  EXPECT_NE(std::string(buf), before);
  EXPECT_EQ(std::string(held), before);
}

// Readers on several threads while the handler changes the cache: every copy
// is one whole, valid document.
TEST_F(Resolved, SeveralThreadsCopyReportsWhileTheCacheChanges) {
  std::atomic<bool> stop{false};
  std::atomic<int> invalid{0}, copies{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while the threads start. The rest
    // is captured by reference and stays alive until the joins below.
    readers.emplace_back([&, t] {
      std::vector<char> buf(std::size_t{1} << 20);  // longer than any of these reports
      // Thread t keeps to entry t, so each of the four reports has one reader of its own.
      int32_t (*const copy[])(char*, int32_t) = {mdns_resolved_services_copy, mdns_browse_results_copy,
                                                  mdns_events_copy, mdns_stats_copy};
      while (!stop.load()) {
        const int32_t len = copy[t](buf.data(), static_cast<int32_t>(buf.size()));
        // A negative result is an error and one not below the buffer size means a cut text.
        // Failures are counted here and asserted once on the main thread.
        if (len < 0 || len >= static_cast<int32_t>(buf.size()) ||
            json::parse(buf.data(), nullptr, false).is_discarded())
          ++invalid;
        ++copies;
      }
    });
  }
  // 400 rounds over 40 names rewrite each instance ten times, with a new port and TXT string each
  // time, while the address of h.local alternates between two values.
  for (int i = 0; i < 400; ++i) {
    const std::string inst = "svc" + std::to_string(i % 40) + "._t._tcp.local";
    feed({ptr_rec("_t._tcp.local", inst), srv_rec(inst, static_cast<std::uint16_t>(1000 + i), "h.local"),
          txt_rec(inst, {"i=" + std::to_string(i)}), a_rec("h.local", i % 2 ? "10.0.0.1" : "10.0.0.2")});
    // Every seventh round also withdraws the SRV it has just fed, so the readers meet expiring
    // records as well as changing ones.
    if (i % 7 == 0) feed({{inst, SRV, 0x8001, 0, qtest::rdata_srv(1, "h.local")}});
  }
  while (copies.load() < 400) std::this_thread::yield();
  // At least 400 copies, counted over all threads, exist by now. Without that wait a quick main
  // thread could end the test before the readers had done much.
  stop.store(true);
  // The joins must come before the counter is read and before the locals the threads refer to are
  // destroyed.
  for (auto& r : readers) r.join();
  EXPECT_EQ(invalid.load(), 0);
}

TEST_F(Resolved, QueryChecksItsArgumentsInOrder) {
  // One byte over the label limit, while label63 below is exactly at it and passes the name check.
  const std::string label64(64, 'a');
  const std::string label63 = std::string(63, 'c') + ".local";
  std::string long_name;
  // Five labels of 60 bytes, each valid alone, with their dots and "local" make 310 characters, so
  // only the total length is at fault.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  long_name += "local";
  const char* empty = "Query name cannot be empty";
  const char* bad_name = "Query name must be labels of 1 to 63 bytes, at most 255 bytes in all";
  const char* off = "Browsing is off: start it with mdns_browse_start before mdns_query";
  // No socket is open in these tests, so this message is as far as a valid query gets: a row
  // expecting it has passed the checks of name, type and browsing.
  const char* no_socket = "Browsing has no socket open to send the query on";
  struct row {
    const char* name;
    int32_t type;
    bool browsing;
    const char* message;
  } cases[] = {
      {nullptr, 1, true, empty},
      {"", 1, true, empty},
      {"a..local", 1, true, bad_name},
      {".local", 1, true, bad_name},
      {label64.c_str(), 1, true, bad_name},
      {long_name.c_str(), 1, true, bad_name},
      {"printer.local", 0, true, "Record type 0 is not one of 1 (A), 12 (PTR), 16 (TXT), 28 (AAAA), 33 (SRV)"},
      {"printer.local", 255, true, "Record type 255 is not one of 1 (A), 12 (PTR), 16 (TXT), 28 (AAAA), 33 (SRV)"},
      {"printer.local", 1, false, off},
      {"printer.local", 1, true, no_socket},
      {"printer.local.", 28, true, no_socket},  // one trailing dot is the root
      {"_ipp._tcp.local", 12, true, no_socket},
      {"x._ipp._tcp.local", 33, true, no_socket},
      {"x._ipp._tcp.local", 16, true, no_socket},
      {label63.c_str(), 1, true, no_socket},
  };
  for (const row& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " type " + std::to_string(c.type));
    // The flag is set directly, so a row can have browsing on without a socket being opened.
    g_ctx.browser.browsing.store(c.browsing ? 1 : 0);
    EXPECT_EQ(mdns_query(c.name, c.type), -1);
    EXPECT_STREQ(mdns_last_error(), c.message);
  }
}
