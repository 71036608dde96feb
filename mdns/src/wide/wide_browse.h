// Browsing a DNS zone into the browse cache: a sweep asks for the domain's
// types, their instances, and each instance's SRV, TXT and addresses, one
// question at a time through the browsing channel.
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
inline constexpr int kSweepQuestions = 3 * kMaxBrowse / 2;

// Loop thread only (or a thread that halted the loop).
struct zone_browser {
  zone_question sweep[kSweepQuestions] GUARDED_BY(g_loop_role);
  int sweep_len GUARDED_BY(g_loop_role);
  int sweep_at GUARDED_BY(g_loop_role);
  bool sweep_live GUARDED_BY(g_loop_role);
  std::uint32_t sweep_ttl GUARDED_BY(g_loop_role);
  std::uint32_t backoff GUARDED_BY(g_loop_role);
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
// The domain is turned off or replaced: the sweep ends.
void stop_sweeping(zone_browser& z) REQUIRES(g_loop_role);

}  // namespace qmdns
