// SPDX-License-Identifier: MIT
// The lock, the last-error text, the bounded text helpers and the clocks.
#include "base/core.h"

#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace qmdns {

context_mutex g_lock;
std::atomic<std::int32_t> g_lock_initialized{0};
char g_last_error[kErrorText] = "";
std::atomic<std::int64_t> g_clock_offset_s{0};
std::atomic<std::int64_t> g_mono_offset_ms{0};

namespace {

pthread_once_t g_lock_once = PTHREAD_ONCE_INIT;

void create_lock() {
  pthread_mutex_init(&g_lock, nullptr);
  g_lock_initialized.store(1, std::memory_order_release);
}

}  // namespace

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
static_assert(kErrorText % sizeof(std::uint64_t) == 0);
std::atomic<std::uint32_t> g_error_seq{0};
std::atomic<std::uint64_t> g_error_words[kErrorWords];

void publish_error_locked() REQUIRES(g_lock) {
  std::uint64_t words[kErrorWords];
  std::memcpy(words, g_last_error, sizeof words);
  g_error_seq.fetch_add(1, std::memory_order_relaxed);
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
    sched_yield();
  }
  std::memcpy(copy, words, sizeof copy);
  copy[kErrorText - 1] = '\0';
  return copy;
}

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

std::uint64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 +
                          g_mono_offset_ms.load(std::memory_order_relaxed);
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace qmdns
