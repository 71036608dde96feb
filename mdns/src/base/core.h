// The process-wide context, its lock, the last-error text, the clock and the
// bounded text helpers that every module uses.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/constants.h"
#include "base/thread_safety.h"

namespace qmdns {

// The longest wire form of a dotted name of at most 511 characters: its dots
// become length bytes, plus the first length byte and the root byte.
inline constexpr std::size_t kWireName = kNameText + 1;

// A name already in wire form, as dns_write_name writes it. The names that go
// into every reply and announcement are encoded once and then copied whole.
struct wire_name {
  std::uint8_t bytes[kWireName];
  std::uint16_t len;  // bytes used, root byte included; 0 when not encoded
};

// One registered DNS-SD service. Written whole by fill_service_entry
// (records.h), so the wire names always belong to the texts beside them.
struct service_entry {
  // What matching a question reads of every service, together at the start
  // (the rest of an entry is kilobytes of names and TXT data).
  std::uint32_t full_type_hash;      // wire_fold_hash of full_type
  std::uint32_t full_instance_hash;  // wire_fold_hash of full_instance
  std::int32_t subtype_count;        // 0..kMaxSubtypes
  // Kept by the name-claiming code (probe.h), not by fill_service_entry: a
  // rewrite of the data under a name already held keeps it.
  bool probing;                      // the name is not ours yet: not answered, not announced

  char type[kLabelText];       // e.g. "_http._tcp", without its subtypes
  char name[kLabelText];       // instance name, one label, cut at a UTF-8 character boundary
  std::int32_t port;           // 1..65535
  char txt_json[kTxtBytes];    // the caller's JSON text, cut to 1023; "{}" when none
  std::uint8_t txt_wire[kTxtBytes];  // TXT RDATA
  std::uint64_t txt_len;       // 1..1023
  wire_name full_type;         // "%.63s.local" of type
  wire_name full_instance;     // name as one label, then the labels of type and "local"
  std::uint32_t type_fold_hash;  // of type, ASCII letters folded to lower case
  // RFC 6763, 7.1: each one a label of its own under "_sub" of the type.
  char subtypes[kMaxSubtypes][kLabelText];
  // Kept by the name-claiming code like probing.
  bool rename_due;             // lost it during the rename back-off: renamed when the pause ends
  std::uint64_t defended_ms;   // mono_ms() of the last defence of the name, 0 for none
};

// One record heard while browsing. Its identity is its name, type and data
// (ip, port, target, txt): the members of one set differ in their data.
struct browse_entry {
  char name[kNameText];
  std::uint16_t rrtype;
  char ip[kLabelText];
  std::int32_t port;
  char target[kNameText];
  char txt[kTxtBytes];
  char from[kLabelText];
  std::uint64_t last_seen;     // wall clock, ms, whole seconds * 1000
  std::uint32_t ttl;           // s, at most 86400
  std::uint64_t expires_ms;    // on mono_ms(), not the wall clock
  std::uint64_t received_ms;   // on mono_ms(): when this record was last heard
  std::uint64_t asked_ms;      // on mono_ms(): when the browser last asked for its set; 0 never
};

// The sender of one received datagram.
struct sender_info {
  std::int32_t family;
  sockaddr_storage address;
};

// ---- the context -----------------------------------------------------------
// A pthread mutex that clang's thread-safety analysis knows as a lock.
typedef pthread_mutex_t CAPABILITY("mutex") context_mutex;
extern context_mutex g_lock;
extern std::atomic<std::int32_t> g_lock_initialized;
extern char g_last_error[kErrorText] GUARDED_BY(g_lock);

extern std::atomic<std::int32_t> g_running;
extern std::int32_t g_port GUARDED_BY(g_lock);
extern std::atomic<std::int32_t> g_sock;
extern std::atomic<std::int32_t> g_sock6;
extern pthread_t g_thread6;  // the IPv6 receiver
extern std::uint64_t g_queries_received GUARDED_BY(g_lock);
extern std::uint64_t g_answers_sent GUARDED_BY(g_lock);
extern std::int32_t g_conflict_count GUARDED_BY(g_lock);
// Datagrams a full send queue refused; they were dropped, as on a lossy link.
extern std::atomic<std::uint64_t> g_sends_dropped;

extern char g_hostname[kLabelText] GUARDED_BY(g_lock);
extern char g_addr[kLabelText] GUARDED_BY(g_lock);
extern char g_addr6[kLabelText] GUARDED_BY(g_lock);
extern char g_selected_if[kLabelText] GUARDED_BY(g_lock);
extern service_entry g_services[kMaxServices] GUARDED_BY(g_lock);
extern std::int32_t g_service_count GUARDED_BY(g_lock);
extern char g_stats_buffer[kStatsBuffer] GUARDED_BY(g_lock);
extern char g_ifaces_buffer[kIfacesBuffer] GUARDED_BY(g_lock);

extern std::atomic<std::int32_t> g_browsing;
extern std::atomic<std::int32_t> g_browse_sock;
// 1 while browsing reads its own socket in the loop; guarded by g_lock.
extern std::int32_t g_browse_thread_live GUARDED_BY(g_lock);
extern browse_entry g_browse[kMaxBrowse] GUARDED_BY(g_lock);
extern std::int32_t g_browse_count GUARDED_BY(g_lock);
extern char g_browse_buffer[kBrowseBuffer] GUARDED_BY(g_lock);

// Keeps mdns_start, mdns_stop, mdns_browse_start and mdns_browse_stop apart
// (each changes what the loop reads); never taken by the receive threads.
// Taken before g_lock, never while holding it.
extern pthread_mutex_t g_lifecycle_lock;

// ---- the lock ----------------------------------------------------------------
// Creates g_lock exactly once; every locking exported function begins with it.
void lock_frame();
void lock() ACQUIRE(g_lock);
void unlock() RELEASE(g_lock);

// Holds g_lock for a scope; release() ends the hold early.
class SCOPED_CAPABILITY lock_hold {
 public:
  lock_hold() ACQUIRE(g_lock) { lock(); }
  ~lock_hold() RELEASE() { release(); }
  void release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) {
      held_ = false;
      unlock();
    }
  }
  lock_hold(const lock_hold&) = delete;
  lock_hold& operator=(const lock_hold&) = delete;

 private:
  bool held_ = true;
};

// ---- the last-error text -------------------------------------------------------
void store_error(const char* message);         // takes g_lock
void store_error_locked(const char* message) REQUIRES(g_lock);  // g_lock held
// Formats into a 256-byte scratch first, so the message is cut at 255 characters.
void store_errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void store_errorf_locked(const char* format, ...) __attribute__((format(printf, 1, 2))) REQUIRES(g_lock);
// The stored text as seen by this thread: a copy that no other thread writes,
// taken without g_lock.
const char* read_last_error();

// ---- bounded text --------------------------------------------------------------
// Copies at most cap - 1 bytes and always terminates; returns the bytes stored.
std::size_t copy_text(char* dst, std::size_t cap, const char* src);
template <std::size_t N>
std::size_t copy_text(char (&dst)[N], const char* src) {
  return copy_text(dst, N, src);
}
// snprintf that always terminates; returns the length the format reports (may be >= cap),
// or -1 on an encoding error.
int format_text(char* dst, std::size_t cap, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vformat_text(char* dst, std::size_t cap, const char* format, va_list args);

// ---- the clock ------------------------------------------------------------------
// Wall clock in whole seconds (plus the test offset), for the times a report
// shows; deadlines and expiries read mono_ms() (loop.h).
std::int64_t now_seconds();
// The same, times 1000.
std::uint64_t now_ms();
// Test hook: seconds added to the wall clock.
extern std::atomic<std::int64_t> g_clock_offset_s;

// Every write of g_addr goes through here: the address it replaces is kept for
// a while, so that our own earlier announcements, heard back through multicast
// loopback after an address change, are not taken for another host's claim.
void set_addr_locked(const char* addr) REQUIRES(g_lock);
// True when addr is g_addr or was g_addr within the last kRecentAddrMs.
bool addr_published_recently_locked(const char* addr) REQUIRES(g_lock);
inline constexpr std::uint64_t kRecentAddrMs = 10000;

// The full host name of a label: "%s.local".
void format_host_name(char (&out)[kNameText], const char* label);

}  // namespace qmdns
