// SPDX-License-Identifier: MIT
// The browser's querier: what a captured record costs with browsing on (the
// question table is consulted) against the same capture with browsing off,
// and one round of questions about a hundred instances.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "api/context.h"
#include "bench_support.h"
#include "browser/browser.h"
#include "loop/loop.h"
#include "mdns.h"
#include "browser/querier.h"

using namespace qmdns;

namespace {

// A hundred complete services and their hosts: 401 cached records.
void fill_hundred_services() {
  mdns_browse_clear();
  lock_hold hold;
  querier_stop_locked(qmdns::g_ctx.browser.questions);
  if (g_ctx.browser.browsing.load() != 0) querier_start_locked(qmdns::g_ctx.browser.questions);
  browser_take_locked(qmdns::g_ctx.browser, kEnumName, kTypePtr, nullptr, 0, "_http._tcp.local", nullptr, "10.77.0.2", 4500);
  for (int i = 0; i < 100; ++i) {
    char instance[64], host[32];
    std::snprintf(instance, sizeof instance, "Peer %03d._http._tcp.local", i);
    std::snprintf(host, sizeof host, "peer%03d.local", i);
    browser_take_locked(qmdns::g_ctx.browser, "_http._tcp.local", kTypePtr, nullptr, 0, instance, nullptr, "10.77.0.2", 4500);
    browser_take_locked(qmdns::g_ctx.browser, instance, kTypeSrv, nullptr, 8080, host, nullptr, "10.77.0.2", 120);
    browser_take_locked(qmdns::g_ctx.browser, instance, kTypeTxt, nullptr, 0, nullptr, qbench::txt_of("path=/;v=1"), "10.77.0.2", 4500);
    browser_take_locked(qmdns::g_ctx.browser, host, kTypeA, "10.77.0.2", 0, nullptr, nullptr, "10.77.0.2", 120);
  }
}

// A refresh of one cached SRV record, as a repeated announcement brings it.
void capture_refresh(benchmark::State& state, bool browsing) {
  g_ctx.browser.browsing.store(browsing ? 1 : 0);
  fill_hundred_services();
  lock_hold hold;
  for (auto _ : state)
    browser_take_locked(qmdns::g_ctx.browser, "Peer 050._http._tcp.local", kTypeSrv, nullptr, 8080, "peer050.local", nullptr, "10.77.0.2", 120);
  querier_stop_locked(qmdns::g_ctx.browser.questions);
  g_ctx.browser.browsing.store(0);
}
void BM_CaptureRefreshBrowsingOff(benchmark::State& state) { capture_refresh(state, false); }
void BM_CaptureRefreshBrowsingOn(benchmark::State& state) { capture_refresh(state, true); }
BENCHMARK(BM_CaptureRefreshBrowsingOff);
BENCHMARK(BM_CaptureRefreshBrowsingOn);

bool discard(void*, int, const std::uint8_t*, std::size_t) { return true; }

// A hundred instances heard without SRV and TXT: the 201 questions of the
// first round, built into messages.
void BM_FirstRoundHundredInstances(benchmark::State& state) {
  g_ctx.browser.browsing.store(1);
  int messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mdns_browse_clear();
    lock_hold hold;
    querier_stop_locked(qmdns::g_ctx.browser.questions);
    querier_start_locked(qmdns::g_ctx.browser.questions);
    browser_take_locked(qmdns::g_ctx.browser, kEnumName, kTypePtr, nullptr, 0, "_http._tcp.local", nullptr, "10.77.0.2", 4500);
    for (int i = 0; i < 100; ++i) {
      char instance[64];
      std::snprintf(instance, sizeof instance, "Peer %03d._http._tcp.local", i);
      browser_take_locked(qmdns::g_ctx.browser, "_http._tcp.local", kTypePtr, nullptr, 0, instance, nullptr, "10.77.0.2", 4500);
    }
    state.ResumeTiming();
    messages = querier_send_due_locked(g_ctx.browser.questions, mono_ms() + 20, discard, nullptr);
  }
  state.counters["messages"] = messages;
  lock_hold hold;
  querier_stop_locked(qmdns::g_ctx.browser.questions);
  g_ctx.browser.browsing.store(0);
}
BENCHMARK(BM_FirstRoundHundredInstances);

}  // namespace
