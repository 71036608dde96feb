// SPDX-License-Identifier: MIT
// Claiming unique names (RFC 6762, sections 8 and 9): probing the host name
// and the service instance names before they are announced, the names taken
// after a conflict, and the rename back-off.
#pragma once

#include <cstdint>

#include "base/core.h"
#include "events/events.h"
#include "loop/loop.h"
#include "net/socket.h"
#include "responder/bursts.h"
#include "responder/host.h"
#include "responder/registry.h"

namespace qmdns {

// Rename back-off (RFC 6762, 8.1): after this many conflicts within the
// window, at most one rename per pause.
inline constexpr int kBackoffConflicts = 15;
inline constexpr std::uint64_t kBackoffWindowMs = 10000;
inline constexpr std::uint64_t kBackoffPauseMs = 5000;
inline constexpr int kProbeCount = 3;
inline constexpr std::uint32_t kProbeIntervalMs = 250;
inline constexpr std::uint32_t kProbeMaxDelayMs = 250;

struct round_state {
  bool active;  // some name waits for, or is under, probing
  int sent;     // probes sent in this round
  std::uint64_t last_rename_ms;
  std::uint64_t conflicts[kBackoffConflicts];  // ring of the latest conflict times
  int conflicts_seen;
  bool backing_off;
};

struct probe_state {
  round_state round GUARDED_BY(g_lock) = {};
  // The links the announcement after the round goes to, and those that are
  // to be announced on when the round ends (a change while it ran).
  link_set announce_links GUARDED_BY(g_lock) = 0;
  link_set announce_after GUARDED_BY(g_lock) = 0;
  announce_scope announce_what GUARDED_BY(g_lock);  // of the announcement after the round
  bool host_probing GUARDED_BY(g_lock) = false;
  bool host_rename_due GUARDED_BY(g_lock) = false;
  std::uint64_t host_defended_ms GUARDED_BY(g_lock) = 0;
  // Names given up to other hosts since the library was loaded.
  std::int32_t conflict_count GUARDED_BY(g_lock) = 0;
  // What it works with, wired once by the context.
  socket_set* sockets = nullptr;
  host_state* host = nullptr;
  registry* services = nullptr;
  link_table* links = nullptr;
  burst_state* bursts = nullptr;
  scheduler* loop = nullptr;
  event_queue* events = nullptr;
};

// A random number below n (0 for n 0), for the random delays of RFC 6762.
std::uint32_t random_below(std::uint32_t n);

// Whether the responder's socket is open (it runs and can claim names).
bool responder_live(const socket_set& s);

// Puts the host name / every name / one service's instance name under
// probing on every link, when the responder runs; the announcement follows
// the probes. Without a running responder they do nothing. The round begins
// after a random 0-250 ms, and no earlier than delay_ms from now. g_lock held.
void probe_host_locked(probe_state& p, std::uint64_t delay_ms = 0) REQUIRES(g_lock);
void probe_all_locked(probe_state& p) REQUIRES(g_lock);
void probe_service_locked(probe_state& p, int index) REQUIRES(g_lock);
// Every name is probed on the fresh links (new ones), and then announced
// there. g_lock held.
void probe_links_locked(probe_state& p) REQUIRES(g_lock);
// Gives service index another name, as a rename does, when one of our other
// services of its type publishes the name it asks for (after a rename of that
// one). g_lock held.
void avoid_own_names_locked(probe_state& p, int index) REQUIRES(g_lock);
// Forgets the probes, the announcements still to come and the conflicts
// counted for the back-off (the responder stops).
void probe_cancel_locked(probe_state& p) REQUIRES(g_lock);
// Whether the host name is still being probed: not answered, not announced.
bool probe_host_pending_locked(const probe_state& p) REQUIRES(g_lock);
// Whether every name is held and its announcement is out: no probe round,
// no copy of the announcement still to go.
bool probe_settled_locked(probe_state& p) REQUIRES(g_lock);

// Publishes changed data under names already held, on every link: what
// changed (by default everything) announced at once (or after delay_ms),
// unless a probe round is under way, whose end announces everything then. g_lock held; returns at once.
void announce_change_locked(probe_state& p, std::uint64_t delay_ms = 0, announce_scope what = {}) REQUIRES(g_lock);
// The same on the links of set only (their addresses changed).
void announce_links_locked(probe_state& p, link_set set) REQUIRES(g_lock);

// The round under way starts over after delay_ms, for every name still
// being probed (a simultaneous probe won the tie-break, RFC 6762 8.2).
void probe_again_locked(probe_state& p, std::uint64_t delay_ms) REQUIRES(g_lock);

// The name of s (the host's when s is null) is lost to another host: take
// the next one now, or, during the back-off, when the pause ends (the round
// stops meanwhile, so the lost name is never claimed). True when renamed now.
bool yield_locked(probe_state& p, service_entry* s) REQUIRES(g_lock);

}  // namespace qmdns
