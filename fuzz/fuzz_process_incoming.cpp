// SPDX-License-Identifier: MIT
// The whole incoming-datagram path: process_incoming with the responder's
// sockets closed, services registered and browsing on, so that queries (and
// the legacy unicast reply), responses, hostname conflicts and the capture
// into the browse cache are all reached. After every input the browse cache
// must keep its invariants and the browse results and status documents must
// parse as JSON.
//
// Input: one datagram as received. Its ID (the first two bytes), which the
// library only copies, also chooses the scene: the sender, how many services
// are registered, what the cache holds beforehand, whether an AAAA address is
// published, the host label, and whether the clock then jumps past every
// time-to-live. A captured packet with ID 0 plays in the default scene.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "api/dispatch.h"
#include "api/context.h"
#include "browser/browser.h"
#include "base/core.h"
#include "loop/loop.h"
#include "mdns.h"

using namespace qmdns;

namespace {

constexpr const char* kOwnAddr = "10.77.0.1";
constexpr const char* kOwnAddr6 = "fe80::1";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "process_incoming: %s\n", what);
  std::abort();
}

// 64 services: a few of common types, then enough with long TXT data that a
// PTR question for their type overflows the 4096-byte reply.
void register_services() {
  mdns_add_service("_ipp._tcp", "Printer", 631, "{\"rp\":\"ipp/print\",\"ty\":\"Office\"}");
  mdns_add_service("_http._tcp", "Web", 80, nullptr);
  mdns_add_service("_ipp._tcp", "Printer Two", 632, "{\"n\":5}");
  char txt[300];
  for (int i = 3; i < kMaxServices; ++i) {
    std::snprintf(txt, sizeof txt, "{\"a\":\"%0200d\"}", i);
    char name[32];
    std::snprintf(name, sizeof name, "Bulk %d", i);
    mdns_add_service("_bulk._udp", name, 1000 + i, txt);
  }
}

sender_info sender_for(unsigned choice) {
  sender_info s{};
  if (choice == 2 || choice == 3) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s.address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(choice == 2 ? 5353 : 40000);
    inet_pton(AF_INET6, "fe80::2", &a->sin6_addr);
    a->sin6_scope_id = 2;
    s.family = AF_INET6;
    return s;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&s.address);
  a->sin_family = AF_INET;
  a->sin_port = htons(choice == 0 ? 5353 : 40000);  // 40000: a conventional resolver
  inet_pton(AF_INET, "10.77.0.2", &a->sin_addr);
  s.family = AF_INET;
  return s;
}

// Fills the cache: a full cache makes every new record replace the entry
// that matters least, one short of full makes the next record fill the last slot.
void prefill_cache_locked(unsigned choice) {
  browse_clear_locked(g_ctx.browser.cache);
  const int entries = choice == 1 ? kMaxBrowse - 1 : choice == 2 ? kMaxBrowse : 0;
  for (int i = 0; i < entries; ++i) {
    char name[64], from[32];
    std::snprintf(name, sizeof name, "host-%d.local", i);
    std::snprintf(from, sizeof from, "10.77.0.%d", 9 + i % 4);  // four hosts, none above its share
    browse_upsert(g_ctx.browser.cache, name, kTypeA, "10.77.0.9", 0, nullptr, nullptr, from,
                  60 + static_cast<std::uint32_t>(i));
  }
  if (choice == 3) {
    browser_take_locked(qmdns::g_ctx.browser, "Printer._ipp._tcp.local", kTypeSrv, nullptr, 631, "peer.local", nullptr, "10.77.0.2", 120);
    browser_take_locked(qmdns::g_ctx.browser, "_ipp._tcp.local", kTypePtr, nullptr, 0, "Printer._ipp._tcp.local", nullptr, "10.77.0.2", 4500);
  }
}

void set_scene(unsigned control) {
  static const int kServiceCounts[4] = {3, 0, kMaxServices, 1};
  static const char* const kLabels[4] = {"quenlith", "QuenLith",
                                         "a23456789012345678901234567890123456789012345678901234567890123",
                                         "quenlith-2"};
  lock_hold hold;
  g_ctx.responder.services.count = kServiceCounts[(control >> 2) & 3];
  prefill_cache_locked((control >> 4) & 3);
  copy_text(g_ctx.responder.host.addr6, (control & 0x80) != 0 ? "" : kOwnAddr6);
  copy_text(g_ctx.responder.host.hostname, kLabels[(control >> 8) & 3]);
  g_ctx.responder.probe.conflict_count = 0;
  g_ctx.browser.browsing.store(1);
}

bool terminated(const char* text, std::size_t cap) { return std::memchr(text, '\0', cap) != nullptr; }

// A record is its type, name and data: names (the owner, a target) compare
// without regard to ASCII case, addresses and TXT as they stand.
bool same_key(const browse_entry& a, const browse_entry& b) {
  return a.rrtype == b.rrtype && strcasecmp(a.name, b.name) == 0 && strcasecmp(a.target, b.target) == 0 &&
         a.port == b.port && std::strcmp(a.ip, b.ip) == 0 && a.txt_len == b.txt_len &&
         std::memcmp(a.txt, b.txt, a.txt_len) == 0;
}

std::uint32_t fold(std::uint32_t h, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
    h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  }
  return h;
}

// A hash of the key, so that only entries whose hashes agree are compared.
std::uint32_t key_hash(const browse_entry& e) {
  return fold(fold(2166136261u ^ e.rrtype, e.name) * 31u, e.target);
}

void check_cache_locked() {
  if (g_ctx.browser.cache.count < 0 || g_ctx.browser.cache.count > kMaxBrowse) fail("browse count outside 0..256");
  static const browse_entry kZero{};
  std::uint32_t hashes[kMaxBrowse];
  for (int i = 0; i < g_ctx.browser.cache.count; ++i) {
    const browse_entry& e = g_ctx.browser.cache.entries[i];
    if (!terminated(e.name, sizeof e.name) || !terminated(e.ip, sizeof e.ip) ||
        !terminated(e.target, sizeof e.target) || !terminated(e.from, sizeof e.from))
      fail("a cache text without terminator");
    if (e.txt_len > kMaxTxtLen) fail("TXT data longer than 1023 bytes");
    for (std::size_t at = 0; at < e.txt_len; at += 1u + e.txt[at])
      if (at + 1u + e.txt[at] > e.txt_len) fail("TXT data that is not whole strings");
    if (e.name[0] == '\0') fail("a live entry without a name");
    if (e.ttl == 0 || e.ttl > kBrowseTtlCap) fail("a live entry's ttl outside 1..86400");
    // Expiry runs on the monotonic clock: at most ttl from now, as stored at or before now.
    if (e.expires_ms > mono_ms() + static_cast<std::uint64_t>(e.ttl) * 1000) fail("expiry later than ttl from now");
    hashes[i] = key_hash(e);
    for (int j = 0; j < i; ++j)
      if (hashes[j] == hashes[i] && same_key(g_ctx.browser.cache.entries[j], e)) fail("two entries hold one record");
  }
  for (int i = g_ctx.browser.cache.count; i < kMaxBrowse; ++i)
    if (std::memcmp(&g_ctx.browser.cache.entries[i], &kZero, sizeof kZero) != 0) fail("an entry past the count is not all zero");
}

void check_state_locked(int services) {
  check_cache_locked();
  if (g_ctx.responder.services.count != services) fail("a datagram changed the service count");
  const std::size_t label = std::strlen(g_ctx.responder.host.hostname);
  if (label == 0 || label > kMaxLabel || std::strchr(g_ctx.responder.host.hostname, '.') != nullptr) fail("the host label is not a label");
  if (std::strcmp(g_ctx.responder.host.addr, kOwnAddr) != 0) fail("a datagram changed the IPv4 address");
}

void check_reports() {
  const char* results = mdns_browse_results();
  if (results[0] != '[' || !nlohmann::json::accept(results)) fail("the browse results are not a JSON array");
  const char* stats = mdns_stats();
  if (stats[0] != '{' || !nlohmann::json::accept(stats)) fail("the status report is not a JSON object");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lock_frame();
  if (g_ctx.sockets.sock4.load() != -1 || g_ctx.sockets.sock6.load() != -1 || g_ctx.sockets.browse.load() != -1) fail("a socket is open");
  mdns_set_addr(kOwnAddr);
  register_services();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What a receive loop hands on: at most 4096 bytes, in a buffer of exactly
  // that length so that a read past it is caught.
  const std::size_t len = size < kMaxMessage ? size : kMaxMessage;
  std::unique_ptr<std::uint8_t[]> msg(new std::uint8_t[len > 0 ? len : 1]);
  if (len > 0) std::memcpy(msg.get(), data, len);
  const unsigned control = len >= 2 ? (static_cast<unsigned>(data[0]) << 8) | data[1] : 0;

  set_scene(control);
  const sender_info from = sender_for(control & 3);
  const int services = g_ctx.responder.services.count;
  process_incoming(qmdns::g_ctx, msg.get(), len, &from);

  {
    lock_hold hold;
    check_state_locked(services);
  }
  if ((control & 0x40) != 0) g_mono_offset_ms.store((kBrowseTtlCap + 1) * 1000ll);  // past every time-to-live
  check_reports();
  g_mono_offset_ms.store(0);
  if ((control & 0x40) != 0) {
    lock_hold hold;
    if (g_ctx.browser.cache.count != 0) fail("expired entries survived the report");
  }
  if (g_ctx.sockets.sock4.load() != -1 || g_ctx.sockets.sock6.load() != -1) fail("a socket was opened");
  return 0;
}
