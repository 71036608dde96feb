// The multicast sends, and the bursts of announcements and goodbyes: each
// copy of a record set goes out as several messages when it does not fit in
// one, so that every service is announced and withdrawn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "responder/bursts.h"

#include <cstring>

#include "net/adapters.h"
#include "loop/loop.h"
#include "records/rate_limit.h"
#include "records/records.h"
#include "net/socket.h"

namespace qmdns {

namespace {

constexpr std::uint32_t kGroup4Addr = 0xE00000FBu;  // 224.0.0.251
constexpr in6_addr kGroup6Addr = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}}};  // ff02::fb

std::uint16_t port_bytes() REQUIRES(g_lock) { return htons(static_cast<std::uint16_t>(g_port)); }

// The later copies of bursts that a received datagram caused (a rename after
// a conflict): the receiving thread must not pause, so they wait as jobs.
// Guarded by g_lock.
struct pending_burst {
  bool used;
  int remaining;
  std::size_t len;
  std::uint8_t data[kMaxMessage];
};
constexpr int kPendingBursts = 4;
pending_burst g_pending[kPendingBursts] = {};

void send_pending(std::uint64_t slot) {
  lock_hold hold;
  pending_burst& p = g_pending[slot];
  if (!p.used) return;
  send_multicast_locked(p.data, p.len);
  if (--p.remaining <= 0) p.used = false;
}

// Schedules copies 2..count of msg. With every slot taken (a flood of
// conflicts) only the first copy goes out, which is also the rate limit.
void schedule_rest(const std::uint8_t* msg, std::size_t len, int count, int pause_ms) {
  lock_hold hold;
  for (std::uint64_t slot = 0; slot < kPendingBursts; ++slot) {
    pending_burst& p = g_pending[slot];
    if (p.used) continue;
    p.used = true;
    p.remaining = count - 1;
    p.len = len;
    std::memcpy(p.data, msg, len);
    const std::uint32_t pause = static_cast<std::uint32_t>(pause_ms);
    if (!loop_schedule(job{job_kind::burst, send_pending, slot, mono_ms() + pause, count - 2, pause})) p.used = false;
    return;
  }
}

}  // namespace

void bursts_cancel_pending() {
  loop_cancel(job_kind::announce, 0);
  lock_hold hold;
  for (std::uint64_t slot = 0; slot < kPendingBursts; ++slot) {
    loop_cancel(job_kind::burst, slot);
    g_pending[slot].used = false;
  }
}

void send_multicast_locked(const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock) {
  const int s4 = g_sock.load();
  const int s6 = g_sock6.load();
  if (s4 >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port_bytes();
    to.sin_addr.s_addr = htonl(kGroup4Addr);
    send_datagram(s4, msg, len, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // ff02::fb is link-scoped: the scope names the interface that holds g_addr6.
  if (s6 >= 0 && g_addr6[0] != '\0') {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = port_bytes();
    to.sin6_addr = kGroup6Addr;
    to.sin6_scope_id = static_cast<std::uint32_t>(ipv6_scope_for(g_addr6));
    send_datagram(s6, msg, len, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

void send_bursts(const std::uint8_t* msg, int len, int count, int pause_ms) {
  if (msg == nullptr || len <= 0 || static_cast<std::size_t>(len) > kMaxMessage) return;
  if (sends_batched() && count > 1 && pause_ms > 0) {
    {
      lock_hold hold;
      send_multicast_locked(msg, static_cast<std::size_t>(len));
    }
    schedule_rest(msg, static_cast<std::size_t>(len), count, pause_ms);
    return;
  }
  for (int i = 0; i < count; ++i) {
    {
      lock_hold hold;
      send_multicast_locked(msg, static_cast<std::size_t>(len));
    }
    // The pause is spent without the lock, so queries are answered meanwhile.
    if (i + 1 < count && pause_ms > 0) usleep(static_cast<useconds_t>(pause_ms) * 1000u);
  }
}

// ---- announcements -----------------------------------------------------------------

namespace {

constexpr int kGoodbyeCopies = 2;
constexpr std::uint32_t kGoodbyePauseMs = 250;
constexpr record_ttls kGoodbyeTtls{0, 0, 0, 0, 0};

void announce_once(std::uint64_t) {
  lock_hold hold;
  announce_copy_locked();
}

}  // namespace

void announce_copy_locked() {
  if (g_sock.load() < 0) return;
  const std::span<const service_entry> services = live_services_locked();
  record_set_writer set(host_identity_locked(), services, true, false, kLiveTtls);
  packet_buffer pb;
  while (set.next(&pb) > 0) send_multicast_locked(pb.data, pb.cursor);
  note_multicast_all_locked(static_cast<int>(services.size()), mono_ms());
}

void send_announcements() {
  if (sends_batched()) {
    // A received datagram caused it (a rename): the later copies are jobs,
    // and a newer announcement takes the place of one still under way.
    announce_once(0);
    loop_cancel(job_kind::announce, 0);
    loop_schedule(job{job_kind::announce, announce_once, 0, mono_ms() + kAnnouncePauseMs, kAnnounceCopies - 2,
                      kAnnouncePauseMs});
    return;
  }
  for (int i = 0; i < kAnnounceCopies; ++i) {
    announce_once(0);
    // The pause is spent without the lock, so queries are answered meanwhile.
    if (i + 1 < kAnnounceCopies) usleep(kAnnouncePauseMs * 1000u);
  }
}

// ---- goodbyes ----------------------------------------------------------------------

namespace {

// The largest record set, in bytes: per service its enumeration PTR, PTR,
// SRV and TXT with the longest names ("%.63s.local" and "%.63s.%.63s.local"
// take 71 and 135 bytes in wire form, the host name 71) and 1023 bytes of
// TXT, the host's A and AAAA records, and a header per message.
constexpr std::size_t kLongestType = 71, kLongestInstance = 135, kLongestHost = 71, kRecordFixed = 10;
constexpr std::size_t kLongestService = (30 + kRecordFixed + kLongestType) + (kLongestType + kRecordFixed + kLongestInstance) +
                                        (kLongestInstance + kRecordFixed + 6 + kLongestHost) +
                                        (kLongestInstance + kRecordFixed + kMaxTxtLen);
constexpr int kMaxSetMessages = kMaxServices + 1;  // each holds a service, the first may hold the host alone
constexpr std::size_t kRecordSetBytes = kMaxSetMessages * kHeaderSize + (kLongestHost + kRecordFixed + 4) +
                                        (kLongestHost + kRecordFixed + 16) + kMaxServices * kLongestService;

// The messages of one record set, one after the other.
struct record_set_store {
  std::uint8_t bytes[kRecordSetBytes];
  std::uint32_t ends[kMaxSetMessages];  // where each message ends in bytes
  int count;
};
record_set_store g_goodbye_store GUARDED_BY(g_goodbye_lock);

void send_set_locked(const record_set_store& set) REQUIRES(g_lock) {
  std::uint32_t begin = 0;
  for (int i = 0; i < set.count; ++i) {
    send_multicast_locked(set.bytes + begin, set.ends[i] - begin);
    begin = set.ends[i];
  }
}

}  // namespace

context_mutex g_goodbye_lock = PTHREAD_MUTEX_INITIALIZER;

goodbye_set::goodbye_set() NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_lock(&g_goodbye_lock);
  g_goodbye_store.count = 0;
}

goodbye_set::~goodbye_set() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&g_goodbye_lock); }

void goodbye_set::build_locked(const host_identity& host, std::span<const service_entry> services,
                               bool include_host_records) {
  record_set_store& store = g_goodbye_store;
  record_set_writer set(host, services, include_host_records, true, kGoodbyeTtls);
  packet_buffer pb;
  std::uint32_t used = 0;
  store.count = 0;
  for (std::uint64_t len; store.count < kMaxSetMessages && (len = set.next(&pb)) > 0;) {
    if (len > kRecordSetBytes - used) break;  // never: the store holds the largest set
    std::memcpy(store.bytes + used, pb.data, len);
    used += static_cast<std::uint32_t>(len);
    store.ends[store.count++] = used;
  }
}

bool goodbye_set::send() {
  if (g_goodbye_store.count == 0) return true;
  const int copies = sends_batched() ? 1 : kGoodbyeCopies;
  for (int i = 0; i < copies; ++i) {
    {
      lock_hold hold;
      if (g_sock.load() < 0) return i > 0;
      send_set_locked(g_goodbye_store);
    }
    if (i + 1 < copies) usleep(kGoodbyePauseMs * 1000u);
  }
  return true;
}

void send_goodbyes() {
  goodbye_set bye;
  {
    lock_hold hold;
    if (g_sock.load() < 0) return;
    bye.build_locked(host_identity_locked(), live_services_locked(), true);
  }
  bye.send();
}

}  // namespace qmdns
