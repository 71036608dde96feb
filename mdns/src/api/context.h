// The context: every part's state in one object, wired together once, and
// the default one that the public functions act on. A second context, or a
// part's state per link, is another instance of these types.
#pragma once

#include <pthread.h>

#include "base/core.h"
#include "browser/browser.h"
#include "events/events.h"
#include "loop/loop.h"
#include "net/links.h"
#include "net/socket.h"
#include "responder/responder.h"
#include "wide/wide_link.h"

namespace qmdns {

struct context {
  // Keeps the starts and stops of the responder and the browser, and the
  // wide-area settings, apart (each changes what the loop reads); never taken
  // by the loop thread. Taken before g_lock, never while holding it.
  pthread_mutex_t lifecycle = PTHREAD_MUTEX_INITIALIZER;
  qmdns::socket_set sockets;
  qmdns::link_table links;  // the links the sockets are joined on, with what each keeps
  qmdns::scheduler loop;
  qmdns::send_queue sends;      // the loop thread's replies to one batch
  qmdns::receive_batch batch;   // the loop thread's
  int netlink_fd = -1;          // the kernel's link watch, while the loop runs
  qmdns::event_queue events;
  qmdns::responder responder;
  qmdns::browser browser;
  qmdns::wide_link wide;
  // What the pointer-returning reports of the status and of the adapters
  // return, and the scratch their _copy forms render into.
  char stats[kStatsBuffer] GUARDED_BY(g_lock) = "";
  char interfaces[kIfacesBuffer] GUARDED_BY(g_lock) = "";
  char copy_scratch[kBrowseBuffer] GUARDED_BY(g_lock);

  context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;
};

// The default context.
extern context g_ctx;

}  // namespace qmdns
