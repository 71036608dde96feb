// SPDX-License-Identifier: MIT
// The browser: the cache it fills and the questions it asks, the seed query,
// and browsing on the running responder's sockets or an own socket. The
// cache is in browse_cache.h, the questions in querier.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/core.h"
#include "browser/browse_cache.h"
#include "browser/querier.h"
#include "loop/loop.h"
#include "net/links.h"
#include "net/socket.h"
#include "wire/report_buffer.h"

namespace qmdns {

struct browser {
  std::atomic<std::int32_t> browsing{0};
  browse_cache cache;
  querier questions;
  report_buffer resolved GUARDED_BY(g_lock);  // what mdns_resolved_services() returns, grown to its length
  // Shared with the other parts of the context, wired once by it.
  socket_set* sockets = nullptr;
  link_table* links = nullptr;
  scheduler* loop = nullptr;
};

// Gives the browser and its parts what they work with.
void browser_wire(browser& b, socket_set& sockets, link_table& links, scheduler& loop, event_queue& events);

// Stores one record heard (browse_upsert) and lets the querier learn from
// it. g_lock held.
void browser_take_locked(browser& b, const char* name, std::uint16_t rrtype, const char* ip, std::int32_t port,
                         const char* target, txt_bytes txt, const char* from, std::uint32_t ttl,
                         bool cache_flush = false, const heard_on& on = {},
                         sender_limit limit = sender_limit::share) REQUIRES(g_lock);

// Sends one service-enumeration query on every link, the first of browsing
// (it asks for unicast answers as well, RFC 6762 5.4: a responder that has
// just announced would not multicast its answer again within the second);
// the querier repeats it. Takes g_lock.
void browse_send_seed(browser& b);
// Links came while browsing: the first enumeration query goes to them now
// and the questions about what was learnt are asked again soon. A links_hook of the
// responder's follow (self: the browser), g_lock held.
void browse_links_added(void* self, link_set added);
// Multicasts one query as the seed goes, on the link of that slot (-1:
// every link), to both groups where the socket is in them: through the
// running responder's sockets, else the browser's own; false when neither is
// open. g_lock held.
bool browse_send_query_locked(browser& b, int link, const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock);
// Writes the 46-byte seed query into buf (at least 256 bytes); returns its length.
std::size_t browse_build_seed(std::uint8_t* buf, std::size_t cap);
// A query of one question for name and type, asking for multicast answers,
// or with unicast for a unicast answer as well (RFC 6762, section 5.4); its
// length, 0 when it does not fit cap.
std::size_t browse_build_question(std::uint8_t* buf, std::size_t cap, const char* name, std::uint16_t type,
                                  bool unicast = false);
// The checks of a question an application asks the link; false with the
// message stored.
bool check_query(const char* name, std::int32_t rrtype);

// The browser's own sockets, handed back to be closed once the loop no
// longer reads them; -1 for none.
struct own_sockets {
  int fd4 = -1, fd6 = -1;
};
// Closes them.
void close_own_sockets(const own_sockets& s);

// Browsing starts or stops (the caller holds the context's lifecycle lock
// with the loop halted, and g_lock). Without a responder to share, own
// sockets are opened into sockets->browse and browse6 (joined on the live
// links; the caller has the links read for the others, then calls
// browse_go_locked); false with the error stored and *code set.
bool browse_begin_locked(browser& b, std::int32_t* code) REQUIRES(g_lock);
// Browsing is on: the browser hears and asks from now on.
void browse_go_locked(browser& b) REQUIRES(g_lock);
// Returns the own sockets for the caller to close once the loop no longer
// reads them.
own_sockets browse_end_locked(browser& b) REQUIRES(g_lock);

// The responder's start and stop hand browsing between the sockets; all
// three run under the lifecycle lock with the loop halted.
// Takes the own sockets out of browsing (the responder's sockets serve it
// from now on) and returns them for the caller to close.
own_sockets browse_yield_own_socket_locked(browser& b) REQUIRES(g_lock);
// Puts back sockets that browse_yield_own_socket_locked gave (a start that failed).
void browse_restore_own_socket_locked(browser& b, const own_sockets& s) REQUIRES(g_lock);
// Gives browsing that shared the stopped responder's sockets own ones,
// joined on the live links. When none can be opened, browsing ends with the
// error stored. g_lock held.
void browse_after_responder_stopped_locked(browser& b) REQUIRES(g_lock);

}  // namespace qmdns
