// SPDX-License-Identifier: MIT
// Browsing: on the running responder's sockets, or an own socket on 5353
// that the loop reads; the cache's reports and the question an application
// asks the link on demand.
#include <unistd.h>

#include "api/context.h"
#include "api/lifecycle.h"
#include "browser/resolved.h"
#include "mdns.h"
#include "responder/follow.h"

using namespace qmdns;

extern "C" int32_t mdns_browse_start(void) {
  lock_frame();
  context& c = g_ctx;
  browser& b = c.browser;
  pthread_mutex_lock(&c.lifecycle);
  bool own;
  {
    lock_hold hold;
    if (b.browsing.load() != 0) {
      store_error_locked("browse already running");
      pthread_mutex_unlock(&c.lifecycle);
      return -7;
    }
    std::int32_t code = 0;
    if (!browse_begin_locked(b, &code)) {
      pthread_mutex_unlock(&c.lifecycle);
      return code;
    }
    own = c.sockets.browse.load() >= 0;
    // The own sockets join the links there are now (the seed below goes to
    // them all); the loop's link watch follows them from here on.
    if (own) follow_links_now_locked(c.responder.follow);
    browse_go_locked(b);
  }
  if (own) {
    loop_halt(c.loop);
    if (!context_resume_loop(c)) {
      loop_halt(c.loop);
      own_sockets fds;
      {
        lock_hold hold;
        fds = browse_end_locked(b);
        store_error_locked("browse pthread_create failed");
      }
      context_resume_loop(c);
      close_own_sockets(fds);
      pthread_mutex_unlock(&c.lifecycle);
      return -3;
    }
  }
  pthread_mutex_unlock(&c.lifecycle);
  browse_send_seed(b);
  wide_link_browse_started(c.wide);
  return 0;
}

extern "C" int32_t mdns_browse_stop(void) {
  lock_frame();
  context& c = g_ctx;
  pthread_mutex_lock(&c.lifecycle);
  own_sockets fds;
  {
    lock_hold hold;
    if (c.browser.browsing.load() == 0) {
      pthread_mutex_unlock(&c.lifecycle);
      return 0;
    }
    fds = browse_end_locked(c.browser);
  }
  if (fds.fd4 >= 0) {
    // The loop lets go of the sockets before they are closed, so it never
    // reads a descriptor that the system handed out again.
    loop_halt(c.loop);
    context_resume_loop(c);
    close_own_sockets(fds);
  }
  pthread_mutex_unlock(&c.lifecycle);
  return 0;
}

extern "C" const char* mdns_browse_results(void) {
  lock_frame();
  lock_hold hold;
  return browse_results_json_locked(g_ctx.browser.cache);
}

extern "C" int32_t mdns_browse_clear(void) {
  lock_frame();
  lock_hold hold;
  browse_clear_locked(g_ctx.browser.cache);
  return 0;
}

extern "C" const char* mdns_resolved_services(void) {
  lock_frame();
  browser& b = g_ctx.browser;
  lock_hold hold;
  const resolved_rows rows =
      render_whole(b.resolved, [&](char* buf, std::size_t cap) NO_THREAD_SAFETY_ANALYSIS {  // under our g_lock
        return resolved_fill_locked(b.cache, buf, cap);
      });
  if (!rows.whole())
    store_errorf_locked("No memory for the whole resolved report: it holds %d of %d services", rows.held, rows.total);
  else
    browse_warn_dropped_locked(b.cache);
  return b.resolved.c_str();
}

extern "C" int32_t mdns_query(const char* name, int32_t rrtype) {
  lock_frame();
  if (!check_query(name, rrtype)) return -1;
  browser& b = g_ctx.browser;
  if (b.browsing.load() == 0) {
    store_error("Browsing is off: start it with mdns_browse_start before mdns_query");
    return -1;
  }
  // The application waits for this answer: a responder that multicast the
  // record within the last second would not multicast it again (RFC 6762,
  // section 6), so the question asks for a unicast answer too (5.4); the
  // groups still get it when it was not multicast lately, and every cache
  // on the link learns from that.
  std::uint8_t query[kNameText + 16];
  const std::size_t len =
      browse_build_question(query, sizeof query, name, static_cast<std::uint16_t>(rrtype), true);
  lock_hold hold;
  if (len == 0 || !browse_send_query_locked(b, -1, query, len)) {
    store_error_locked("Browsing has no socket open to send the query on");
    return -1;
  }
  wide_link_query_locked(g_ctx.wide, name, static_cast<std::uint16_t>(rrtype));
  return 0;
}
