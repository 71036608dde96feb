// Browse control: sharing the running responder's sockets, or an own socket
// on 5353 read by the loop, with the service-enumeration query (RFC 6763,
// section 9) repeated as a timed job. Each datagram is read by one socket:
// a responder started on 5353 takes over from the own socket, and a
// responder that stops hands browsing a socket of its own again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "browser/browser.h"
#include "responder/dispatch.h"
#include "wire/codec.h"
#include "loop/loop.h"
#include "mdns.h"
#include "browser/querier.h"
#include "net/socket.h"
#include "wide/wide_link.h"

namespace qmdns {

namespace {

constexpr std::size_t kSeedBuffer = 256;
constexpr std::size_t kSeedLength = 46;
constexpr std::uint64_t kFirstRepeatMs = 500;
constexpr std::uint32_t kRepeatMs = 30000;

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void send_to_group(int fd, int port, const std::uint8_t* msg, std::size_t len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, kGroup4, &to.sin_addr);
  send_datagram(fd, msg, len, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void repeat_seed(std::uint64_t) {
  if (g_browsing.load() != 0) browse_send_seed();
}

// The repeats of the own-socket way: at start + 500 ms, then every 30 s.
void schedule_repeats() {
  loop_cancel(job_kind::browse_repeat, 0);
  loop_schedule(job{job_kind::browse_repeat, repeat_seed, 0, mono_ms() + kFirstRepeatMs, kRepeatForever, kRepeatMs});
}

// Opens the own socket into g_browse_sock. g_lock held; false with the error
// stored and *code set.
bool take_own_socket_locked(std::int32_t* code) REQUIRES(g_lock) {
  const int fd = open_browse_socket_locked(code);
  if (fd < 0) return false;
  g_browse_sock.store(fd);
  g_browse_thread_live = 1;
  return true;
}

// Closes the own socket (the loop is halted or never read it).
void drop_own_socket_locked() REQUIRES(g_lock) {
  const int fd = g_browse_sock.exchange(-1);
  g_browse_thread_live = 0;
  if (fd >= 0) close(fd);
}

}  // namespace

std::size_t browse_build_question(std::uint8_t* buf, std::size_t cap, const char* name, std::uint16_t type) {
  if (buf == nullptr || cap < 12) return 0;
  std::memset(buf, 0, 12);
  put_u16(buf + 4, 1);  // QDCOUNT
  std::uint64_t cursor = 12;
  if (dns_write_name(buf, cap, &cursor, name) == 0 || cap - cursor < 4) return 0;
  put_u16(buf + cursor, type);
  put_u16(buf + cursor + 2, kClassIn);  // top bit clear: answers by multicast
  return static_cast<std::size_t>(cursor + 4);
}

std::size_t browse_build_seed(std::uint8_t* buf, std::size_t cap) {
  return cap < kSeedLength ? 0 : browse_build_question(buf, cap, kEnumName, kTypePtr);
}

void browse_send_seed() {
  std::uint8_t seed[kSeedBuffer];
  const std::size_t len = browse_build_seed(seed, sizeof seed);
  if (len != 0) browse_send_query(seed, len);
}

bool browse_send_query(const std::uint8_t* msg, std::size_t len) {
  lock_hold hold;
  return browse_send_query_locked(msg, len);
}

bool browse_send_query_locked(const std::uint8_t* msg, std::size_t len) {
  // Under g_lock, so that the descriptor read here cannot be closed by a
  // concurrent stop before it is used; the send never blocks.
  const int shared = g_sock.load();
  if (g_running.load() != 0 && shared >= 0) {
    send_to_group(shared, g_port, msg, len);
    return true;
  }
  const int own = g_browse_sock.load();
  if (own < 0) return false;
  send_to_group(own, kDefaultPort, msg, len);
  return true;
}

int browse_yield_own_socket_locked() REQUIRES(g_lock) {
  if (g_browsing.load() == 0) return -1;
  g_browse_thread_live = 0;
  return g_browse_sock.exchange(-1);
}

void browse_restore_own_socket_locked(int fd) REQUIRES(g_lock) {
  if (fd < 0) return;
  g_browse_sock.store(fd);
  g_browse_thread_live = 1;
}

void browse_after_responder_stopped() {
  lock_hold hold;
  if (g_browsing.load() == 0 || g_browse_sock.load() >= 0) return;
  std::int32_t code = 0;
  if (!take_own_socket_locked(&code)) {
    // The error is stored; browsing that hears nothing would only mislead.
    g_browsing.store(0);
    querier_stop_locked();
    return;
  }
  hold.release();
  schedule_repeats();
}

}  // namespace qmdns

extern "C" int32_t mdns_browse_start(void) {
  using namespace qmdns;
  lock_frame();
  pthread_mutex_lock(&g_lifecycle_lock);
  lock();
  if (g_browsing.load() != 0) {
    store_error_locked("browse already running");
    unlock();
    pthread_mutex_unlock(&g_lifecycle_lock);
    return -7;
  }
  const bool shared = g_running.load() != 0 && g_sock.load() >= 0;
  std::int32_t code = 0;
  if (!shared && !take_own_socket_locked(&code)) {
    unlock();
    pthread_mutex_unlock(&g_lifecycle_lock);
    return code;
  }
  g_browsing.store(1);
  querier_start_locked();
  unlock();
  if (!shared) {
    if (!loop_update()) {
      lock();
      g_browsing.store(0);
      querier_stop_locked();
      drop_own_socket_locked();
      store_error_locked("browse pthread_create failed");
      unlock();
      pthread_mutex_unlock(&g_lifecycle_lock);
      return -3;
    }
    schedule_repeats();
  }
  pthread_mutex_unlock(&g_lifecycle_lock);
  browse_send_seed();
  wide_link_browse_started();
  return 0;
}

extern "C" int32_t mdns_browse_stop(void) {
  using namespace qmdns;
  lock_frame();
  pthread_mutex_lock(&g_lifecycle_lock);
  lock();
  if (g_browsing.load() == 0) {
    unlock();
    pthread_mutex_unlock(&g_lifecycle_lock);
    return 0;
  }
  g_browsing.store(0);
  querier_stop_locked();
  const bool own = g_browse_sock.load() >= 0;
  unlock();
  loop_cancel(job_kind::browse_repeat, 0);
  if (own) {
    // The loop lets go of the socket before it is closed, so it never reads
    // a descriptor that the system handed out again.
    loop_halt();
    lock();
    drop_own_socket_locked();
    unlock();
    loop_update();
  }
  pthread_mutex_unlock(&g_lifecycle_lock);
  return 0;
}
