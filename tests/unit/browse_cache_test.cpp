// The browse cache and its report. The clocks are moved with g_clock_offset_s
// (the wall clock, which dates the rows) and g_mono_offset_ms (the monotonic
// clock, which expires them); every document is read back with a strict JSON
// parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "browser.h"
#include "loop.h"
#include "mdns.h"

using namespace qmdns;
using nlohmann::json;

namespace {

constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, SRV = 33;
constexpr std::int64_t T = 1700000000;  // a fixed moment, in whole seconds

// Puts the library's wall clock at s seconds, and moves its monotonic clock
// by as much as the wall clock moved from T.
void set_now(std::int64_t s) {
  g_clock_offset_s.store(s - static_cast<std::int64_t>(std::time(nullptr)));
  g_mono_offset_ms.store((s - T) * 1000);
}

// Runs body until it ran within one second of the wall clock, so that the
// seconds it set with set_now held throughout. body must start from scratch
// and keep its findings for assertions made after it.
template <class F>
void within_one_second(F body) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t start = std::time(nullptr);
    body();
    if (std::time(nullptr) == start) return;
  }
}

void clear_cache() {
  lock_hold hold;
  std::memset(g_browse, 0, sizeof g_browse);
  g_browse_count = 0;
}

void put(const char* name, std::uint16_t type, std::uint32_t ttl = 120, const char* ip = nullptr, int port = 0,
         const char* target = nullptr, const char* txt = nullptr, const char* from = "10.77.0.2") {
  lock_hold hold;
  browse_upsert(name, type, ip, port, target, txt, from, ttl);
}

json results() {
  const std::string text = mdns_browse_results();
  json doc = json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << text.substr(0, 400);
  EXPECT_TRUE(doc.is_array());
  return doc;
}

std::vector<std::pair<std::string, int>> keys() {
  lock_hold hold;
  std::vector<std::pair<std::string, int>> out;
  for (int i = 0; i < g_browse_count; ++i) out.emplace_back(g_browse[i].name, g_browse[i].rrtype);
  return out;
}

bool all_zero(const browse_entry& e) {
  const auto* p = reinterpret_cast<const unsigned char*>(&e);
  for (std::size_t i = 0; i < sizeof e; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Live entries first with a name each, then nothing but zero bytes.
void expect_contiguous() {
  lock_hold hold;
  for (int i = 0; i < kMaxBrowse; ++i) {
    if (i < g_browse_count)
      EXPECT_NE(g_browse[i].name[0], '\0') << "entry " << i;
    else
      EXPECT_TRUE(all_zero(g_browse[i])) << "entry " << i;
  }
}

class BrowseCache : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_frame();
    clear_cache();
  }
  void TearDown() override {
    g_clock_offset_s.store(0);
    g_mono_offset_ms.store(0);
    clear_cache();
  }
};

}  // namespace

TEST_F(BrowseCache, EmptyCacheGivesAnEmptyArray) { EXPECT_STREQ(mdns_browse_results(), "[]"); }

TEST_F(BrowseCache, KeysAreTypeAndNameWithoutRegardToCase) {
  const std::string long_name(600, 'n');
  struct row {
    const char* what;
    std::vector<std::pair<std::string, std::uint16_t>> stores;
    std::vector<std::pair<std::string, int>> entries;
  };
  const row rows[] = {
      {"two letter cases, one type", {{"Web.local", A}, {"wEB.LOCAL", A}}, {{"Web.local", A}}},
      {"one name, two types", {{"web.local", A}, {"web.local", TXT}}, {{"web.local", A}, {"web.local", TXT}}},
      {"empty name", {{"", A}}, {}},
      {"name cut to 511", {{long_name, PTR}}, {{long_name.substr(0, 511), PTR}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    clear_cache();
    for (const auto& [name, type] : r.stores) put(name.c_str(), type);
    EXPECT_EQ(keys(), r.entries);
    expect_contiguous();
  }
}

TEST_F(BrowseCache, RefreshFillsInWhatItCarriesAndErasesNothing) {
  put("web._http._tcp.local", SRV, 120, nullptr, 8080, "peer.local", nullptr, "10.77.0.2");
  put("web._http._tcp.local", TXT, 4500, nullptr, 0, nullptr, "a=1", "10.77.0.2");
  put("peer.local", A, 120, "10.77.0.2");
  put("web._http._tcp.local", SRV, 60, nullptr, 0, "", nullptr, "10.77.0.3");
  put("web._http._tcp.local", TXT, 4500, nullptr, 0, nullptr, "", "");
  put("PEER.local", A, 120, "", 0, nullptr, nullptr, "10.77.0.4");
  lock_hold hold;
  ASSERT_EQ(g_browse_count, 3);
  const browse_entry& srv = g_browse[0];
  EXPECT_EQ(srv.port, 8080);
  EXPECT_STREQ(srv.target, "peer.local");
  EXPECT_STREQ(srv.from, "10.77.0.3");
  EXPECT_EQ(srv.ttl, 60u);
  EXPECT_STREQ(g_browse[1].txt, "a=1");
  EXPECT_STREQ(g_browse[1].from, "10.77.0.2");
  EXPECT_STREQ(g_browse[2].name, "peer.local");
  EXPECT_STREQ(g_browse[2].ip, "10.77.0.2");
  EXPECT_STREQ(g_browse[2].from, "10.77.0.4");
}

TEST_F(BrowseCache, ZeroTtlWithdrawsAndTheLastEntryFillsTheHole) {
  put("a.local", A);
  put("b.local", A);
  put("c.local", A);
  std::vector<unsigned char> before(sizeof g_browse);
  {
    lock_hold hold;
    std::memcpy(before.data(), g_browse, sizeof g_browse);
  }
  put("nobody.local", A, 0);
  put("a.local", TXT, 0);
  {
    lock_hold hold;
    EXPECT_EQ(g_browse_count, 3);
    EXPECT_EQ(std::memcmp(before.data(), g_browse, sizeof g_browse), 0) << "withdrawing an uncached record";
  }
  put("A.LOCAL", A, 0);
  EXPECT_EQ(keys(), (std::vector<std::pair<std::string, int>>{{"c.local", A}, {"b.local", A}}));
  expect_contiguous();
  {
    lock_hold hold;
    browse_remove_locked(-1);
    browse_remove_locked(2);
    EXPECT_EQ(g_browse_count, 2);
  }
}

TEST_F(BrowseCache, TtlIsCutTo86400) {
  struct row {
    std::uint32_t given, stored;
  };
  const row rows[] = {{1, 1}, {86400, 86400}, {86401, 86400}, {0x80000000u, 86400}, {0xFFFFFFFFu, 86400}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.given);
    clear_cache();
    const std::uint64_t before = mono_ms();
    put("x.local", A, r.given);
    const std::uint64_t after = mono_ms();
    lock_hold hold;
    EXPECT_EQ(g_browse[0].ttl, r.stored);
    EXPECT_GE(g_browse[0].expires_ms, before + std::uint64_t{r.stored} * 1000);
    EXPECT_LE(g_browse[0].expires_ms, after + std::uint64_t{r.stored} * 1000);
    EXPECT_EQ(g_browse[0].last_seen % 1000, 0u);
  }
}

TEST_F(BrowseCache, FullCacheReplacesTheEntryHeardLongestAgo) {
  char name[32];
  int strict_min = -1, tie_first = -1, tie_second = -1, count = 0;
  within_one_second([&] {
    clear_cache();
    for (int i = 0; i < kMaxBrowse; ++i) {
      set_now(i == 9 ? T : T + 5);  // entry 9 is the oldest
      std::snprintf(name, sizeof name, "e%d.local", i);
      put(name, A);
    }
    set_now(T + 6);
    put("new1.local", A);
    lock_hold hold;
    strict_min = std::strcmp(g_browse[9].name, "new1.local") == 0 ? 9 : -1;
    // Now every entry but 9 was stored at T + 5: the lowest index gives way.
    browse_upsert("new2.local", A, nullptr, 0, nullptr, nullptr, "", 120);
    browse_upsert("new3.local", A, nullptr, 0, nullptr, nullptr, "", 120);
    tie_first = std::strcmp(g_browse[0].name, "new2.local") == 0 ? 0 : -1;
    tie_second = std::strcmp(g_browse[1].name, "new3.local") == 0 ? 1 : -1;
    count = g_browse_count;
  });
  EXPECT_EQ(strict_min, 9);
  EXPECT_EQ(tie_first, 0);
  EXPECT_EQ(tie_second, 1);
  EXPECT_EQ(count, kMaxBrowse);
  lock_hold hold;
  EXPECT_STREQ(g_browse[2].name, "e2.local");
  EXPECT_STREQ(g_browse[10].name, "e10.local");
}

TEST_F(BrowseCache, EntryExpiresAtTheExactMillisecond) {
  int before_expiry = -1, at_expiry = -1;
  std::vector<std::pair<std::string, int>> survivors;
  within_one_second([&] {
    clear_cache();
    set_now(T);
    put("short1.local", A, 10);
    put("short2.local", A, 10);
    put("long.local", A, 11);
    set_now(T + 9);
    {
      lock_hold hold;
      browse_prune_locked();
      before_expiry = g_browse_count;
    }
    set_now(T + 10);
    lock_hold hold;
    browse_prune_locked();  // two neighbours at once: the walk looks at index 0 twice
    at_expiry = g_browse_count;
  });
  EXPECT_EQ(before_expiry, 3);
  EXPECT_EQ(at_expiry, 1);
  EXPECT_EQ(keys(), (std::vector<std::pair<std::string, int>>{{"long.local", A}}));
  expect_contiguous();
}

TEST_F(BrowseCache, RowFormAndExpiresInRoundedUp) {
  std::string text;
  json doc;
  within_one_second([&] {
    clear_cache();
    set_now(T);
    put("web.local", A, 120, "10.77.0.9", 0, nullptr, nullptr, "10.77.0.2");
    set_now(T + 10);
    text = mdns_browse_results();
  });
  EXPECT_EQ(text,
            "[{\"name\":\"web.local\",\"rrtype\":1,\"ip\":\"10.77.0.9\",\"port\":0,\"target\":\"\",\"txt\":\"\","
            "\"from\":\"10.77.0.2\",\"last_seen\":1700000000000,\"ttl\":120,\"expires_in\":110}]");
  doc = json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
}

TEST_F(BrowseCache, ResultsPruneExpiredEntries) {
  set_now(T);
  put("gone.local", A, 5);
  put("kept.local", A, 500);
  set_now(T + 100);
  json doc = results();
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["name"], "kept.local");
  EXPECT_EQ(g_browse_count, 1);
}

// A step of the wall clock, either way, is not time passing: the cache keeps
// its entries across a jump of a day ahead, and still expires them on time
// after a jump back.
TEST_F(BrowseCache, WallClockStepsNeitherEmptyNorFreezeTheCache) {
  put("web.local", A, 10);
  g_clock_offset_s.store(86400 * 2);
  json doc = results();
  ASSERT_EQ(doc.size(), 1u) << "a jump ahead emptied the cache";
  EXPECT_GE(doc[0]["expires_in"], 9);
  EXPECT_LE(doc[0]["expires_in"], 10);
  g_clock_offset_s.store(-86400 * 2);
  g_mono_offset_ms.store(10000);
  EXPECT_EQ(results().size(), 0u) << "a jump back froze the cache";
}

// The prune is one job, due at the earliest expiry: no tick while nothing expires.
TEST_F(BrowseCache, PruneIsDueAtTheNextExpiry) {
  loop_cancel(job_kind::cache_prune, 0);
  put("late.local", A, 300);
  put("soon.local", A, 20);
  put("later.local", A, 600);
  std::uint64_t due = 0, soon = 0, late = 0;
  {
    lock_hold hold;
    soon = g_browse[1].expires_ms;
    late = g_browse[0].expires_ms;
  }
  ASSERT_TRUE(loop_job_due(job_kind::cache_prune, 0, &due));
  EXPECT_EQ(due, soon);
  // Running it at that time removes the one entry and moves it to the next expiry.
  g_mono_offset_ms.store(20000);
  EXPECT_GE(loop_run_due(soon + 1), 1);
  EXPECT_EQ(keys(), (std::vector<std::pair<std::string, int>>{{"late.local", A}, {"later.local", A}}));
  ASSERT_TRUE(loop_job_due(job_kind::cache_prune, 0, &due));
  EXPECT_EQ(due, late);
  loop_cancel(job_kind::cache_prune, 0);
}

TEST_F(BrowseCache, HostileTextsStayValidJson) {
  const std::string quote_and_backslash = "a\"b\\c";
  const std::string control = std::string("tab\there\nnl\x01\x1f") + "end";
  const std::string bad_utf8 = "caf\xC3 \xFF\xFE \xED\xA0\x80 ok";
  const std::string good_utf8 = "caf\xC3\xA9 \xE2\x82\xAC";
  put(quote_and_backslash.c_str(), PTR, 120, nullptr, 0, quote_and_backslash.c_str());
  put(control.c_str(), SRV, 120, nullptr, 1, control.c_str());
  put(bad_utf8.c_str(), TXT, 120, nullptr, 0, nullptr, bad_utf8.c_str(), bad_utf8.c_str());
  put(good_utf8.c_str(), TXT, 120, nullptr, 0, nullptr, quote_and_backslash.c_str());
  json doc = results();
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc[0]["name"], quote_and_backslash);
  EXPECT_EQ(doc[0]["target"], quote_and_backslash);
  EXPECT_EQ(doc[1]["name"], control);
  EXPECT_EQ(doc[1]["target"], control);
  const std::string repaired = doc[2]["txt"];
  EXPECT_NE(repaired.find("\xEF\xBF\xBD"), std::string::npos) << "invalid bytes shown as U+FFFD";
  EXPECT_NE(repaired.find(" ok"), std::string::npos);
  EXPECT_EQ(doc[2]["from"], doc[2]["txt"]);
  EXPECT_EQ(doc[3]["name"], good_utf8);
  EXPECT_EQ(doc[3]["txt"], quote_and_backslash);
  EXPECT_NE(std::string(g_browse_buffer).find("\"txt\":\"a\\\"b\\\\c\""), std::string::npos);
}

TEST_F(BrowseCache, OverlongDocumentKeepsOnlyWholeRows) {
  // Rows of about 3.2 KB (the backslashes double when escaped): five fit the
  // 16 KB document, the sixth does not, and a short row after it still does.
  const std::string long_name(511, 'n');
  const std::string long_target(511, 't');
  const std::string backslashes(1023, '\\');
  for (int i = 0; i < 6; ++i) {
    std::string name = long_name;
    name[0] = static_cast<char>('a' + i);
    put(name.c_str(), TXT, 120, nullptr, 0, long_target.c_str(), backslashes.c_str());
  }
  put("short.local", A, 120, "10.77.0.9");
  const std::string text = mdns_browse_results();
  EXPECT_LT(text.size(), kBrowseBuffer);
  EXPECT_EQ(text.back(), ']');
  json doc = results();
  ASSERT_EQ(doc.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(doc[i]["txt"], backslashes);
    EXPECT_EQ(doc[i]["target"], long_target);
  }
  EXPECT_EQ(doc[5]["name"], "short.local");
  EXPECT_EQ(doc[5]["ip"], "10.77.0.9");
}

TEST_F(BrowseCache, RowsOfWorstCaseEscapingAreWholeOrAbsent) {
  // Every byte a control character: each escapes to six, so one row takes
  // about 12 KB and a second cannot follow it.
  std::string name(511, '\x01');
  const std::string txt(1023, '\x02');
  const std::string target(511, '\x03');
  const std::string from(63, '\x04');
  for (char first : {'a', 'b'}) {
    name[0] = first;
    put(name.c_str(), TXT, 120, from.c_str(), 0, target.c_str(), txt.c_str(), from.c_str());
  }
  put("short.local", A);
  json doc = results();
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["name"], "a" + std::string(510, 1));
  EXPECT_EQ(doc[0]["txt"], txt);
  EXPECT_EQ(doc[0]["ip"], from);
  EXPECT_EQ(doc[1]["name"], "short.local");
}

TEST_F(BrowseCache, ClearEmptiesEverything) {
  for (const char* n : {"a.local", "b.local", "c.local"}) put(n, PTR, 120, nullptr, 0, "x.local");
  EXPECT_EQ(mdns_browse_clear(), 0);
  EXPECT_STREQ(mdns_browse_results(), "[]");
  EXPECT_EQ(g_browse_count, 0);
  expect_contiguous();
}

// One type name points at every instance of the type: each PTR target is an
// entry of its own, and a goodbye withdraws only the instance it names.
TEST_F(BrowseCache, SharedPtrRecordsKeepOneEntryPerTarget) {
  put("_http._tcp.local", PTR, 4500, nullptr, 0, "One._http._tcp.local");
  put("_http._tcp.local", PTR, 4500, nullptr, 0, "Two._http._tcp.local");
  put("_HTTP._tcp.local", PTR, 4500, nullptr, 0, "one._http._tcp.local");  // a refresh of the first
  json doc = results();
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["target"], "one._http._tcp.local");  // a refresh takes the text it carries
  EXPECT_EQ(doc[1]["target"], "Two._http._tcp.local");
  put("_http._tcp.local", PTR, 0, nullptr, 0, "One._http._tcp.local");
  doc = results();
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["target"], "Two._http._tcp.local");
}
