// SPDX-License-Identifier: MIT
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
#include "wire/report_buffer.h"

namespace qmdns {

// What the application chose room for (capacity.h).
struct capacities {
  std::int32_t records;   // browse cache entries
  std::int32_t services;  // service instances (PTR rows of a service type) among them
  std::int32_t events;    // events queued for the application
  std::int32_t names;     // names and types the querier follows
};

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
  report_buffer copy_scratch GUARDED_BY(g_lock);
  // The one allocation of the capacities (capacity.h), and what it holds room for.
  void* storage GUARDED_BY(g_lock) = nullptr;
  capacities capacity GUARDED_BY(g_lock) = {0, 0, 0, 0};

  context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;
};

// Takes the storage of the default capacities (capacity.cpp); for the
// constructor, before anything can run.
void context_take_default_storage(context& c);

// The default context.
extern context g_ctx;

}  // namespace qmdns
