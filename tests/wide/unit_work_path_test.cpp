// SPDX-License-Identifier: MIT
// The wide-area work path allocates nothing and survives hostile answers:
// building, signing and checking updates and reading records from a server's
// response, counted through an interposed allocator; then damaged and random
// responses, which must be read safely whatever their bytes.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "oracle.h"
#include "wide/tsig.h"
#include "wide/unicast.h"
#include "wide/wide_area.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines a macro for each sanitizer while Clang answers through __has_feature, so both forms
// are tested. Either one keeps the replacements below out of the build, because a sanitizer brings
// its own malloc.
#define QMDNS_WIDE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QMDNS_WIDE_SANITIZED 1
#endif
#endif

// These are glibc's own entry points. The replacements must call them, since calling malloc from
// within malloc would recurse without end.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {

// The window is per thread, so an allocation made by another thread while this one is measuring is
// not counted.
thread_local bool t_window = false;
std::atomic<long> g_heap_calls{0};

[[maybe_unused]] void* counted(void* p) {
  if (t_window) ++g_heap_calls;
  return p;
}

}  // namespace

#ifndef QMDNS_WIDE_SANITIZED
// free stays glibc's own, which works because the pointers handed out here come from glibc's heap
// too.
extern "C" void* malloc(std::size_t n) { return counted(__libc_malloc(n)); }
extern "C" void* calloc(std::size_t n, std::size_t m) { return counted(__libc_calloc(n, m)); }
extern "C" void* realloc(void* p, std::size_t n) { return counted(__libc_realloc(p, n)); }
#endif

using namespace qmdns;

namespace {

constexpr const char* kKey = "hmac-sha256:upd.key:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// Holds one finished exchange: a signed service claim, the oracle's answer to it, and in state
// what tsig_sign left for checking that answer. The time is read once, so signing and verifying
// agree on it.
struct fixture {
  tsig_key key{};
  wide_config cfg{};
  std::vector<std::uint8_t> request, response;
  tsig_request state{};
  std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));

  fixture() {
    const char* why = nullptr;
    EXPECT_TRUE(tsig_parse_key(kKey, &key, &why));
    EXPECT_TRUE(wide_config_set(&cfg, "example.test", "10.77.0.2", kKey, &why));
    // The builders write into the space they are given and return a length, so the buffer starts
    // at full size and is trimmed once the signature is on.
    request.resize(kWideRequestMax);
    const wide_service s = qtest::wide_service_of("_http._tcp", "Web Page", 80, {"path=/"});
    std::size_t len = build_service_update(request, 7, cfg.zone, qtest::wide_host_of("alpha"), s, nullptr,
                                           update_kind::claim);
    len = tsig_sign(request, len, key, now, &state);
    request.resize(len);
    const auto r = qtest::oracle({"respond", kKey, qtest::to_hex(request), "NOERROR", "0"});
    EXPECT_EQ(r.rc, 0) << r.out;
    response = qtest::from_hex(r.out);
  }
};

}  // namespace

TEST(WideWorkPath, BuildsSignsChecksAndReadsWithoutTheHeap) {
#ifdef QMDNS_WIDE_SANITIZED
  GTEST_SKIP() << "the sanitizer owns the allocator";
#endif
  {
    // Proves that the counter works before a count of zero is trusted. The volatile pointer keeps
    // the compiler from dropping the unused allocation, and exchange resets the counter for the
    // real run.
    t_window = true;
    void* volatile probe = std::malloc(64);
    t_window = false;
    std::free(probe);
    ASSERT_EQ(g_heap_calls.exchange(0), 1) << "the interposed allocator counts";
  }
  fixture f;
  static std::uint8_t buf[kWideRequestMax];
  static wide_record recs[32];
  const wide_host host = qtest::wide_host_of("alpha", true, 4);
  const wide_service s = qtest::wide_service_of("_ipp._tcp", "Printer 2.0", 631, {"rp=print"});
  char text[512];
  t_window = true;
  long verified = 0;
  for (int i = 0; i < 200; ++i) {
    for (auto kind : {update_kind::claim, update_kind::refresh, update_kind::release}) {
      std::size_t len = build_host_update(buf, 1, f.cfg.zone, host, nullptr, kind);
      len = build_service_update(buf, 2, f.cfg.zone, host, s, nullptr, kind);
      tsig_request st;
      len = tsig_sign(buf, len, f.key, f.now, &st);
      verified += len > 0 ? 1 : 0;
    }
    verified += build_type_cleanup(buf, 3, f.cfg.zone, "_ipp._tcp") > 0 ? 1 : 0;
    verified += tsig_verify(f.response, f.key, f.state, f.now).outcome == tsig_outcome::verified ? 1 : 0;
    verified += wide_parse_records(f.response, recs) >= 0 ? 1 : 0;
    wide_result r{exchange_status::answered, kRcodeRefused, {tsig_outcome::verified, 0, 0}, 1, false, 0};
    wide_describe(r, f.cfg, text, sizeof text);
  }
  // The window closes before the assertions, whose own allocations would otherwise be counted.
  t_window = false;
  EXPECT_EQ(g_heap_calls.load(), 0);
  // Each round adds six: three signed updates, one cleanup, one verified response and one parse,
  // so 200 rounds give 1200.
  EXPECT_EQ(verified, 200 * 6);
  wide_config_wipe(&f.cfg);
}

TEST(WideWorkPath, DamagedAndRandomResponsesAreReadSafely) {
  fixture f;
  std::mt19937 rng(1234);
  int verified = 0;
  for (int i = 0; i < 20000; ++i) {
    auto m = f.response;
    // Between one and four bytes are overwritten, and a new byte may equal the old one. About a
    // quarter of the messages are then cut short, possibly to nothing.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
    if (rng() % 4 == 0) m.resize(rng() % m.size());
    const auto v = tsig_verify(m, f.key, f.state, f.now);
    verified += v.outcome == tsig_outcome::verified ? 1 : 0;
    wide_record recs[8];
    (void)wide_parse_records(m, recs);
  }
  // Only bytes outside the MAC's reach (the message ID, the case of the key
  // name) may change and still verify.
  EXPECT_LT(verified, 20000 / 50);
  std::vector<std::uint8_t> noise(512);
  for (int i = 0; i < 5000; ++i) {
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    // Bytes 10 and 11 of a DNS header count the additional records, where a TSIG record belongs.
    // Setting one to three leads the reader into the noise instead of letting it stop at an absurd
    // count.
    noise[10] = 0;
    noise[11] = static_cast<std::uint8_t>(1 + rng() % 3);
    const std::size_t n = rng() % noise.size();
    EXPECT_NE(tsig_verify({noise.data(), n}, f.key, f.state, f.now).outcome, tsig_outcome::verified);
    wide_record recs[8];
    (void)wide_parse_records({noise.data(), n}, recs);
  }
  wide_config_wipe(&f.cfg);
}
