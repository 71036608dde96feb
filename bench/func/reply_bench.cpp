// Building the reply to one query, without sending it: the work the
// responder does under g_lock for every datagram it answers.
#include <benchmark/benchmark.h>

#include <netinet/in.h>

#include <cstring>

#include "bench_support.h"
#include "responder.h"

using namespace qmdns;

namespace {

query_reply g_reply;
packet_buffer g_legacy;

void run_reply(benchmark::State& state, const std::vector<std::uint8_t>& query, int services,
               bool answered = true) {
  qbench::publish(services);
  lock_hold hold;
  if (build_query_reply_locked(query.data(), query.size(), &g_reply) != answered)
    state.SkipWithError(answered ? "the query was not answered" : "a query for nothing was answered");
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_query_reply_locked(query.data(), query.size(), &g_reply));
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
  build_query_reply_locked(query.data(), query.size(), &g_reply);
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_legacy_reply(query.data(), query.size(), g_reply, &g_legacy));
    benchmark::DoNotOptimize(g_legacy.data);
  }
}
BENCHMARK(BM_LegacyReplyHostA);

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
  for (auto _ : state) process_incoming(query.data(), query.size(), &from);
}
BENCHMARK(BM_ProcessIncomingHostA);

}  // namespace
