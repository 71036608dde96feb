// SPDX-License-Identifier: MIT
// Building the reply to one query, without sending it: the work the
// responder does under g_lock for every datagram it answers.
#include <benchmark/benchmark.h>

#include <netinet/in.h>

#include <cstring>

#include "api/dispatch.h"
#include "api/context.h"
#include "bench_support.h"
#include "responder/answer.h"
#include "responder/legacy.h"

using namespace qmdns;

namespace {

query_reply g_reply;
packet_buffer g_legacy;
message_view g_view;

// The query is parsed in every round, as each datagram is: the figure is
// the whole work from received bytes to the reply.
bool parse_and_build(const std::vector<std::uint8_t>& query) {
  parse_message(query.data(), query.size(), &g_view);
  return build_query_reply_locked(qmdns::g_ctx.responder, g_view, &g_reply);
}

void run_reply(benchmark::State& state, const std::vector<std::uint8_t>& query, int services,
               bool answered = true) {
  qbench::publish(services);
  lock_hold hold;
  if (parse_and_build(query) != answered)
    state.SkipWithError(answered ? "the query was not answered" : "a query for nothing was answered");
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_and_build(query));
    benchmark::DoNotOptimize(g_reply.pb.data);
  }
  state.counters["bytes"] = static_cast<double>(g_reply.pb.cursor);
}

void BM_ReplyHostA(benchmark::State& state) {
  run_reply(state, qbench::make_query(0x1234, {{"bench.local", kTypeA}}, true), 64);
}
BENCHMARK(BM_ReplyHostA);

void BM_ReplyEnumerationPtr(benchmark::State& state) {
  run_reply(state, qbench::make_query(0x1234, {{"_services._dns-sd._udp.local", kTypePtr}}), 64);
}
BENCHMARK(BM_ReplyEnumerationPtr);

// The type registered last, so matching scans the whole table.
void BM_ReplyServiceTypePtr(benchmark::State& state) {
  run_reply(state, qbench::make_query(0x1234, {{qbench::service_type(63) + ".local", kTypePtr}}, true), 64);
}
BENCHMARK(BM_ReplyServiceTypePtr);

void BM_ReplyNoMatch(benchmark::State& state) {
  run_reply(state, qbench::make_query(0x1234, {{"_nothing._tcp.local", kTypePtr}}), 64, false);
}
BENCHMARK(BM_ReplyNoMatch);

// The asker's copy for a query from an ephemeral port (what the load
// benchmark's queries get), made from a finished reply.
void BM_LegacyReplyHostA(benchmark::State& state) {
  const auto query = qbench::make_query(0x1234, {{"bench.local", kTypeA}}, true);
  qbench::publish(64);
  lock_hold hold;
  parse_and_build(query);
  const host_identity& host = host_identity_locked(qmdns::g_ctx.responder.host);
  const std::span<const service_entry> services = live_services_locked(qmdns::g_ctx.responder.services);
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_legacy_reply(g_view, g_reply, host, services, &g_legacy));
    benchmark::DoNotOptimize(g_legacy.data);
  }
}
BENCHMARK(BM_LegacyReplyHostA);

// The parse alone, of the one-question query above.
void BM_ParseQuery(benchmark::State& state) {
  const auto query = qbench::make_query(0x1234, {{"bench.local", kTypeA}}, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_message(query.data(), query.size(), &g_view));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ParseQuery);

// The whole handler with no socket open: dispatch, reply, and the send path
// up to the closed socket.
void BM_ProcessIncomingHostA(benchmark::State& state) {
  const auto query = qbench::make_query(0x1234, {{"bench.local", kTypeA}}, true);
  qbench::publish(64);
  sender_info from;
  std::memset(&from, 0, sizeof from);
  auto* sin = reinterpret_cast<sockaddr_in*>(&from.address);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(40000);
  sin->sin_addr.s_addr = htonl(0x0A4D0002);
  from.family = AF_INET;
  for (auto _ : state) process_incoming(qmdns::g_ctx, query.data(), query.size(), &from);
}
BENCHMARK(BM_ProcessIncomingHostA);

}  // namespace
