// SPDX-License-Identifier: MIT
// The browse cache and its report. The clocks are moved with g_clock_offset_s
// (the wall clock, which dates the rows) and g_mono_offset_ms (the monotonic
// clock, which expires them); every document is read back with a strict JSON
// parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "api/context.h"
#include "browser/browser.h"
#include "context.h"
#include "loop/loop.h"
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
  qtest::clear_browse_locked();
  browse_forget_asked_locked(qmdns::g_ctx.browser.cache);
}

void put(const char* name, std::uint16_t type, std::uint32_t ttl = 120, const char* ip = nullptr, int port = 0,
         const char* target = nullptr, const char* txt = nullptr, const char* from = "10.77.0.2",
         bool cache_flush = false) {
  const std::vector<std::uint8_t> rdata = qtest::txt_rdata_of(txt);
  lock_hold hold;
  browser_take_locked(qmdns::g_ctx.browser, name, type, ip, port, target,
                      txt != nullptr ? txt_bytes(rdata.data(), rdata.size()) : txt_bytes(), from, ttl, cache_flush);
}

// An address record from its host, as a responder sends it: with the cache-flush bit.
void put_address(const char* name, const char* ip, std::uint32_t ttl = 120, bool cache_flush = true) {
  put(name, A, ttl, ip, 0, nullptr, nullptr, "10.77.0.2", cache_flush);
}

std::vector<std::string> addresses_of(const char* name) {
  lock_hold hold;
  std::vector<std::string> out;
  for (int i = 0; i < g_ctx.browser.cache.count; ++i)
    if (g_ctx.browser.cache.entries[i].rrtype == A && std::strcmp(g_ctx.browser.cache.entries[i].name, name) == 0) out.emplace_back(g_ctx.browser.cache.entries[i].ip);
  return out;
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
  for (int i = 0; i < g_ctx.browser.cache.count; ++i) out.emplace_back(g_ctx.browser.cache.entries[i].name, g_ctx.browser.cache.entries[i].rrtype);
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
    if (i < g_ctx.browser.cache.count)
      EXPECT_NE(g_ctx.browser.cache.entries[i].name[0], '\0') << "entry " << i;
    else
      EXPECT_TRUE(all_zero(g_ctx.browser.cache.entries[i])) << "entry " << i;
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

// A record is its name, type and data: the same data again refreshes it
// (sender, lifetime and the letter case of its names as last heard), other
// data under the same name and type is another member of the set and erases
// nothing.
TEST_F(BrowseCache, SameDataRefreshesOtherDataJoinsTheSet) {
  put("web._http._tcp.local", SRV, 120, nullptr, 8080, "peer.local", nullptr, "10.77.0.2");
  put("web._http._tcp.local", TXT, 4500, nullptr, 0, nullptr, "a=1", "10.77.0.2");
  put("peer.local", A, 120, "10.77.0.2");
  put("web._http._tcp.local", SRV, 60, nullptr, 0, "", nullptr, "10.77.0.3");
  put("web._http._tcp.local", TXT, 4500, nullptr, 0, nullptr, "", "");
  put("PEER.local", A, 120, "", 0, nullptr, nullptr, "10.77.0.4");
  put("WEB._http._tcp.local", SRV, 60, nullptr, 8080, "PEER.local", nullptr, "10.77.0.3");
  lock_hold hold;
  ASSERT_EQ(g_ctx.browser.cache.count, 6);
  const browse_entry& srv = g_ctx.browser.cache.entries[0];
  EXPECT_STREQ(srv.name, "web._http._tcp.local");
  EXPECT_EQ(srv.port, 8080);
  EXPECT_STREQ(srv.target, "PEER.local");
  EXPECT_STREQ(srv.from, "10.77.0.3");
  EXPECT_EQ(srv.ttl, 60u);
  EXPECT_EQ(qtest::txt_joined(g_ctx.browser.cache.entries[1]), "a=1");
  EXPECT_STREQ(g_ctx.browser.cache.entries[1].from, "10.77.0.2");
  EXPECT_STREQ(g_ctx.browser.cache.entries[2].name, "peer.local");
  EXPECT_STREQ(g_ctx.browser.cache.entries[2].ip, "10.77.0.2");
  EXPECT_STREQ(g_ctx.browser.cache.entries[2].from, "10.77.0.2");
  EXPECT_EQ(g_ctx.browser.cache.entries[3].port, 0) << "the SRV with other data is a member of its own";
  EXPECT_STREQ(g_ctx.browser.cache.entries[3].from, "10.77.0.3");
  EXPECT_EQ(qtest::txt_strings(g_ctx.browser.cache.entries[4]), std::vector<std::string>{""});
  EXPECT_STREQ(g_ctx.browser.cache.entries[5].ip, "");
  EXPECT_STREQ(g_ctx.browser.cache.entries[5].from, "10.77.0.4");
}

// RFC 6762, section 10.2, and the goodbyes of section 10.1, record by record.
TEST_F(BrowseCache, RecordSetsKeepEveryMemberAgainstForgeries) {
  struct step {
    std::int64_t at_ms;  // on the monotonic clock, from the start of the row
    const char* ip;
    std::uint32_t ttl;
    bool flush;
  };
  struct row {
    const char* what;
    std::vector<step> steps;
    std::vector<std::string> left;
  };
  const row rows[] = {
      {"two addresses of one host, in one announcement",
       {{0, "10.77.0.2", 120, true}, {0, "10.77.0.12", 120, true}},
       {"10.77.0.2", "10.77.0.12"}},
      {"without the cache-flush bit a record joins its set",
       {{0, "10.77.0.2", 120, true}, {5000, "10.77.0.66", 120, false}},
       {"10.77.0.2", "10.77.0.66"}},
      {"a forged goodbye with other data leaves the real record",
       {{0, "10.77.0.2", 120, true}, {100, "10.77.0.66", 0, true}, {200, "10.77.0.66", 0, false}},
       {"10.77.0.2"}},
      {"the goodbye of the record itself withdraws it, and only it",
       {{0, "10.77.0.2", 120, true}, {0, "10.77.0.12", 120, true}, {3000, "10.77.0.2", 0, true}},
       {"10.77.0.12"}},
      {"the record heard again within the second after its goodbye stays",
       {{0, "10.77.0.2", 120, true}, {3000, "10.77.0.2", 0, true}, {3500, "10.77.0.2", 120, true}},
       {"10.77.0.2"}},
      {"a cache-flush announcement of a new address replaces the old one after a second",
       {{0, "10.77.0.2", 120, true}, {1001, "10.77.0.3", 120, true}},
       {"10.77.0.3"}},
      {"it replaces every old member, whichever index each stands at",
       {{0, "10.77.0.2", 120, true}, {0, "10.77.0.12", 120, true}, {0, "10.77.0.22", 120, true},
        {1500, "10.77.0.3", 120, true}},
       {"10.77.0.3"}},
      {"members heard within the last second stay",
       {{0, "10.77.0.2", 120, true}, {1000, "10.77.0.3", 120, true}},
       {"10.77.0.2", "10.77.0.3"}},
      {"a refresh of an old member keeps it against a later flush",
       {{0, "10.77.0.2", 120, true}, {0, "10.77.0.12", 120, true}, {4000, "10.77.0.12", 120, true},
        {4500, "10.77.0.3", 120, true}},
       {"10.77.0.12", "10.77.0.3"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    clear_cache();
    for (const step& s : r.steps) {
      g_mono_offset_ms.store(s.at_ms);
      put_address("host.local", s.ip, s.ttl, s.flush);
    }
    // A goodbye takes effect one second later (RFC 6762, section 10.1).
    g_mono_offset_ms.store(r.steps.back().at_ms + 1001);
    (void)results();
    std::vector<std::string> got = addresses_of("host.local");
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = r.left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    const json doc = results();
    EXPECT_EQ(doc.size(), want.size()) << "one row per record";
    expect_contiguous();
  }
}

// An instance has one TXT record: a cache-flush TXT replaces the former text
// however soon after it comes, and without the bit it joins as any record.
TEST_F(BrowseCache, CacheFlushTxtReplacesTheFormerTextAtOnce) {
  put("web._http._tcp.local", TXT, 4500, nullptr, 0, nullptr, "n=5", "10.77.0.2", true);
  g_mono_offset_ms.store(200);
  put("web._http._tcp.local", TXT, 4500, nullptr, 0, nullptr, "n=6", "10.77.0.2", true);
  json doc = results();
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["txt"], "n=6");
  put("web._http._tcp.local", TXT, 4500, nullptr, 0, nullptr, "forged", "10.77.0.66");
  EXPECT_EQ(results().size(), 2u);
}

// PTR records are shared: a cache-flush bit on one (which no responder sets)
// must not erase the other instances of the type.
TEST_F(BrowseCache, CacheFlushOnSharedPtrFlushesNothing) {
  put("_http._tcp.local", PTR, 4500, nullptr, 0, "One._http._tcp.local", nullptr, "10.77.0.3");
  g_mono_offset_ms.store(5000);
  put("_http._tcp.local", PTR, 4500, nullptr, 0, "Evil._http._tcp.local", nullptr, "10.77.0.66", true);
  EXPECT_EQ(results().size(), 2u);
}

TEST_F(BrowseCache, ZeroTtlWithdrawsAndTheLastEntryFillsTheHole) {
  put("a.local", A);
  put("b.local", A);
  put("c.local", A);
  const std::size_t all = sizeof(browse_entry) * kMaxBrowse;
  std::vector<unsigned char> before(all);
  {
    lock_hold hold;
    std::memcpy(before.data(), g_ctx.browser.cache.entries, all);
  }
  put("nobody.local", A, 0);
  put("a.local", TXT, 0);
  {
    lock_hold hold;
    EXPECT_EQ(g_ctx.browser.cache.count, 3);
    EXPECT_EQ(std::memcmp(before.data(), g_ctx.browser.cache.entries, all), 0) << "withdrawing an uncached record";
  }
  put("A.LOCAL", A, 0);
  EXPECT_EQ(keys().size(), 3u) << "a goodbye takes effect one second later";
  g_mono_offset_ms.store(g_mono_offset_ms.load() + 1001);
  {
    lock_hold hold;
    browse_prune_locked(g_ctx.browser.cache);
  }
  EXPECT_EQ(keys(), (std::vector<std::pair<std::string, int>>{{"c.local", A}, {"b.local", A}}));
  expect_contiguous();
  {
    lock_hold hold;
    browse_remove_locked(qmdns::g_ctx.browser.cache, -1);
    browse_remove_locked(qmdns::g_ctx.browser.cache, 2);
    EXPECT_EQ(g_ctx.browser.cache.count, 2);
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
    EXPECT_EQ(g_ctx.browser.cache.entries[0].ttl, r.stored);
    EXPECT_GE(g_ctx.browser.cache.entries[0].expires_ms, before + std::uint64_t{r.stored} * 1000);
    EXPECT_LE(g_ctx.browser.cache.entries[0].expires_ms, after + std::uint64_t{r.stored} * 1000);
    EXPECT_EQ(g_ctx.browser.cache.entries[0].last_seen % 1000, 0u);
  }
}

std::string entry_name(int i) { return "e" + std::to_string(i) + ".local"; }
const std::string kLast = entry_name(kMaxBrowse - 1), kBeforeLast = entry_name(kMaxBrowse - 2);

// Fills the cache from four hosts, a quarter each, all heard at once; the
// later a record was stored, the sooner it expires (the last after 1000 s).
void fill_from_four_hosts() {
  char name[32], from[16];
  for (int i = 0; i < kMaxBrowse; ++i) {
    std::snprintf(name, sizeof name, "e%d.local", i);
    std::snprintf(from, sizeof from, "10.77.0.%d", 10 + i % 4);
    put(name, A, 1000 + static_cast<std::uint32_t>(kMaxBrowse - 1 - i), "10.77.0.9", 0, nullptr, nullptr, from);
  }
}

bool holds(const char* name) {
  lock_hold hold;
  for (int i = 0; i < g_ctx.browser.cache.count; ++i)
    if (std::strcmp(g_ctx.browser.cache.entries[i].name, name) == 0) return true;
  return false;
}

void ask(const char* name, std::uint16_t type) {
  lock_hold hold;
  browse_asked_locked(qmdns::g_ctx.browser.cache, name, type, mono_ms());
}

// Which entry a full cache gives up for a newcomer from a fifth host.
TEST_F(BrowseCache, FullCacheGivesUpWhatMattersLeast) {
  struct row {
    const char* what;
    void (*scene)();
    std::string gone;
  };
  const row rows[] = {
      {"the entry closest to expiry", [] {}, kLast},
      {"not one asked about and answering: the next closest",
       [] {
         g_mono_offset_ms.store(600 * 1000);
         ask(kLast.c_str(), A);
         put(kLast.c_str(), A, 400, "10.77.0.9", 0, nullptr, nullptr, "10.77.0.13");
       },
       kBeforeLast},
      {"first one whose owner did not answer when asked",
       [] {
         // Past half its lifetime, so it is no known answer: its owner had to answer.
         g_mono_offset_ms.store(700 * 1000);
         ask(entry_name(kMaxBrowse - 312).c_str(), A);  // 1311 s of lifetime
         g_mono_offset_ms.store(702 * 1000);
       },
       entry_name(kMaxBrowse - 312)},
      {"a record that comes for a question asked before it was cached is answering",
       [] {
         ask("late.local", A);
         put("late.local", A, 10, "10.77.0.9", 0, nullptr, nullptr, "10.77.0.10");
       },
       kBeforeLast},
      {"an entry asked about within its lifetime as a known answer still counts as answering",
       [] {
         ask(kLast.c_str(), A);
         g_mono_offset_ms.store(5000);
       },
       kBeforeLast},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    clear_cache();
    g_mono_offset_ms.store(0);
    fill_from_four_hosts();
    r.scene();
    put("newcomer.local", A, 120, "10.77.0.99", 0, nullptr, nullptr, "10.77.0.99");
    EXPECT_FALSE(holds(r.gone.c_str()));
    EXPECT_TRUE(holds("newcomer.local"));
    EXPECT_EQ(g_ctx.browser.cache.count, kMaxBrowse);
    expect_contiguous();
  }
}

// A cache full of entries that answer keeps them all: the newcomer is
// dropped, and counted for the application to hear.
TEST_F(BrowseCache, EveryEntryAnsweringKeepsItsPlaceAndTheNewcomerIsCounted) {
  fill_from_four_hosts();
  for (int i = kMaxBrowse - 1; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "e%d.local", i);
    g_mono_offset_ms.store((kMaxBrowse - i) * 10);
    ask(name, A);
    lock_hold hold;
    for (int k = 0; k < g_ctx.browser.cache.count; ++k)
      if (std::strcmp(g_ctx.browser.cache.entries[k].name, name) == 0) browser_take_locked(qmdns::g_ctx.browser, name, A, "10.77.0.9", 0, nullptr, nullptr, g_ctx.browser.cache.entries[k].from, 1000 + i);
  }
  put("newcomer.local", A, 120, "10.77.0.99", 0, nullptr, nullptr, "10.77.0.99");
  put("_ipp._tcp.local", PTR, 4500, nullptr, 0, "new._ipp._tcp.local", nullptr, "10.77.0.99");
  EXPECT_TRUE(holds(kLast.c_str())) << "heard first in the refresh round, and answering";
  EXPECT_TRUE(holds("e0.local"));
  EXPECT_FALSE(holds("newcomer.local"));
  EXPECT_FALSE(holds("_ipp._tcp.local"));
  EXPECT_EQ(results().size(), static_cast<std::size_t>(kMaxBrowse));
  EXPECT_EQ(std::string(mdns_last_error()),
            "browse cache full: 1 services (2 records) were dropped; raise its capacity of " +
                std::to_string(kMaxBrowse) + " records with mdns_set_capacity or quenlith browse --cache N");
}

// One host can hold half the cache; beyond that its records replace its own.
TEST_F(BrowseCache, ASenderHoldsAtMostHalfTheCache) {
  char name[32];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(name, sizeof name, "other%d.local", i);
    put(name, A, 60, "10.77.0.9", 0, nullptr, nullptr, "10.77.0.9");
  }
  const int sent = kMaxBrowsePerSender + 500;
  for (int i = 0; i < sent; ++i) {
    std::snprintf(name, sizeof name, "junk%d.local", i);
    put(name, A, 4500, "10.77.0.66", 0, nullptr, nullptr, "10.77.0.66");
  }
  lock_hold hold;
  int junk = 0;
  for (int i = 0; i < g_ctx.browser.cache.count; ++i) junk += std::strcmp(g_ctx.browser.cache.entries[i].from, "10.77.0.66") == 0 ? 1 : 0;
  EXPECT_EQ(junk, kMaxBrowsePerSender);
  EXPECT_EQ(g_ctx.browser.cache.count, kMaxBrowsePerSender + 20);
  EXPECT_EQ(std::string(g_ctx.browser.cache.entries[g_ctx.browser.cache.count - 1].name),
            "junk" + std::to_string(sent - 1) + ".local")
      << "the newest is kept";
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
      browse_prune_locked(qmdns::g_ctx.browser.cache);
      before_expiry = g_ctx.browser.cache.count;
    }
    set_now(T + 10);
    lock_hold hold;
    browse_prune_locked(qmdns::g_ctx.browser.cache);  // two neighbours at once: the walk looks at index 0 twice
    at_expiry = g_ctx.browser.cache.count;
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
            "\"txt_strings\":[],\"from\":\"10.77.0.2\",\"last_seen\":1700000000000,\"ttl\":120,\"expires_in\":110,"
            "\"interface\":\"\",\"family\":0}]");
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
  EXPECT_EQ(g_ctx.browser.cache.count, 1);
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
  loop_cancel(g_ctx.loop, job_kind::cache_prune, 0);
  put("late.local", A, 300);
  put("soon.local", A, 20);
  put("later.local", A, 600);
  std::uint64_t due = 0, soon = 0, late = 0;
  {
    lock_hold hold;
    soon = g_ctx.browser.cache.entries[1].expires_ms;
    late = g_ctx.browser.cache.entries[0].expires_ms;
  }
  ASSERT_TRUE(loop_job_due(g_ctx.loop, job_kind::cache_prune, 0, &due));
  EXPECT_EQ(due, soon);
  // Running it at that time removes the one entry and moves it to the next expiry.
  g_mono_offset_ms.store(20000);
  EXPECT_GE(loop_run_due(g_ctx.loop, soon + 1), 1);
  EXPECT_EQ(keys(), (std::vector<std::pair<std::string, int>>{{"late.local", A}, {"later.local", A}}));
  ASSERT_TRUE(loop_job_due(g_ctx.loop, job_kind::cache_prune, 0, &due));
  EXPECT_EQ(due, late);
  loop_cancel(g_ctx.loop, job_kind::cache_prune, 0);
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
  EXPECT_NE(std::string(g_ctx.browser.cache.buffer.c_str()).find("\"txt\":\"a\\\"b\\\\c\""), std::string::npos);
  // The strings as sent keep every byte: text that is not UTF-8 in base64.
  EXPECT_EQ(doc[2]["txt_strings"], json::parse(R"([{"base64":"Y2FmwyD//iDtoIAgb2s="}])"));
  EXPECT_EQ(doc[3]["txt_strings"], json::array({quote_and_backslash}));
}

// The results written into a buffer of cap bytes, and what they hold.
json fill_into(std::size_t cap, browse_rows* rows) {
  std::vector<char> buf(cap);
  lock_hold hold;
  *rows = browse_results_fill_locked(qmdns::g_ctx.browser.cache, buf.data(), buf.size());
  return json::parse(buf.data());
}

// The report the library hands out holds every row, however long; a buffer
// of fixed size holds whole rows only.
TEST_F(BrowseCache, OverlongDocumentKeepsOnlyWholeRows) {
  // Rows of about 5.3 KB (the backslashes double when escaped, and the TXT
  // strings stand twice): more of them than the document holds, and a short
  // row after them that still fits.
  const std::string long_name(511, 'n');
  const std::string long_target(511, 't');
  const std::string backslashes(1019, '\\');  // four strings: 1023 bytes of RDATA
  const int long_rows = static_cast<int>(kBrowseBuffer / 5000);
  for (int i = 0; i < long_rows; ++i) {
    std::string name = long_name;
    std::snprintf(name.data(), 8, "%07d", i);
    name[7] = 'n';
    put(name.c_str(), TXT, 120, nullptr, 0, long_target.c_str(), backslashes.c_str());
  }
  put("short.local", A, 120, "10.77.0.9");
  store_error("");
  const std::string text = mdns_browse_results();
  EXPECT_GT(text.size(), kBrowseBuffer);
  EXPECT_EQ(results().size(), static_cast<std::size_t>(long_rows) + 1) << "the document is never cut";
  EXPECT_STREQ(mdns_last_error(), "");
  browse_rows rows{};
  json doc = fill_into(kBrowseBuffer, &rows);
  EXPECT_EQ(static_cast<std::size_t>(rows.held), doc.size());
  EXPECT_EQ(rows.total, long_rows + 1);
  ASSERT_LT(doc.size(), static_cast<std::size_t>(long_rows));
  ASSERT_GT(doc.size(), kBrowseBuffer / 5600);
  for (std::size_t i = 0; i + 1 < doc.size(); ++i) {
    EXPECT_EQ(doc[i]["txt"], qtest::txt_joined_of(backslashes));
    EXPECT_EQ(doc[i]["target"], long_target);
  }
  EXPECT_EQ(doc.back()["name"], "short.local");
  EXPECT_EQ(doc.back()["ip"], "10.77.0.9");
}

TEST_F(BrowseCache, RowsOfWorstCaseEscapingAreWholeOrAbsent) {
  // Every byte a control character: each escapes to six, so one row takes
  // about 19 KB and the document cannot hold them all.
  std::string name(511, '\x01');
  const std::string txt(1019, '\x02');
  const std::string target(511, '\x03');
  const std::string from(63, '\x04');
  const int big_rows = static_cast<int>(kBrowseBuffer / 18000) + 2;
  for (int i = 0; i < big_rows; ++i) {
    name[0] = static_cast<char>('a' + i % 26);
    name[510] = static_cast<char>('a' + i / 26);
    put(name.c_str(), TXT, 120, from.c_str(), 0, target.c_str(), txt.c_str(), from.c_str());
  }
  put("short.local", A);
  EXPECT_EQ(results().size(), static_cast<std::size_t>(big_rows) + 1) << "the document is never cut";
  browse_rows rows{};
  json doc = fill_into(kBrowseBuffer, &rows);
  EXPECT_EQ(static_cast<std::size_t>(rows.held), doc.size());
  ASSERT_LT(doc.size(), static_cast<std::size_t>(big_rows) + 1);
  ASSERT_GE(doc.size(), 2u);
  EXPECT_EQ(doc[0]["name"], "a" + std::string(509, 1) + "a");
  EXPECT_EQ(doc[0]["txt"], qtest::txt_joined_of(txt));
  EXPECT_EQ(doc[0]["txt_strings"].size(), 4u);
  EXPECT_EQ(doc[0]["ip"], from);
  EXPECT_EQ(doc.back()["name"], "short.local");
}

// A full cache of typical records (names of 100 bytes, TXT of 255, IPv6
// addresses at their longest, four hosts) is reported whole, with no warning.
TEST_F(BrowseCache, FullCacheOfTypicalRecordsIsReportedWhole) {
  const std::string txt(255, 't');
  const std::string ip6 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  store_error("untouched");
  for (int i = 0; i < kMaxBrowse; ++i) {
    std::string name = std::to_string(i) + std::string(100, 'n');
    name.resize(100);
    const std::string target = std::string(100 - 6, 't') + ".local";
    std::string from = ip6;
    from[0] = static_cast<char>('a' + i % 4);
    put(name.c_str(), TXT, 86400, ip6.c_str(), 65535, target.c_str(), txt.c_str(), from.c_str());
  }
  ASSERT_EQ(g_ctx.browser.cache.count, kMaxBrowse);
  json doc = results();
  EXPECT_EQ(doc.size(), static_cast<std::size_t>(kMaxBrowse));
  EXPECT_STREQ(mdns_last_error(), "untouched");
}

TEST_F(BrowseCache, ClearEmptiesEverything) {
  for (const char* n : {"a.local", "b.local", "c.local"}) put(n, PTR, 120, nullptr, 0, "x.local");
  EXPECT_EQ(mdns_browse_clear(), 0);
  EXPECT_STREQ(mdns_browse_results(), "[]");
  EXPECT_EQ(g_ctx.browser.cache.count, 0);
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
  EXPECT_EQ(results().size(), 2u) << "a goodbye takes effect one second later";
  g_mono_offset_ms.store(g_mono_offset_ms.load() + 1001);
  doc = results();
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["target"], "Two._http._tcp.local");
}
