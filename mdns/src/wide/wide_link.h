// SPDX-License-Identifier: MIT
// The glue between the responder, the browser and the wide-area layer
// (wide_area.h): the setting of a domain, a server and a key; the host and
// services of the registry published in the zone by signed updates
// (wide_publish.h), and the zone browsed into the browse cache
// (wide_browse.h). Every exchange with the server runs in the loop thread,
// one at a time per direction (wide_channel.h). The one exception is the
// withdrawal when the responder stops or the domain is turned off: it runs in
// the caller's thread with the loop halted, bounded by a short deadline per
// exchange, and gives up as soon as the server does not answer.
//
// The secret lives in the configuration alone while a domain is set and is
// wiped when it is turned off, replaced, or the library unloads.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/core.h"
#include "browser/browser.h"
#include "loop/loop.h"
#include "responder/responder.h"
#include "wire/json.h"

#if QMDNS_WIDE_AREA
#include "wide/wide_browse.h"
#include "wide/wide_channel.h"
#include "wide/wide_publish.h"
#endif

namespace qmdns {

struct wide_link {
  std::atomic<bool> on{false};  // a domain is set; the one flag other threads read
  // The setting as the status report shows it: domain and server, never the key.
  char domain[256] GUARDED_BY(g_lock) = "";
  char server[64] GUARDED_BY(g_lock) = "";
#if QMDNS_WIDE_AREA
  // Loop thread only, or a thread that halted the loop.
  wide_config cfg GUARDED_BY(g_loop_role);
  wide_config next;      // a setting being checked, before it replaces cfg
  tsig_key file_key;     // a key read from a file, on its way into next
  char file_text[8192];  // that file's text
  wide_channel publishing;
  wide_channel browsing;
  zone_publisher publisher;
  zone_browser zone;
  // The secret does not outlive the library.
  ~wide_link() NO_THREAD_SAFETY_ANALYSIS {
    wide_config_wipe(&cfg);
    wide_config_wipe(&next);
  }
#endif
};

// Gives the wide-area parts what they work with, and the responder's host
// the hook that makes the zone follow it.
void wide_link_wire(wide_link& w, responder& r, browser& b, scheduler& loop);

// Something published changed (a service, a TXT, the host's name or an
// address): the records in the zone follow. Any thread, any lock; a
// change_hook of the host.
void wide_link_changed(void* self);
// Browsing was started: the zone is asked too. Any thread, any lock.
void wide_link_browse_started(wide_link& w);
// The application asked a name (mdns_query): a name of the domain is asked
// of its server too, and followed there while browsing. Any thread.
void wide_link_query_locked(wide_link& w, const char* name, std::uint16_t type) REQUIRES(g_lock);
// The responder stops (loop halted, g_lock not held): deletes what was
// published, blocking for a bounded time.
void wide_link_stopping(wide_link& w) REQUIRES(g_loop_role);

// "wide_domain" and "wide_server" of the status report.
void wide_link_stats_locked(const wide_link& w, json_out& doc) REQUIRES(g_lock);

// The settings, with the caller holding the context's lifecycle lock. Checks
// a new setting into next (a key line as nsupdate -y takes it, or one read
// from a file); false with the error stored.
bool wide_check_setting(wide_link& w, const char* domain, const char* server, const char* key);
bool wide_check_key_file(wide_link& w, const char* domain, const char* server, const char* path);
// With the loop halted: what was published under the old setting is
// withdrawn, and next replaces it (turned off when !on); next is wiped.
void wide_apply_setting(wide_link& w, bool on) REQUIRES(g_loop_role);
// With the loop halted: the browsing-domain record is added with the next
// step, or removed when this host added it and no service is listed in the
// zone (else at the withdrawal, when no other host lists any).
void wide_set_browse_domain(wide_link& w, bool enable) REQUIRES(g_loop_role);

}  // namespace qmdns
