// SPDX-License-Identifier: MIT
// What the loop watches: the open sockets and, while any is open, the
// kernel's link watch.
#include "api/lifecycle.h"

#include <poll.h>

#include "api/dispatch.h"
#include "net/netlink.h"
#include "responder/follow.h"

namespace qmdns {

namespace {

watch_result read_link_watch(void* self, int fd, short) {
  context& c = *static_cast<context*>(self);
  netlink_watch_read(fd);
  follow_notice(&c.responder.follow);
  return watch_result::idle;
}

void watch_socket(context& c, int fd) REQUIRES(g_loop_role) {
  if (fd >= 0) loop_watch(c.loop, fd, POLLIN, serve_datagrams, &c);
}

}  // namespace

bool context_loop_needed(const context& c) { return c.sockets.sock4.load() >= 0 || c.sockets.browse.load() >= 0; }

bool context_resume_loop(context& c) {
  // What the loop read before is let go: a closed socket must never be read,
  // and a socket that stays is watched again below.
  for (int i = c.loop.watch_count; i-- > 0;) {
    const int fd = c.loop.watches[i].fd;
    if (c.loop.watches[i].run == serve_datagrams || fd == c.netlink_fd) loop_unwatch(c.loop, fd);
  }
  const bool needed = context_loop_needed(c);
  if (needed) {
    watch_socket(c, c.sockets.sock4.load());
    watch_socket(c, c.sockets.sock6.load());
    watch_socket(c, c.sockets.browse.load());
    watch_socket(c, c.sockets.browse6.load());
    // Without a watch the table is read on demand, as before; nothing fails.
    if (c.netlink_fd < 0) c.netlink_fd = netlink_watch_open(follow_notice, &c.responder.follow);
    if (c.netlink_fd >= 0) loop_watch(c.loop, c.netlink_fd, POLLIN, read_link_watch, &c);
  } else {
    // With no socket open there is no link to run on.
    lock_hold hold;
    links_clear_locked(c.links);
  }
  if (!needed && c.netlink_fd >= 0) {
    netlink_watch_close(c.netlink_fd);
    c.netlink_fd = -1;
  }
  if (loop_resume(c.loop, needed)) return true;
  if (c.netlink_fd >= 0) {
    loop_halt(c.loop);
    loop_unwatch(c.loop, c.netlink_fd);
    netlink_watch_close(c.netlink_fd);
    c.netlink_fd = -1;
    loop_resume(c.loop, false);
  }
  return false;
}

}  // namespace qmdns
