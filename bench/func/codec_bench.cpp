// SPDX-License-Identifier: MIT
// The codec: reading a compressed name, TXT data from JSON, and the record
// set of announcements and goodbyes.
#include <benchmark/benchmark.h>

#include "api/context.h"
#include "bench_support.h"
#include "wire/codec.h"
#include "records/records.h"

using namespace qmdns;

namespace {

// "Office._ipp._tcp.local" as the label Office followed by a pointer to
// "_ipp._tcp.local" at offset 12, as a peer's compressed answer carries it.
void BM_ReadCompressedName(benchmark::State& state) {
  std::vector<std::uint8_t> msg(12, 0);
  qbench::put_name(msg, "_ipp._tcp.local");
  const std::uint64_t start = msg.size();
  msg.push_back(6);
  msg.insert(msg.end(), {'O', 'f', 'f', 'i', 'c', 'e'});
  msg.push_back(0xC0);
  msg.push_back(12);
  char out[kNameText];
  for (auto _ : state) {
    std::uint64_t offset = start;
    benchmark::DoNotOptimize(dns_read_name(msg.data(), msg.size(), &offset, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReadCompressedName);

void BM_ParseTxtJson10(benchmark::State& state) {
  const char* json =
      "{\"path\":\"/index.html\",\"version\":\"1.4.0\",\"model\":\"QL-9000\",\"serial\":12345,"
      "\"secure\":true,\"room\":\"lab 7\",\"owner\":\"ops\",\"color\":\"blue\",\"dpi\":600,\"duplex\":false}";
  std::uint8_t out[kTxtBytes];
  std::uint64_t len = 0;
  for (auto _ : state) {
    parse_txt_json(json, out, &len);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(len);
  }
}
BENCHMARK(BM_ParseTxtJson10);

// Every message of a record set, written into one buffer in turn.
std::uint64_t build_record_set(packet_buffer* pb, bool per_type, record_ttls ttls) {
  record_set_writer set(host_identity_locked(qmdns::g_ctx.responder.host), live_services_locked(qmdns::g_ctx.responder.services), true, per_type, ttls);
  std::uint64_t total = 0;
  for (std::uint64_t n; (n = set.next(pb)) > 0;) total += n;
  return total;
}

// An announcement: host records, then every service's four records, in
// messages of whole services (with 64 services, about twenty of them).
void BM_BuildRecordPacket(benchmark::State& state) {
  const int services = static_cast<int>(state.range(0));
  qbench::publish(services);
  packet_buffer pb;
  lock_hold hold;
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_record_set(&pb, false, record_ttls{kTtlHost, kTtlHost, kTtlShared, kTtlHost, kTtlShared}));
    benchmark::DoNotOptimize(pb.data);
  }
}
BENCHMARK(BM_BuildRecordPacket)->Arg(1)->Arg(64)->ArgName("services");

// A goodbye: one enumeration record per distinct type, every TTL 0.
void BM_BuildGoodbyePacket(benchmark::State& state) {
  const int services = static_cast<int>(state.range(0));
  qbench::publish(services);
  packet_buffer pb;
  lock_hold hold;
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_record_set(&pb, true, record_ttls{0, 0, 0, 0, 0}));
    benchmark::DoNotOptimize(pb.data);
  }
}
BENCHMARK(BM_BuildGoodbyePacket)->Arg(64)->ArgName("services");

}  // namespace
