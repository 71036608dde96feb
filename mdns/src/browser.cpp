// Browse control: sharing the running responder's socket, or an own socket
// on 5353 with a thread that receives, repeats the service-enumeration query
// (RFC 6763, section 9) and expires the cache.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "browser.h"
#include "codec.h"
#include "mdns.h"
#include "responder.h"
#include "source_check.h"

namespace qmdns {

namespace {

constexpr std::size_t kSeedBuffer = 256;
constexpr std::size_t kSeedLength = 46;
constexpr std::uint64_t kFirstRepeatMs = 500;
constexpr std::uint64_t kRepeatMs = 30000;
constexpr std::uint64_t kPruneMs = 1000;
constexpr useconds_t kIdlePauseUs = 5000;

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void send_to_group(int fd, int port, const std::uint8_t* msg, std::size_t len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, kGroup4, &to.sin_addr);
  sendto(fd, msg, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The own socket, bound to 5353 whatever port the responder uses, since that
// is where peers multicast their answers. Returns the socket, or -1 with the
// error stored and *code set.
int open_browse_socket_locked(std::int32_t* code) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    store_error_locked("browse socket() failed");
    *code = -1;
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<std::uint16_t>(kDefaultPort));
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    const int err = errno;
    close(fd);
    store_errorf_locked("browse bind() failed with error %d", err);
    *code = -2;
    return -1;
  }
  ip_mreq join{};
  inet_pton(AF_INET, kGroup4, &join.imr_multiaddr);
  join.imr_interface.s_addr = htonl(INADDR_ANY);
  if (g_selected_if[0] != '\0') inet_pton(AF_INET, g_selected_if, &join.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
  const unsigned char ttl = 255;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  want_destination(fd, AF_INET);
  return fd;
}

void set_seed_deadline(std::uint64_t at) {
  lock_hold hold;
  g_browse_seed_deadline_ms = at;
}

// Still the thread of the running browse: browsing is on and its socket is
// the one this thread was started for (a stop followed at once by a new start
// hands the new browse a different descriptor, while ours is still open).
bool still_current(int fd) { return g_browsing.load() != 0 && g_browse_sock.load() == fd; }

}  // namespace

std::size_t browse_build_seed(std::uint8_t* buf, std::size_t cap) {
  if (buf == nullptr || cap < kSeedLength) return 0;
  std::memset(buf, 0, 12);
  put_u16(buf + 4, 1);  // QDCOUNT
  std::uint64_t cursor = 12;
  if (dns_write_name(buf, cap, &cursor, kEnumName) == 0) return 0;
  put_u16(buf + cursor, kTypePtr);
  put_u16(buf + cursor + 2, kClassIn);  // top bit clear: answers by multicast
  return static_cast<std::size_t>(cursor + 4);
}

void browse_send_seed() {
  std::uint8_t seed[kSeedBuffer];
  const std::size_t len = browse_build_seed(seed, sizeof seed);
  if (len != 0) browse_send_query(seed, len);
}

bool browse_send_query(const std::uint8_t* msg, std::size_t len) {
  // The send runs under g_lock so that the descriptor read here cannot be
  // closed by a concurrent stop before it is used.
  lock_hold hold;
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

void* browse_thread(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  std::uint64_t next_prune = now_ms() + kPruneMs;
  std::uint64_t seed_deadline = now_ms() + kFirstRepeatMs;
  set_seed_deadline(seed_deadline);
  if (!still_current(fd)) return nullptr;
  std::uint8_t buf[kMaxMessage];
  sender_info from;
  for (;;) {
    const std::uint64_t now = now_ms();
    if (now >= seed_deadline) {
      browse_send_seed();
      seed_deadline = now_ms() + kRepeatMs;
      set_seed_deadline(seed_deadline);
    }
    if (now >= next_prune) {
      next_prune = now + kPruneMs;
      if (g_browsing.load() != 0) {
        lock_hold hold;
        browse_prune_locked();
      }
    }
    bool to_group = false;
    const long n = receive_datagram(fd, buf, sizeof buf, &from, &to_group);
    if (n > 0) {
      if (datagram_heard(&from, to_group)) process_incoming(buf, static_cast<std::size_t>(n), &from);
    } else if (n == 0 && still_current(fd)) {
      // An empty datagram: nothing to hand on, and no pause after it, or a
      // trickle of them would starve the thread. A stop's shutdown reads as
      // 0 bytes too, but the socket is no longer current then.
    } else {
      if (!still_current(fd)) break;
      usleep(kIdlePauseUs);
    }
    if (!still_current(fd)) break;
  }
  return nullptr;
}

}  // namespace qmdns

extern "C" int32_t mdns_browse_start(void) {
  using namespace qmdns;
  lock_frame();
  lock();
  if (g_browsing.load() != 0) {
    store_error_locked("browse already running");
    unlock();
    return -7;
  }
  if (g_running.load() != 0 && g_sock.load() >= 0) {
    g_browsing.store(1);
    unlock();
    browse_send_seed();
    return 0;
  }
  std::int32_t code = 0;
  const int fd = open_browse_socket_locked(&code);
  if (fd < 0) {
    unlock();
    return code;
  }
  // The thread is created in the critical section that turns browsing on, so
  // a concurrent stop finds either browsing off or a live thread to join.
  g_browse_sock.store(fd);
  g_browsing.store(1);
  void* arg = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
  if (pthread_create(&g_browse_thread, nullptr, browse_thread, arg) != 0) {
    g_browsing.store(0);
    g_browse_sock.store(-1);
    close(fd);
    store_error_locked("browse pthread_create failed");
    unlock();
    return -3;
  }
  g_browse_thread_live = 1;
  unlock();
  browse_send_seed();
  return 0;
}

extern "C" int32_t mdns_browse_stop(void) {
  using namespace qmdns;
  lock_frame();
  lock();
  if (g_browsing.load() == 0) {
    unlock();
    return 0;
  }
  const int fd = g_browse_sock.exchange(-1);
  const bool live = g_browse_thread_live != 0;
  const pthread_t thread = g_browse_thread;
  g_browsing.store(0);
  g_browse_thread_live = 0;
  unlock();
  // Wakes the thread from its receive; the descriptor stays open until the
  // thread is gone, so it never receives on one the system handed out again.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (live) pthread_join(thread, nullptr);
  if (fd >= 0) close(fd);
  return 0;
}
