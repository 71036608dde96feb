// SPDX-License-Identifier: MIT
// The browse cache and the reports.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "api/context.h"
#include "bench_support.h"
#include "browser/browser.h"
#include "events/events.h"
#include "mdns.h"

using namespace qmdns;

namespace {

// A record with a new key into a full cache: the search misses, the entry
// heard longest ago gives way.
void BM_BrowseUpsertFullCache(benchmark::State& state) {
  qbench::fill_browse_cache(kMaxBrowse);
  char names[512][64];
  for (int i = 0; i < 512; ++i) std::snprintf(names[i], sizeof names[i], "Newcomer %03d._http._tcp.local", i);
  lock_hold hold;
  unsigned i = 0;
  for (auto _ : state) {
    browser_take_locked(qmdns::g_ctx.browser, names[i++ % 512], kTypeSrv, nullptr, 8080, "newcomer.local", nullptr, "10.77.0.3", 120);
  }
  if (g_ctx.browser.cache.count != kMaxBrowse) state.SkipWithError("the cache did not stay full");
}
BENCHMARK(BM_BrowseUpsertFullCache);

// Builds the results document of the cache that fill() leaves with rows
// records (the range argument), once per iteration.
void browse_results_of(benchmark::State& state, void (*fill)(int)) {
  const int rows = static_cast<int>(state.range(0));
  fill(rows);
  std::size_t len = 0;
  for (auto _ : state) {
    const char* doc = mdns_browse_results();
    benchmark::DoNotOptimize(doc);
    len = std::char_traits<char>::length(doc);
  }
  state.counters["bytes"] = static_cast<double>(len);
  lock_hold hold;
  if (browse_results_fill_locked(qmdns::g_ctx.browser.cache, g_ctx.browser.cache.buffer.data, g_ctx.browser.cache.buffer.cap).held != rows)
    state.SkipWithError("rows were left out");
}

void BM_BrowseResults(benchmark::State& state) { browse_results_of(state, qbench::fill_browse_cache); }
BENCHMARK(BM_BrowseResults)->Arg(256)->Arg(kMaxBrowse);

// ---- a full cache of typical records, against baselines in the same run -----------------

// The document for a full cache of printer-like records: what the report must
// build in at most 40 us.
void BM_BrowseResultsTypical(benchmark::State& state) {
  browse_results_of(state, qbench::fill_browse_cache_typical);
}
BENCHMARK(BM_BrowseResultsTypical)->Arg(256)->Arg(512)->Arg(kMaxBrowse);

// Every row at the typical maxima: names of 100 bytes, TXT of 255, IPv6
// texts; the document the buffer is sized for.
void fill_longest(int count) {
  mdns_browse_clear();
  lock_hold hold;
  const std::string txt(255, 't');
  const std::string target = std::string(94, 'h') + ".local";
  for (int i = 0; i < count; ++i) {
    std::string name = std::to_string(i) + std::string(100, 'n');
    name.resize(100);
    char from[48];
    std::snprintf(from, sizeof from, "fe80::1c2d:3eff:fe4f:%x", 0x5a00 + i % 8);
    browser_take_locked(qmdns::g_ctx.browser, name.c_str(), kTypeTxt, "fd00:1234:5678:9abc:def0:1234:5678:9abc", 65535, target.c_str(),
                  qbench::txt_of(txt), from, 4500);
  }
}

void BM_BrowseResultsLongest(benchmark::State& state) { browse_results_of(state, fill_longest); }
BENCHMARK(BM_BrowseResultsLongest)->Arg(256)->Arg(kMaxBrowse);

// Baseline: the former writer, on the same cache into a buffer as large:
// snprintf for the numbers, escaping byte by byte with a bounds check each,
// every row formatted before it is known to fit.
struct former_writer {
  char* buf;
  std::size_t cap, len = 0;
  bool overflow = false;
  void put(char c) {
    if (overflow || len + 1 >= cap) {
      overflow = true;
      return;
    }
    buf[len++] = c;
    buf[len] = '\0';
  }
  void raw(const char* t) {
    for (; *t != '\0'; ++t) put(*t);
  }
  void str(const char* t) { str(t, std::strlen(t)); }
  void str(const char* t, std::size_t n) {
    put('"');
    for (std::size_t i = 0; i < n; ++i) {
      if (t[i] == '"' || t[i] == '\\') put('\\');
      put(t[i]);
    }
    put('"');
  }
  void num(unsigned long long v) {
    char tmp[24];
    std::snprintf(tmp, sizeof tmp, "%llu", v);
    raw(tmp);
  }
};

std::size_t former_document(char* out, std::size_t cap) {
  lock_hold hold;
  browse_prune_locked(qmdns::g_ctx.browser.cache);
  std::size_t pos = 1;
  out[0] = '[';
  for (int i = 0; i < g_ctx.browser.cache.count; ++i) {
    const browse_entry& e = g_ctx.browser.cache.entries[i];
    former_writer w{out + pos, cap - 2 - pos};
    if (pos > 1) w.raw(",");
    w.raw("{\"name\":");
    w.str(e.name);
    w.raw(",\"rrtype\":");
    w.num(e.rrtype);
    w.raw(",\"ip\":");
    w.str(e.ip);
    w.raw(",\"port\":");
    w.num(static_cast<unsigned long long>(e.port));
    w.raw(",\"target\":");
    w.str(e.target);
    w.raw(",\"txt\":");
    w.str(reinterpret_cast<const char*>(e.txt), e.txt_len);
    w.raw(",\"from\":");
    w.str(e.from);
    w.raw(",\"last_seen\":");
    w.num(e.last_seen);
    w.raw(",\"ttl\":");
    w.num(e.ttl);
    w.raw(",\"expires_in\":");
    w.num(e.ttl);
    w.raw("}");
    if (!w.overflow) pos += w.len;
  }
  out[pos] = ']';
  out[pos + 1] = '\0';
  return pos + 1;
}

char g_former[kBrowseBuffer];

void BM_BrowseResultsTypicalFormerWriter(benchmark::State& state) {
  qbench::fill_browse_cache_typical(static_cast<int>(state.range(0)));
  std::size_t len = 0;
  for (auto _ : state) {
    len = former_document(g_former, sizeof g_former);
    benchmark::DoNotOptimize(g_former);
  }
  state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_BrowseResultsTypicalFormerWriter)->Arg(256)->Arg(kMaxBrowse);

// Floor: copying a finished document of the same length.
void BM_BrowseResultsTypicalCopy(benchmark::State& state) {
  qbench::fill_browse_cache_typical(static_cast<int>(state.range(0)));
  const std::size_t len = std::char_traits<char>::length(mdns_browse_results());
  for (auto _ : state) {
    std::memcpy(g_former, g_ctx.browser.cache.buffer.data, len + 1);
    benchmark::DoNotOptimize(g_former);
  }
  state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_BrowseResultsTypicalCopy)->Arg(256)->Arg(kMaxBrowse);

void BM_StatusReport64(benchmark::State& state) {
  qbench::publish(64);
  std::size_t len = 0;
  for (auto _ : state) {
    const char* doc = mdns_stats();
    benchmark::DoNotOptimize(doc);
    len = std::char_traits<char>::length(doc);
  }
  state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_StatusReport64);

// The cache joined into one row per instance; BM_BrowseResults/512 over the
// same cache is its baseline.
void BM_ResolvedServices256(benchmark::State& state) {
  qbench::fill_browse_cache(kMaxBrowse);
  std::size_t len = 0;
  for (auto _ : state) {
    const char* doc = mdns_resolved_services();
    benchmark::DoNotOptimize(doc);
    len = std::char_traits<char>::length(doc);
  }
  state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_ResolvedServices256);

// Complete instances (PTR, SRV, TXT and an address each) filling the whole
// default cache: a thousand services joined; BM_BrowseResultsTypical over as
// many rows is its baseline.
void fill_instances(int rows) {
  mdns_browse_clear();
  lock_hold hold;
  for (int i = 0; i < rows / 4; ++i) {
    const std::string instance = "Office Printer " + std::to_string(i) + "._ipp._tcp.local";
    const std::string host = "printer-" + std::to_string(i) + ".local";
    char from[16];
    std::snprintf(from, sizeof from, "10.77.%d.%d", i / 250, 1 + i % 250);
    browser_take_locked(qmdns::g_ctx.browser, "_ipp._tcp.local", kTypePtr, nullptr, 0, instance.c_str(), nullptr, from, 4500);
    browser_take_locked(qmdns::g_ctx.browser, instance.c_str(), kTypeSrv, nullptr, 631, host.c_str(), nullptr, from, 120);
    browser_take_locked(qmdns::g_ctx.browser, instance.c_str(), kTypeTxt, nullptr, 0, nullptr,
                        qbench::txt_of("txtvers=1;rp=ipp/print;ty=Office Printer"), from, 4500);
    browser_take_locked(qmdns::g_ctx.browser, host.c_str(), kTypeA, from, 0, nullptr, nullptr, from, 120);
  }
}

void BM_ResolvedServicesOfInstances(benchmark::State& state) {
  fill_instances(static_cast<int>(state.range(0)));
  std::size_t len = 0;
  for (auto _ : state) {
    const char* doc = mdns_resolved_services();
    benchmark::DoNotOptimize(doc);
    len = std::char_traits<char>::length(doc);
  }
  state.counters["bytes"] = static_cast<double>(len);
  if (g_ctx.browser.cache.count != state.range(0)) state.SkipWithError("the cache did not hold every row");
}
BENCHMARK(BM_ResolvedServicesOfInstances)->Arg(512)->Arg(kMaxBrowse);

// A refresh that changes nothing: the cost of telling it from a change.
void BM_BrowseUpsertRefresh(benchmark::State& state) {
  qbench::fill_browse_cache(kMaxBrowse);
  lock_hold hold;
  const browse_entry e = g_ctx.browser.cache.entries[kMaxBrowse / 2];
  for (auto _ : state) browser_take_locked(qmdns::g_ctx.browser, e.name, e.rrtype, e.ip, e.port, e.target, txt_bytes(e.txt, e.txt_len), e.from, 120);
}
BENCHMARK(BM_BrowseUpsertRefresh);

// A full queue of 64 events taken as one report.
void BM_Events64(benchmark::State& state) {
  qbench::fill_browse_cache(kMaxBrowse);
  std::size_t len = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      lock_hold hold;
      for (int i = 0; i < kMaxEvents; ++i) event_browse_locked(qmdns::g_ctx.events, event_kind::browse_changed, g_ctx.browser.cache.entries[i]);
    }
    state.ResumeTiming();
    const char* doc = mdns_events();
    benchmark::DoNotOptimize(doc);
    len = std::char_traits<char>::length(doc);
  }
  state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_Events64);

}  // namespace
