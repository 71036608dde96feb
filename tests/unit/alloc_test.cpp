// SPDX-License-Identifier: MIT
// Counts every call into the heap allocator while the library does its work:
// 10,000 mixed datagrams (queries of every kind, responses captured while
// browsing, garbage), announcements and goodbyes, and the reports. The count
// is exact, so it belongs here and not among the benchmarks.
//
// The allocator is interposed for the whole process (malloc, calloc, realloc,
// free, the aligned forms, operator new and delete), but only calls made on
// this thread while a window is open are counted, so what gtest allocates
// around the measured work does not show. Under AddressSanitizer or
// ThreadSanitizer the sanitizer owns malloc, so its allocation hooks count
// instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "api/dispatch.h"
#include "api/context.h"
#include "sender.h"
#include "browser/browser.h"
#include "mdns.h"
#include "records/records.h"
#include "wire/codec.h"
#include "responder/bursts.h"
#include "responder/follow.h"
#include "loop/loop.h"
#include "net/socket.h"
#include "wire.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QMDNS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QMDNS_SANITIZED 1
#endif
#endif

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_calls{0};   // every entry into the allocator, resizes included
std::atomic<long> g_blocks{0};  // blocks handed out minus blocks given back

void note_alloc() {
  if (!t_counting) return;
  ++g_calls;
  ++g_blocks;
}
void note_free() {
  if (!t_counting) return;
  ++g_calls;
  --g_blocks;
}
[[maybe_unused]] void note_resize() {
  if (t_counting) ++g_calls;
}

// The counts of one measured stretch of work.
struct window {
  long calls = 0;
  long blocks = 0;
  template <class Work>
  static window around(Work work) {
    const long c0 = g_calls.load(), b0 = g_blocks.load();
    t_counting = true;
    work();
    t_counting = false;
    return {g_calls.load() - c0, g_blocks.load() - b0};
  }
};

}  // namespace

#ifdef QMDNS_SANITIZED
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
namespace {
void on_malloc(const volatile void*, std::size_t) { note_alloc(); }
void on_free(const volatile void* p) {
  if (p != nullptr) note_free();
}
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
// glibc's own allocator under its exported internal names.
void* __libc_malloc(std::size_t) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
void* __libc_memalign(std::size_t, std::size_t) noexcept;
void __libc_free(void*) noexcept;

void* malloc(std::size_t n) noexcept {
  note_alloc();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  note_alloc();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
  if (p == nullptr)
    note_alloc();
  else if (n == 0)
    note_free();
  else
    note_resize();
  return __libc_realloc(p, n);
}
void free(void* p) noexcept {
  if (p != nullptr) note_free();
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) noexcept {
  note_alloc();
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  note_alloc();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  note_alloc();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}  // extern "C"

namespace {
void* counted_new(std::size_t n) {
  note_alloc();
  void* p = __libc_malloc(n == 0 ? 1 : n);
  if (p == nullptr) std::abort();
  return p;
}
void* counted_new(std::size_t n, std::align_val_t align) {
  note_alloc();
  void* p = __libc_memalign(static_cast<std::size_t>(align), n == 0 ? 1 : n);
  if (p == nullptr) std::abort();
  return p;
}
void counted_delete(void* p) {
  if (p != nullptr) note_free();
  __libc_free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_new(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_new(n, a); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
#endif

using namespace qmdns;
using qtest::question;
using qtest::raw_record;

namespace {

constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255;
constexpr int kDatagrams = 10000;

struct datagram {
  std::vector<std::uint8_t> bytes;
  sender_info from;
};

sender_info from4(std::uint16_t port) { return qtest::sender("10.77.0.2", port); }
sender_info from6(std::uint16_t port) { return qtest::sender("fe80::2", port, 2); }

std::string service_type(int i) { return "_alloc" + std::to_string(i % 20) + "._tcp"; }
std::string service_name(int i) { return "Service " + std::to_string(i); }

// Builds the mixed traffic from a fixed seed, so every run sees the same.
class corpus {
 public:
  explicit corpus(unsigned seed) : rng_(seed) {}

  std::vector<datagram> make(int count, bool with_conflicts = true) {
    std::vector<datagram> out;
    for (int i = 0; i < count; ++i) {
      const int kind = pick(100);
      // Claims on our name rename the host, so they come last, when no
      // later query would miss the name they replaced.
      if (with_conflicts && i >= count - 20)
        out.push_back({conflict(), from4(5353)});
      else if (kind < 45)
        out.push_back({query(), sender()});
      else if (kind < 75)
        out.push_back({response(), sender()});
      else
        out.push_back({garbage(), sender()});
    }
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  sender_info sender() {
    static const std::uint16_t kPorts[] = {5353, 5353, 40001, 0};
    const std::uint16_t port = kPorts[pick(4)];
    return pick(3) == 0 ? from6(port) : from4(port);
  }

  std::string case_mixed(std::string s) {
    for (char& c : s)
      if (pick(3) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  }

  question one_question() {
    static const std::uint16_t kTypes[] = {A, AAAA, ANY, PTR, SRV, TXT, 47};
    const std::uint16_t type = kTypes[pick(7)];
    const int svc = pick(48);
    std::string name;
    switch (pick(6)) {
      case 0: name = "alloc-host.local"; break;
      case 1: name = "_services._dns-sd._udp.local"; break;
      case 2: name = service_type(svc) + ".local"; break;
      case 3: name = service_name(svc) + "." + service_type(svc) + ".local"; break;
      case 4: name = "nobody-" + std::to_string(pick(50)) + ".local"; break;
      default: name = "_other._udp.example"; break;
    }
    return {case_mixed(name), type, static_cast<std::uint16_t>(pick(4) == 0 ? 0x8001 : 0x0001)};
  }

  std::vector<std::uint8_t> query() {
    std::vector<question> qs;
    for (int n = 1 + (pick(4) == 0 ? pick(3) : 0); n > 0; --n) qs.push_back(one_question());
    std::vector<std::uint8_t> q = qtest::make_query(static_cast<std::uint16_t>(pick(65536)), qs);
    if (pick(8) == 0) {
      // A second question whose name points back at the first one's.
      q[5] = static_cast<std::uint8_t>(q[5] + 1);
      q.insert(q.end(), {0xC0, 12, 0, 12, 0, 1});
    }
    if (pick(10) == 0) q[7] = 1;  // a known-answer count, which the handler passes over
    return q;
  }

  raw_record one_answer() {
    const std::string owner = "peer-" + std::to_string(pick(400)) + "._http._tcp.local";
    const std::uint32_t ttl = pick(10) == 0 ? 0 : (pick(10) == 0 ? 200000u : 120u);
    switch (pick(6)) {
      case 0: return {owner, A, 0x8001, ttl, qtest::rdata_a("10.77.0.9")};
      case 1: return {"_http._tcp.local", PTR, 1, ttl, qtest::rdata_name(owner)};
      case 2: return {owner, SRV, 0x8001, ttl, qtest::rdata_srv(8080, "peer.local")};
      case 3: return {owner, TXT, 0x8001, ttl, qtest::rdata_txt({"path=/", "v=1", ""})};
      case 4: return {owner, AAAA, 0x8001, ttl, std::vector<std::uint8_t>(16, 0xfd)};
      default: return {"alloc-host.local", A, 0x8001, 120, qtest::rdata_a("10.77.0.1")};  // our own, heard back
    }
  }

  std::vector<std::uint8_t> response() {
    std::vector<raw_record> answers;
    for (int n = 1 + pick(4); n > 0; --n) answers.push_back(one_answer());
    std::vector<std::uint8_t> r = qtest::make_response(static_cast<std::uint16_t>(pick(65536)), answers);
    if (pick(6) == 0) {
      // An answer whose PTR target is compressed against the first owner name.
      const std::vector<std::uint8_t> tail = {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 0xC0, 12};
      r.insert(r.end(), tail.begin(), tail.end());
      r[7] = static_cast<std::uint8_t>(r[7] + 1);
    }
    return r;
  }

  std::vector<std::uint8_t> conflict() {
    return qtest::make_response(0, {{"alloc-host.local", A, 0x8001, 120, qtest::rdata_a("10.77.0.66")}});
  }

  std::vector<std::uint8_t> garbage() {
    switch (pick(5)) {
      case 0: {  // noise of any length, short ones below the header size included
        std::vector<std::uint8_t> g(static_cast<std::size_t>(pick(600)));
        for (auto& b : g) b = static_cast<std::uint8_t>(pick(256));
        return g;
      }
      case 1: {  // a valid message cut short
        std::vector<std::uint8_t> m = pick(2) == 0 ? query() : response();
        m.resize(12 + static_cast<std::size_t>(pick(static_cast<int>(m.size()) - 11)));
        return m;
      }
      case 2:  // a name that points at itself
        return {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
      case 3:  // a length byte of the reserved kinds
        return {0, 1, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x41, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4};
      default: {  // counts far beyond what follows, RDLENGTH past the end
        std::vector<std::uint8_t> m = response();
        m[6] = 0xFF;
        m.insert(m.end(), {3, 'b', 'a', 'd', 0, 0, 16, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF});
        return m;
      }
    }
  }

  std::mt19937 rng_;
};

class Allocation : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_frame();
    ASSERT_EQ(mdns_set_hostname("alloc-host"), 0);
    ASSERT_EQ(mdns_set_addr("10.77.0.1"), 0);
    ASSERT_EQ(mdns_set_addr6("fd00:77::1"), 0);
    mdns_clear_services();
    mdns_browse_clear();
    for (int i = 0; i < 48; ++i)
      ASSERT_GE(mdns_add_service(service_type(i).c_str(), service_name(i).c_str(), 8000 + i,
                                 "{\"path\":\"/index.html\",\"n\":7,\"room\":\"lab 7\"}"),
                0);
    ASSERT_EQ(g_ctx.sockets.sock4.load(), -1);  // nothing the handler does can reach a socket
    g_ctx.browser.browsing.store(1);           // answers of other hosts are captured
  }
  void TearDown() override {
    g_ctx.browser.browsing.store(0);
    mdns_browse_clear();
    mdns_clear_services();
  }
};

// Pointers stored here escape, so the compiler keeps the calls that made them.
void* volatile g_sink = nullptr;

TEST_F(Allocation, CounterSeesTheAllocatorCalls) {
  const window w = window::around([] {
    void* p = std::malloc(64);
    g_sink = p;
    p = std::realloc(p, 4096);
    g_sink = p;
    std::free(p);
    auto* v = new std::vector<int>(100);
    g_sink = v;
    g_sink = v->data();
    delete v;
  });
  EXPECT_GE(w.calls, 5);
  EXPECT_EQ(w.blocks, 0);
}

// The bytes of every message of a record set.
std::uint64_t record_set_bytes(packet_buffer* pb, const host_identity& host, std::span<const service_entry> services,
                               bool host_records, bool per_type, record_ttls ttls) {
  record_set_writer set(host, services, host_records, per_type, ttls);
  std::uint64_t total = 0;
  for (std::uint64_t n; (n = set.next(pb)) > 0;) total += n;
  return total;
}

TEST_F(Allocation, NoneForDatagramsRecordSetsAndReports) {
  const std::vector<datagram> traffic = corpus(20240601).make(kDatagrams);
  const std::uint64_t queries_before = g_ctx.responder.queries_received;
  const std::uint64_t answers_before = g_ctx.responder.answers_sent;
  std::size_t stats_len = 0, browse_len = 0, events_len = 0, resolved_len = 0;
  std::int32_t copied = 0, removed = -1;
  std::uint64_t announced = 0, withdrawn = 0, cleared = 0;
  ASSERT_GE(mdns_event_fd(), 0);

  const window w = window::around([&] {
    for (const datagram& d : traffic) process_incoming(qmdns::g_ctx, d.bytes.data(), d.bytes.size(), &d.from);
    // A rewritten registration, then what start, stop and a clearing send.
    mdns_add_service(service_type(3).c_str(), service_name(3).c_str(), 9003, "{\"path\":\"/other\",\"v\":\"2\"}");
    packet_buffer pb;
    {
      lock_hold hold;
      const host_identity& host = host_identity_locked(qmdns::g_ctx.responder.host);
      const std::span<const service_entry> services = live_services_locked(qmdns::g_ctx.responder.services);
      announced = record_set_bytes(&pb, host, services, true, false,
                                   record_ttls{kTtlHost, kTtlHost, kTtlShared, kTtlHost, kTtlShared});
      withdrawn = record_set_bytes(&pb, host, services, true, true, record_ttls{0, 0, 0, 0, 0});
      cleared = record_set_bytes(&pb, host, services, false, true, record_ttls{0, 0, 0, 0, 0});
    }
    stats_len = std::strlen(mdns_stats());
    browse_len = std::strlen(mdns_browse_results());
    // The events the datagrams queued, the joined report, the copies, and one
    // service removed and registered again.
    events_len = std::strlen(mdns_events());
    resolved_len = std::strlen(mdns_resolved_services());
    char copy[512];
    copied = mdns_stats_copy(copy, sizeof copy) + mdns_browse_results_copy(copy, sizeof copy) +
             mdns_resolved_services_copy(copy, sizeof copy) + mdns_events_copy(copy, sizeof copy);
    removed = mdns_remove_service(service_type(3).c_str(), service_name(3).c_str());
    mdns_add_service(service_type(3).c_str(), service_name(3).c_str(), 9003, nullptr);
  });

  EXPECT_EQ(w.calls, 0) << "allocator calls during the library's work";
  // The work was real: queries answered, answers captured, records built.
  EXPECT_GT(g_ctx.responder.queries_received - queries_before, 2000u);
  EXPECT_GT(g_ctx.responder.answers_sent - answers_before, 1000u);
  EXPECT_GT(g_ctx.browser.cache.count, 200);
  EXPECT_GT(g_ctx.responder.probe.conflict_count, 0);
  EXPECT_GT(announced, 12u);
  EXPECT_GT(withdrawn, 12u);
  EXPECT_GT(cleared, 12u);
  EXPECT_GT(stats_len, 1000u);
  EXPECT_GT(browse_len, 1000u);
  EXPECT_GT(events_len, 1000u);
  EXPECT_GT(resolved_len, 2u);
  EXPECT_GT(copied, 2000);
  EXPECT_EQ(removed, 0);
}

// The sends themselves, with descriptors that are no sockets (/dev/null):
// every send fails at once and nothing leaves the process, but the whole path
// runs, the asker's copy, the legacy reply and the IPv6 scope lookup included.
TEST_F(Allocation, NoneOnTheSendPath) {
  const int null4 = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int null6 = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null4, 0);
  ASSERT_GE(null6, 0);
  const std::vector<datagram> traffic = corpus(7).make(2000, false);
  // Replies of several messages to askers on the link (an mDNS querier and a
  // resolver), a second apart so that they go to the groups as well, and
  // again within the second, when only the asker's copies go.
  std::vector<question> every_instance;
  for (int i = 0; i < 48; ++i) every_instance.push_back({service_name(i) + "." + service_type(i) + ".local", ANY});
  const std::vector<std::uint8_t> big = qtest::make_query(0x4242, every_instance);
  const sender_info askers[] = {qtest::sender("127.0.0.1", 5353), qtest::sender("127.0.0.1", 40000),
                                qtest::sender("::1", 5353)};
  const std::uint64_t answers_before = g_ctx.responder.answers_sent;
  g_ctx.sockets.sock4.store(null4);
  g_ctx.sockets.sock6.store(null6);
  const window w = window::around([&] {
    for (const datagram& d : traffic) process_incoming(qmdns::g_ctx, d.bytes.data(), d.bytes.size(), &d.from);
    for (int round = 0; round < 20; ++round) {
      if (round % 2 == 0) g_mono_offset_ms.fetch_add(1000);
      for (const sender_info& from : askers) process_incoming(qmdns::g_ctx, big.data(), big.size(), &from);
    }
  });
  g_ctx.sockets.sock4.store(-1);
  g_ctx.sockets.sock6.store(-1);
  close(null4);
  close(null6);
  EXPECT_EQ(w.calls, 0) << "allocator calls while answering and sending";
  EXPECT_GT(g_ctx.responder.answers_sent - answers_before, 200u);
}

// The batched path: datagrams read in batches with recvmmsg (from a local
// socket pair, so no network is involved), handed on, and the replies of each
// batch queued and flushed with sendmmsg (to /dev/null, where they fail).
// The pair carries no sender addresses, so each batch is given the senders
// of the corpus before it is handed on.
receive_batch g_batch;

TEST_F(Allocation, NoneOnTheBatchedPath) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  const int null4 = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int null6 = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null4, 0);
  ASSERT_GE(null6, 0);
  const std::vector<datagram> traffic = corpus(11).make(2000, false);
  const std::uint64_t queries_before = g_ctx.responder.queries_received;
  g_ctx.sockets.sock4.store(null4);
  g_ctx.sockets.sock6.store(null6);
  std::size_t received = 0;
  const window w = window::around([&] {
    for (std::size_t at = 0; at < traffic.size(); at += kReceiveBatch) {
      const std::size_t end = std::min(traffic.size(), at + kReceiveBatch);
      for (std::size_t i = at; i < end; ++i) send(pair[0], traffic[i].bytes.data(), traffic[i].bytes.size(), 0);
      const int n = receive_datagrams(pair[1], &g_batch, false);
      for (int i = 0; i < n; ++i) {
        g_batch.from[i] = traffic[at + static_cast<std::size_t>(i)].from;
        g_batch.to_group[i] = true;
      }
      if (n > 0) {
        received += static_cast<std::size_t>(n);
        dispatch_batch(g_ctx, g_batch, n);
      }
    }
  });
  g_ctx.sockets.sock4.store(-1);
  g_ctx.sockets.sock6.store(-1);
  for (int fd : {null4, null6, pair[0], pair[1]}) close(fd);
  EXPECT_EQ(w.calls, 0) << "allocator calls while receiving, answering and flushing in batches";
  EXPECT_EQ(received, traffic.size());
  EXPECT_GT(g_ctx.responder.queries_received - queries_before, 500u);
}

// Following an address change: the interface table read, the address
// chosen, the groups joined again and the goodbye and announcement sent, to
// descriptors that are no sockets (every join and send fails at once).
TEST_F(Allocation, NoneWhenFollowingAnAddressChange) {
  const int null4 = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int null6 = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null4, 0);
  ASSERT_GE(null6, 0);
  {
    lock_hold hold;
    g_ctx.responder.host.addr_auto = true;
    set_addr_locked(qmdns::g_ctx.responder.host, "192.0.2.99");  // no adapter has it: the check replaces it
  }
  g_ctx.sockets.sock4.store(null4);
  g_ctx.sockets.sock6.store(null6);
  g_ctx.sockets.running.store(1);
  const window w = window::around([] { follow_check(&g_ctx.responder.follow, 0); });
  g_ctx.sockets.running.store(0);
  g_ctx.sockets.sock4.store(-1);
  g_ctx.sockets.sock6.store(-1);
  {
    lock_hold hold;
    bursts_cancel_pending_locked(g_ctx.responder.bursts);
  }
  close(null4);
  close(null6);
  EXPECT_EQ(w.calls, 0) << "allocator calls while following a change";
  lock_hold hold;
  std::printf("followed from 192.0.2.99 to %s\n", g_ctx.responder.host.addr);
  set_addr_locked(qmdns::g_ctx.responder.host, "127.0.0.1");
}

// The interfaces report lists the adapters with getifaddrs, which allocates
// its list inside the C library and frees it with freeifaddrs: that report is
// not allocation-free, so it is held only to give back all it takes.
TEST_F(Allocation, InterfacesReportGivesBackWhatTheCLibraryTakes) {
  std::size_t len = 0;
  const window w = window::around([&] { len = std::strlen(mdns_interfaces()); });
  EXPECT_GE(len, 2u);
  EXPECT_EQ(w.blocks, 0) << w.calls << " allocator calls";
  std::printf("mdns_interfaces: %ld allocator calls, all given back\n", w.calls);
}

}  // namespace
