// The multicast sends, and the bursts of announcements and goodbyes: each
// copy of a record set goes out as several messages when it does not fit in
// one, so that every service is announced and withdrawn.
#include "responder/bursts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/adapters.h"

namespace qmdns {

namespace {

constexpr std::uint32_t kGroup4Addr = 0xE00000FBu;  // 224.0.0.251
constexpr in6_addr kGroup6Addr = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}}};  // ff02::fb
constexpr record_ttls kGoodbyeTtls{0, 0, 0, 0, 0};
constexpr std::uint64_t kAnnounceOwner = 0;

std::uint16_t read_len(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

void send_stored_locked(burst_state& b, const pending_burst& p) REQUIRES(g_lock) {
  for (std::uint32_t at = p.begin; at + 2 <= p.end;) {
    const std::uint16_t len = read_len(b.bytes + at);
    send_multicast_locked(b, b.bytes + at + 2, len);
    at += 2u + len;
  }
}

pending_burst* find_pending_locked(burst_state& b, std::uint64_t id) REQUIRES(g_lock) {
  for (pending_burst& p : b.pending)
    if (p.id == id && id != 0) return &p;
  return nullptr;
}

// Gives the bytes of a finished burst back; the bursts stored after it move down.
void release_locked(burst_state& b, pending_burst& done) REQUIRES(g_lock) {
  const std::uint32_t size = done.end - done.begin;
  std::memmove(b.bytes + done.begin, b.bytes + done.end, b.used - done.end);
  b.used -= size;
  for (pending_burst& p : b.pending)
    if (p.id != 0 && p.begin >= done.end) {
      p.begin -= size;
      p.end -= size;
    }
  done = pending_burst{};
}

void burst_job(void* self, std::uint64_t id) {
  burst_state& b = *static_cast<burst_state*>(self);
  lock_hold hold;
  pending_burst* p = find_pending_locked(b, id);
  if (p == nullptr) return;
  send_stored_locked(b, *p);
  if (--p->remaining <= 0) release_locked(b, *p);
}

void announce_job(void* self, std::uint64_t) {
  burst_state& b = *static_cast<burst_state*>(self);
  lock_hold hold;
  announce_copy_locked(b);
}

}  // namespace

void send_multicast_locked(burst_state& b, const std::uint8_t* msg, std::size_t len) {
  const int s4 = b.sockets->sock4.load();
  const int s6 = b.sockets->sock6.load();
  const auto port = htons(static_cast<std::uint16_t>(b.sockets->port));
  if (s4 >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = htonl(kGroup4Addr);
    send_datagram(s4, msg, len, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // ff02::fb is link-scoped: the scope names the interface that holds the address.
  if (s6 >= 0 && b.host->addr6[0] != '\0') {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = port;
    to.sin6_addr = kGroup6Addr;
    to.sin6_scope_id = static_cast<std::uint32_t>(ipv6_scope_for(b.host->addr6));
    send_datagram(s6, msg, len, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

burst_builder::burst_builder(burst_state& b) : b_(b), begin_(b.used) {}

bool burst_builder::add(const std::uint8_t* msg, std::size_t len) {
  if (full_ || len == 0 || len > kMaxMessage) return false;
  if (kBurstBytes - b_.used < 2 + len) {
    // Only the first copy goes, sent from where it stands: what was stored
    // of it so far now, the rest as it comes.
    full_ = true;
    send_stored_locked(b_, pending_burst{0, begin_, b_.used, 1});
    b_.used = begin_;
    return false;
  }
  b_.bytes[b_.used] = static_cast<std::uint8_t>(len >> 8);
  b_.bytes[b_.used + 1] = static_cast<std::uint8_t>(len);
  std::memcpy(b_.bytes + b_.used + 2, msg, len);
  b_.used += static_cast<std::uint32_t>(2 + len);
  return true;
}

void burst_builder::add_all(record_set_writer& set) {
  packet_buffer pb;
  for (std::uint64_t len; (len = set.next(&pb)) > 0;)
    if (!add(pb.data, len) && full_) send_multicast_locked(b_, pb.data, len);
}

void burst_builder::send_locked(int copies, std::uint32_t pause_ms, std::uint64_t delay_ms) {
  if (full_ || b_.used == begin_) return;
  pending_burst* slot = nullptr;
  for (pending_burst& p : b_.pending)
    if (p.id == 0 && slot == nullptr) slot = &p;
  const pending_burst burst{++b_.next_id, begin_, b_.used, delay_ms == 0 ? copies - 1 : copies};
  if (delay_ms == 0) send_stored_locked(b_, burst);
  const bool later = burst.remaining > 0 && slot != nullptr &&
                     loop_schedule(*b_.loop, job{job_kind::burst, burst_job, &b_, burst.id,
                                                 mono_ms() + (delay_ms != 0 ? delay_ms : pause_ms),
                                                 burst.remaining - 1, pause_ms});
  if (later) {
    *slot = burst;
    return;
  }
  // Every slot taken (a flood of changes): the copies already sent are all.
  b_.used = begin_;
}

void goodbye_set_locked(burst_state& b, const host_identity& host, std::span<const service_entry> services,
                        bool include_host) {
  record_set_writer set(host, services, include_host, true, kGoodbyeTtls);
  burst_builder burst(b);
  burst.add_all(set);
  burst.send_locked(kGoodbyeCopies, kGoodbyePauseMs);
}

void goodbye_message_locked(burst_state& b, const std::uint8_t* msg, std::size_t len) {
  burst_builder burst(b);
  if (!burst.add(msg, len)) {
    send_multicast_locked(b, msg, len);
    return;
  }
  burst.send_locked(kGoodbyeCopies, kGoodbyePauseMs);
}

void announce_copy_locked(burst_state& b) {
  if (b.sockets->sock4.load() < 0) return;
  const std::span<const service_entry> services = live_services_locked(*b.services);
  record_set_writer set(host_identity_locked(*b.host), services, true, false, kLiveTtls);
  set.claimed_only(b.host_probing != nullptr && *b.host_probing);
  packet_buffer pb;
  while (set.next(&pb) > 0) send_multicast_locked(b, pb.data, pb.cursor);
  note_multicast_all_locked(*b.multicast, static_cast<int>(services.size()), mono_ms());
}

void announce_locked(burst_state& b, std::uint64_t delay_ms) {
  loop_cancel(*b.loop, job_kind::announce, kAnnounceOwner);
  const int later = delay_ms == 0 ? kAnnounceCopies - 1 : kAnnounceCopies;
  if (delay_ms == 0) announce_copy_locked(b);
  loop_schedule(*b.loop, job{job_kind::announce, announce_job, &b, kAnnounceOwner,
                             mono_ms() + (delay_ms != 0 ? delay_ms : kAnnouncePauseMs), later - 1, kAnnouncePauseMs});
}

void send_final_goodbyes(burst_state& b) {
  std::uint64_t id = 0;
  {
    lock_hold hold;
    loop_cancel(*b.loop, job_kind::announce, kAnnounceOwner);
    for (pending_burst& p : b.pending) {
      if (p.id == 0) continue;
      loop_cancel(*b.loop, job_kind::burst, p.id);
      for (; p.remaining > 0; --p.remaining) send_stored_locked(b, p);
      release_locked(b, p);
    }
    if (b.sockets->sock4.load() < 0) return;
    record_set_writer writer(host_identity_locked(*b.host), live_services_locked(*b.services), true, true,
                             kGoodbyeTtls);
    const std::uint32_t begin = b.used;
    burst_builder burst(b);
    burst.add_all(writer);
    // Kept as a burst of its own (no job sends it) while the lock is let go
    // for the pause, so that what others store meanwhile stays apart from it.
    pending_burst* slot = nullptr;
    for (pending_burst& p : b.pending)
      if (p.id == 0 && slot == nullptr) slot = &p;
    if (slot == nullptr || b.used == begin) return;
    *slot = pending_burst{++b.next_id, begin, b.used, 1};
    id = slot->id;
    send_stored_locked(b, *slot);
  }
  usleep(kGoodbyePauseMs * 1000u);
  lock_hold hold;
  pending_burst* p = find_pending_locked(b, id);
  if (p == nullptr) return;
  if (b.sockets->sock4.load() >= 0) send_stored_locked(b, *p);
  release_locked(b, *p);
}

void bursts_cancel_pending_locked(burst_state& b) {
  loop_cancel(*b.loop, job_kind::announce, kAnnounceOwner);
  for (pending_burst& p : b.pending) {
    if (p.id != 0) loop_cancel(*b.loop, job_kind::burst, p.id);
    p = pending_burst{};
  }
  b.used = 0;
}

bool announcement_pending(burst_state& b) { return loop_job_due(*b.loop, job_kind::announce, kAnnounceOwner, nullptr); }

}  // namespace qmdns
