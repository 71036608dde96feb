// Announcements (RFC 6762, section 8.3), goodbyes (section 10.1) and the
// multicast sends that carry them and the replies to queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/core.h"
#include "records/records.h"

namespace qmdns {

// Sends msg to the groups count times, pause_ms apart; g_lock taken per send.
// The caller's thread spends the pauses; a receiving thread (in a batch of
// sends) sends the first copy and leaves the rest to timed jobs instead.
void send_bursts(const std::uint8_t* msg, int len, int count, int pause_ms);
// Forgets the copies still waiting as jobs (the responder stops).
void bursts_cancel_pending();
// One copy of msg to 224.0.0.251 (when g_sock is open) and to ff02::fb (when
// g_sock6 is open and g_addr6 is set), at g_port; never blocks. g_lock held.
void send_multicast_locked(const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock);

// An announcement goes out this many times, this far apart.
inline constexpr int kAnnounceCopies = 3;
inline constexpr std::uint32_t kAnnouncePauseMs = 100;

// One copy of the announcement, every message of it; the records count as
// multicast now for the once-a-second rule of replies. g_lock held.
void announce_copy_locked() REQUIRES(g_lock);
// The host's records and every service, three times 100 ms apart, each copy
// made from what is published when it goes out, as messages of whole
// services (records.h). Without g_lock.
void send_announcements();
// The goodbyes of everything published (the responder stops). Without g_lock.
void send_goodbyes();

// Guards the one store of goodbye sets; taken before g_lock, never after.
extern context_mutex g_goodbye_lock;

// A record set on its way out, as goodbyes twice 250 ms apart: written under
// g_lock in the critical section that changes what is published, so that it
// holds exactly what goes away, and sent after g_lock is released. There is
// one store for it, held from construction to destruction; a second thread
// waits for it. Made before g_lock is taken, never while it is held.
class SCOPED_CAPABILITY goodbye_set {
 public:
  goodbye_set() ACQUIRE(g_goodbye_lock);
  ~goodbye_set() RELEASE();
  goodbye_set(const goodbye_set&) = delete;
  goodbye_set& operator=(const goodbye_set&) = delete;

  // Writes the set with every TTL 0 (one enumeration record per type).
  // g_lock held.
  void build_locked(const host_identity& host, std::span<const service_entry> services, bool include_host_records)
      REQUIRES(g_lock, g_goodbye_lock);
  // Sends what was built (nothing when nothing was). False when the
  // responder's socket closed before it could go. Without g_lock; a
  // receiving thread sends one copy only, since it must not pause.
  bool send() REQUIRES(g_goodbye_lock) EXCLUDES(g_lock);
};

}  // namespace qmdns
