// The multicast sends, and the bursts of announcements and goodbyes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bursts.h"

#include <cstring>

#include "adapters.h"
#include "records.h"
#include "loop.h"
#include "socket.h"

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

void send_announcements() {
  packet_buffer pb;
  std::uint64_t len;
  {
    lock_hold hold;
    if (g_sock.load() < 0) return;
    len = build_record_packet(&pb, host_identity_locked(), live_services_locked(), true, false,
                              record_ttls{kTtlHost, kTtlHost, kTtlShared, kTtlHost, kTtlShared});
  }
  if (len > 0) send_bursts(pb.data, static_cast<int>(len), 3, 100);
}

void send_goodbyes() {
  packet_buffer pb;
  std::uint64_t len;
  {
    lock_hold hold;
    if (g_sock.load() < 0) return;
    len = build_record_packet(&pb, host_identity_locked(), live_services_locked(), true, true,
                              record_ttls{0, 0, 0, 0, 0});
  }
  if (len > 0) send_bursts(pb.data, static_cast<int>(len), 2, 250);
}

}  // namespace qmdns
