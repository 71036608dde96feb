// Starting and stopping the responder. The loop thread reads its IPv4
// socket; the IPv6 socket has a receiver of its own that waits in the
// kernel for the next batch, and is woken only by datagrams and the stop.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "browser/browser.h"
#include "responder/dispatch.h"
#include "responder/bursts.h"
#include "responder/follow.h"
#include "loop/loop.h"
#include "mdns.h"
#include "responder/probe.h"
#include "net/socket.h"
#include "wide/wide_link.h"

namespace qmdns {

namespace {

// Whether g_thread6 was started and is still to be joined. Read and written
// only under g_lifecycle_lock.
bool g_thread6_live = false;

receive_batch g_batch6;  // the IPv6 receiver's alone

// A stop's shutdown also reads as empty datagrams; it clears g_running first.
void* receive6_main(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  while (g_running.load() != 0) {
    const int n = receive_datagrams(fd, &g_batch6, true);
    if (g_running.load() == 0) break;
    if (n > 0)
      hand_on(&g_batch6, n);
    else if (n < 0)
      usleep(5000);  // a failing socket is not spun on
  }
  return nullptr;
}

void close_socket(std::atomic<std::int32_t>& sock) {
  const int fd = sock.exchange(-1);
  if (fd >= 0) close(fd);
}

// Everything of a start that happens under g_lock: the sockets. g_lock is
// released on every return, and the error is stored after that.
std::int32_t open_sockets_then_unlock(std::int32_t requested) RELEASE(g_lock) {
  if (g_running.load() != 0) {
    unlock();
    store_error("mDNS responder is already running");
    return -7;
  }
  const std::uint32_t port = requested == 0 ? kDefaultPort : static_cast<std::uint32_t>(requested);
  if (port > 65535) {
    unlock();
    store_error("Invalid port specified");
    return -1;
  }
  g_port = static_cast<std::int32_t>(port);
  follow_start_locked();
  std::int32_t code = 0;
  int err = 0;
  const int fd = open_responder_socket4_locked(g_port, &code, &err);
  if (fd < 0) {
    g_sock.store(-1);
    unlock();
    if (code == -1)
      store_errorf("socket() failed with error %d", err);
    else
      store_errorf("bind() on port %d failed with error %d", static_cast<int>(port), err);
    return code;
  }
  g_sock.store(fd);
  setup_ipv6_locked(g_port);
  g_running.store(1);
  unlock();
  return 0;
}

void undo_sockets() {
  lock_hold hold;
  g_running.store(0);
  close_socket(g_sock);
  close_socket(g_sock6);
}

void start_receiver6() {
  g_thread6_live = false;
  const int fd = g_sock6.load();
  if (fd < 0) return;
  void* arg = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
  if (pthread_create(&g_thread6, nullptr, receive6_main, arg) == 0) {
    g_thread6_live = true;
    return;
  }
  lock_hold hold;
  close_socket(g_sock6);
}

// With the loop halted: opens the sockets, takes over from an own browse
// socket on the same port, and starts the loop and the IPv6 receiver.
std::int32_t start_halted(std::int32_t requested) {
  lock();
  const std::int32_t rc = open_sockets_then_unlock(requested);
  if (rc != 0) return rc;
  int yielded = -1;
  {
    lock_hold hold;
    // Both sockets would hear every datagram to the group, and each query
    // would be answered and counted twice.
    if (g_port == kDefaultPort) yielded = browse_yield_own_socket_locked();
  }
  if (!loop_update()) {
    {
      lock_hold hold;
      browse_restore_own_socket_locked(yielded);
    }
    undo_sockets();
    loop_update();
    store_error("pthread_create failed");
    return -3;
  }
  if (yielded >= 0) close(yielded);
  start_receiver6();
  return 0;
}

}  // namespace

}  // namespace qmdns

extern "C" int32_t mdns_start(int32_t port) {
  using namespace qmdns;
  lock_frame();
  pthread_mutex_lock(&g_lifecycle_lock);
  loop_halt();  // nothing reads a socket while the set changes
  const std::int32_t rc = start_halted(port);
  if (rc != 0) loop_update();
  if (rc == 0) wide_link_changed();
  // The names are probed first; the announcement follows about a second
  // later, from the loop (RFC 6762, 8.1 and 8.3).
  if (rc == 0 && g_sock.load() >= 0) {
    lock_hold hold;
    probe_all_locked();
  }
  pthread_mutex_unlock(&g_lifecycle_lock);
  return rc;
}

extern "C" int32_t mdns_stop(void) {
  using namespace qmdns;
  lock_frame();
  pthread_mutex_lock(&g_lifecycle_lock);
  bursts_cancel_pending();  // no announcement of a rename between the goodbyes
  {
    lock_hold hold;
    probe_cancel_locked();
  }
  send_goodbyes();
  lock();
  if (g_running.load() == 0) {
    unlock();
    pthread_mutex_unlock(&g_lifecycle_lock);
    return 0;
  }
  const pthread_t t6 = g_thread6;
  const bool t6_live = g_thread6_live;
  g_running.store(0);
  const int s4 = g_sock.exchange(-1);
  const int s6 = g_sock6.exchange(-1);
  // Wakes the IPv6 receiver from its wait at once.
  if (s6 >= 0) shutdown(s6, SHUT_RDWR);
  unlock();
  loop_halt();
  wide_link_stopping();
  bursts_cancel_pending();
  if (t6_live) pthread_join(t6, nullptr);
  g_thread6_live = false;
  // Closed only now, so no receiver ever works on a descriptor that the
  // system may have handed out again.
  if (s4 >= 0) close(s4);
  if (s6 >= 0) close(s6);
  browse_after_responder_stopped();
  loop_update();
  pthread_mutex_unlock(&g_lifecycle_lock);
  return 0;
}
