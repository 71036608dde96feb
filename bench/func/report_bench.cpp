// The browse cache and the reports.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_support.h"
#include "browser.h"
#include "events.h"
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
    browse_upsert(names[i++ % 512], kTypeSrv, nullptr, 8080, "newcomer.local", nullptr, "10.77.0.3", 120);
  }
  if (g_browse_count != kMaxBrowse) state.SkipWithError("the cache did not stay full");
}
BENCHMARK(BM_BrowseUpsertFullCache);

void BM_BrowseResults256(benchmark::State& state) {
  qbench::fill_browse_cache(kMaxBrowse);
  std::size_t len = 0;
  for (auto _ : state) {
    const char* doc = mdns_browse_results();
    benchmark::DoNotOptimize(doc);
    len = std::char_traits<char>::length(doc);
  }
  state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_BrowseResults256);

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

// The cache joined into one row per instance; BM_BrowseResults256 over the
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

// A refresh that changes nothing: the cost of telling it from a change.
void BM_BrowseUpsertRefresh(benchmark::State& state) {
  qbench::fill_browse_cache(kMaxBrowse);
  lock_hold hold;
  const browse_entry e = g_browse[kMaxBrowse / 2];
  for (auto _ : state) browse_upsert(e.name, e.rrtype, e.ip, e.port, e.target, e.txt, e.from, 120);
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
      for (int i = 0; i < kMaxEvents; ++i) event_browse_locked(event_kind::browse_changed, g_browse[i]);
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
