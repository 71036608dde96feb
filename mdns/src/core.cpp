/*
 * Defines the library's shared state and the helpers that other code uses to lock it, report
 * errors, copy text and tell the time. Most of the state is plain data for use under g_lock, while
 * the atomics can also be read without it. lock_frame has to run before the first lock, since it
 * creates the mutex. Errors are formatted into a local buffer, stored under g_lock and then
 * published as atomic words, which read_last_error copies without locking. Changes of address go
 * through set_addr_locked, which remembers the old one for a while.
 */
#include "core.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <sched.h>

#include "loop.h"
#include "mdns.h"
#include "wide_link.h"

namespace qmdns {

context_mutex g_lock;
std::atomic<std::int32_t> g_lock_initialized{0};
char g_last_error[kErrorText] = "";

std::atomic<std::int32_t> g_running{0};
std::int32_t g_port = kDefaultPort;
// Negative means closed: the multicast senders test for >= 0 before they use either socket.
std::atomic<std::int32_t> g_sock{-1};
std::atomic<std::int32_t> g_sock6{-1};
pthread_t g_thread6;
std::uint64_t g_queries_received = 0;
std::uint64_t g_answers_sent = 0;
std::int32_t g_conflict_count = 0;
std::atomic<std::uint64_t> g_sends_dropped{0};

char g_hostname[kLabelText] = "quenlith";
char g_addr[kLabelText] = "127.0.0.1";
char g_addr6[kLabelText] = "";
// Empty means no interface was chosen; the status report then shows "auto".
char g_selected_if[kLabelText] = "";
service_entry g_services[kMaxServices] = {};
std::int32_t g_service_count = 0;
char g_stats_buffer[kStatsBuffer] = "";
char g_ifaces_buffer[kIfacesBuffer] = "";

std::atomic<std::int32_t> g_browsing{0};
std::atomic<std::int32_t> g_browse_sock{-1};
std::int32_t g_browse_thread_live = 0;
browse_entry g_browse[kMaxBrowse] = {};
std::int32_t g_browse_count = 0;
char g_browse_buffer[kBrowseBuffer] = "";

pthread_mutex_t g_lifecycle_lock = PTHREAD_MUTEX_INITIALIZER;

std::atomic<std::int64_t> g_clock_offset_s{0};

namespace {

pthread_once_t g_lock_once = PTHREAD_ONCE_INIT;

void create_lock() {
  pthread_mutex_init(&g_lock, nullptr);
  g_lock_initialized.store(1, std::memory_order_release);
}

}  // namespace

// The acquire load pairs with the release store in create_lock, so a thread that reads 1 also sees
// the finished mutex. Threads that race on the first call wait in pthread_once until it exists.
void lock_frame() {
  if (g_lock_initialized.load(std::memory_order_acquire) == 0) pthread_once(&g_lock_once, create_lock);
}

void lock() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&g_lock); }
void unlock() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&g_lock); }

namespace {

// The last-error text is read without g_lock, from any thread, while another
// thread may be storing a new one: a sequence-checked copy. Writers (always
// under g_lock, so one at a time) make the sequence odd, store the text a word
// at a time and make it even again; a reader copies the words and keeps the
// copy only when the sequence was even and unchanged around it.
constexpr std::size_t kErrorWords = kErrorText / sizeof(std::uint64_t);
// A remainder would be lost in the division, and the reader's copy of kErrorText bytes would run
// past the end of its words.
static_assert(kErrorText % sizeof(std::uint64_t) == 0);
std::atomic<std::uint32_t> g_error_seq{0};
std::atomic<std::uint64_t> g_error_words[kErrorWords];

void publish_error_locked() REQUIRES(g_lock) {
  std::uint64_t words[kErrorWords];
  std::memcpy(words, g_last_error, sizeof words);
  g_error_seq.fetch_add(1, std::memory_order_relaxed);
  // Orders the odd sequence before the words. If the sequence goes 4, 5, 6, a reader that began at
  // 4 and picked up a new word then reads 5 or 6 and tries again.
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = 0; i < kErrorWords; ++i) g_error_words[i].store(words[i], std::memory_order_relaxed);
  g_error_seq.fetch_add(1, std::memory_order_release);
}

}  // namespace

void store_error_locked(const char* message) REQUIRES(g_lock) {
  copy_text(g_last_error, message ? message : "");
  publish_error_locked();
}

const char* read_last_error() {
  // One copy per thread: the pointer handed out stays valid and unchanged
  // until the same thread asks again.
  thread_local char copy[kErrorText];
  std::uint64_t words[kErrorWords];
  for (;;) {
    const std::uint32_t before = g_error_seq.load(std::memory_order_acquire);
    if ((before & 1u) == 0) {
      for (std::size_t i = 0; i < kErrorWords; ++i) words[i] = g_error_words[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (g_error_seq.load(std::memory_order_relaxed) == before) break;
    }
    // Reached when a store was under way or overlapped the copy; yielding lets a preempted writer
    // finish.
    sched_yield();
  }
  std::memcpy(copy, words, sizeof copy);
  copy[kErrorText - 1] = '\0';
  return copy;
}

// Takes g_lock itself, and the mutex is not created recursive, so a caller that already holds it
// must use store_error_locked.
void store_error(const char* message) {
  lock_frame();
  lock_hold hold;
  store_error_locked(message);
}

void store_errorf_locked(const char* format, ...) REQUIRES(g_lock) {
  char scratch[kErrorScratch];
  va_list args;
  va_start(args, format);
  vformat_text(scratch, sizeof scratch, format, args);
  va_end(args);
  store_error_locked(scratch);
}

void store_errorf(const char* format, ...) {
  char scratch[kErrorScratch];
  va_list args;
  va_start(args, format);
  vformat_text(scratch, sizeof scratch, format, args);
  va_end(args);
  store_error(scratch);
}

// Cuts to cap - 1 characters and terminates: with cap 4, "abcdef" becomes "abc" and 3 is returned.
// A null src gives empty text.
std::size_t copy_text(char* dst, std::size_t cap, const char* src) {
  if (cap == 0) return 0;
  std::size_t n = 0;
  if (src != nullptr) {
    while (n + 1 < cap && src[n] != '\0') {
      dst[n] = src[n];
      ++n;
    }
  }
  dst[n] = '\0';
  return n;
}

// Returns the untruncated length, as vsnprintf does, so it can exceed what dst holds: 20
// characters into cap 8 store 7 and return 20.
int vformat_text(char* dst, std::size_t cap, const char* format, va_list args) {
  if (cap == 0) return 0;
  int n = std::vsnprintf(dst, cap, format, args);
  if (n < 0) dst[0] = '\0';
  return n;
}

int format_text(char* dst, std::size_t cap, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vformat_text(dst, cap, format, args);
  va_end(args);
  return n;
}

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr)) + g_clock_offset_s.load(std::memory_order_relaxed);
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(now_seconds()) * 1000u; }

namespace {

struct recent_addr {
  char text[kLabelText];
  std::uint64_t until_ms;
};
recent_addr g_recent_addrs[8] = {};
int g_recent_next = 0;

}  // namespace

void set_addr_locked(const char* addr) REQUIRES(g_lock) {
  if (std::strcmp(g_addr, addr ? addr : "") == 0) return;
  // The slots form a ring, so a ninth change overwrites the oldest address even if its time has
  // not run out.
  recent_addr& slot = g_recent_addrs[g_recent_next];
  g_recent_next = (g_recent_next + 1) % 8;
  copy_text(slot.text, g_addr);
  slot.until_ms = mono_ms() + kRecentAddrMs;
  copy_text(g_addr, addr);
  wide_link_changed();  // the zone's A record follows, automatic addresses included
}

// The current address matches without a time limit, earlier ones until their deadline. addr must
// not be null.
bool addr_published_recently_locked(const char* addr) REQUIRES(g_lock) {
  if (std::strcmp(g_addr, addr) == 0) return true;
  const std::uint64_t now = mono_ms();
  for (const recent_addr& r : g_recent_addrs)
    if (r.until_ms >= now && r.text[0] != '\0' && std::strcmp(r.text, addr) == 0) return true;
  return false;
}

void format_host_name(char (&out)[kNameText], const char* label) { format_text(out, sizeof out, "%s.local", label); }

}  // namespace qmdns

extern "C" {

const char* mdns_version(void) { return QMDNS_VERSION_TEXT; }

const char* mdns_last_error(void) { return qmdns::read_last_error(); }

int32_t mdns_status(void) { return qmdns::g_running.load() != 0 ? 1 : 0; }

}  // extern "C"
