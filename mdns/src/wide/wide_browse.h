// SPDX-License-Identifier: MIT
// Browsing a DNS zone into the browse cache: a sweep asks for the domain's
// types, their instances, and each instance's SRV, TXT and addresses, one
// question at a time through the browsing channel. The questions the
// application asks (mdns_query) for names of the zone go the same way, and
// every later sweep asks them again.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/core.h"
#include "browser/browser.h"
#include "loop/loop.h"
#include "wide/wide_area.h"
#include "wide/wide_channel.h"

namespace qmdns {

struct zone_question {
  wire_name name;
  std::uint16_t type;
};
// The questions of one sweep: the most a zone of hundreds of services needs,
// whatever room the browse cache has.
inline constexpr int kSweepQuestions = 768;
// Questions of the application followed by the sweeps; the one asked
// longest ago gives way.
inline constexpr int kZoneAsked = 16;

// Loop thread only (or a thread that halted the loop), but the inbox.
struct zone_browser {
  zone_question sweep[kSweepQuestions] GUARDED_BY(g_loop_role);
  int sweep_len GUARDED_BY(g_loop_role);
  int sweep_at GUARDED_BY(g_loop_role);
  bool sweep_live GUARDED_BY(g_loop_role);
  bool sweep_whole GUARDED_BY(g_loop_role);  // it began at the domain's list of types
  bool sweep_cut GUARDED_BY(g_loop_role);    // more names were heard than it could ask
  std::uint32_t sweep_ttl GUARDED_BY(g_loop_role);
  std::uint64_t next_whole_ms GUARDED_BY(g_loop_role);  // when the next whole sweep is due
  std::uint32_t backoff GUARDED_BY(g_loop_role);
  zone_question asking GUARDED_BY(g_loop_role);  // the question in flight
  zone_question followed[kZoneAsked] GUARDED_BY(g_loop_role);
  int followed_len GUARDED_BY(g_loop_role);
  int followed_oldest GUARDED_BY(g_loop_role);
  // Asked by the application, from any thread, until the loop takes them.
  zone_question inbox[kZoneAsked] GUARDED_BY(g_lock);
  int inbox_len GUARDED_BY(g_lock) = 0;
  std::atomic<bool> whole_due{false};  // browsing or the domain started: sweep the whole zone now
  // One record being stored.
  char owner[kNameText] GUARDED_BY(g_loop_role);
  char target[kNameText] GUARDED_BY(g_loop_role);
  // What it works with, wired once by the context.
  wide_channel* ch = nullptr;
  const wide_config* cfg = nullptr;
  std::atomic<bool>* on = nullptr;  // a domain is set
  browser* b = nullptr;
  scheduler* loop = nullptr;
};

// Gives the zone browser what it works with; the channel's answers come back to it.
void zone_browser_wire(zone_browser& z, wide_channel& ch, const wide_config& cfg, std::atomic<bool>& on, browser& b,
                       scheduler& loop);
// Browsing (or the domain) started: a sweep is scheduled now. Any thread.
void sweep_soon(zone_browser& z);
// The application asks a name (the cache's escaped text form) and type: the
// server is asked too when the name lies in the zone. Any thread.
void zone_ask_locked(zone_browser& z, const char* name, std::uint16_t type) REQUIRES(g_lock);
// The domain is turned off or replaced: the sweep ends, and what the
// application asked is forgotten.
void stop_sweeping(zone_browser& z) REQUIRES(g_loop_role);

}  // namespace qmdns
