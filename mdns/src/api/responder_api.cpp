// SPDX-License-Identifier: MIT
// Starting and stopping the responder. The loop reads its sockets; starting
// on 5353 takes over from the browser's own socket, and stopping hands
// browsing a socket of its own again.
#include <unistd.h>

#include "api/context.h"
#include "api/lifecycle.h"
#include "mdns.h"
#include "responder/answer.h"
#include "responder/bursts.h"
#include "responder/probe.h"

using namespace qmdns;

namespace {

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

// With the loop halted: opens the sockets, takes over from an own browse
// socket on the same port, and lets the loop go on (started when it was not).
std::int32_t start_halted(context& c, std::int32_t requested) RELEASE(g_loop_role) {
  lock();
  const std::int32_t rc = responder_open_then_unlock(c.responder, requested);
  if (rc != 0) {
    context_resume_loop(c);
    return rc;
  }
  own_sockets yielded;
  {
    lock_hold hold;
    // Both sockets would hear every datagram to the group, and each query
    // would be answered and counted twice.
    if (c.sockets.port == kDefaultPort) yielded = browse_yield_own_socket_locked(c.browser);
  }
  if (context_resume_loop(c)) {
    close_own_sockets(yielded);
    return 0;
  }
  loop_halt(c.loop);
  int fd4, fd6;
  {
    lock_hold hold;
    browse_restore_own_socket_locked(c.browser, yielded);
    responder_take_sockets_locked(c.responder, &fd4, &fd6);
  }
  context_resume_loop(c);
  close_fd(fd4);
  close_fd(fd6);
  store_error("pthread_create failed");
  return -3;
}

}  // namespace

extern "C" int32_t mdns_start(int32_t port) {
  lock_frame();
  context& c = g_ctx;
  pthread_mutex_lock(&c.lifecycle);
  loop_halt(c.loop);  // nothing reads a socket while the set changes
  const std::int32_t rc = start_halted(c, port);
  if (rc == 0) {
    wide_link_changed(&c.wide);
    // The names are probed first; the announcement follows about a second
    // later, from the loop (RFC 6762, 8.1 and 8.3).
    lock_hold hold;
    probe_all_locked(c.responder.probe);
  }
  pthread_mutex_unlock(&c.lifecycle);
  return rc;
}

extern "C" int32_t mdns_stop(void) {
  lock_frame();
  context& c = g_ctx;
  responder& r = c.responder;
  pthread_mutex_lock(&c.lifecycle);
  {
    lock_hold hold;
    probe_cancel_locked(r.probe);
  }
  // No announcement of a rename between the goodbyes; the loop answers
  // queries meanwhile.
  send_final_goodbyes(r.bursts);
  int fd4, fd6;
  {
    lock_hold hold;
    if (c.sockets.running.load() == 0) {
      pthread_mutex_unlock(&c.lifecycle);
      return 0;
    }
    responder_take_sockets_locked(r, &fd4, &fd6);
  }
  loop_halt(c.loop);
  wide_link_stopping(c.wide);
  {
    lock_hold hold;
    bursts_cancel_pending_locked(r.bursts);
    answer_forget_delayed_locked(r);
  }
  // Closed only once the loop let go of them, so it never reads a
  // descriptor that the system may have handed out again.
  {
    lock_hold hold;
    browse_after_responder_stopped_locked(c.browser);
  }
  context_resume_loop(c);
  close_fd(fd4);
  close_fd(fd6);
  pthread_mutex_unlock(&c.lifecycle);
  return 0;
}
