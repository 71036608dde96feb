// SPDX-License-Identifier: MIT
// Following the network: the links the library runs on follow the
// interfaces (net/links.h). A link that comes (a cable plugged in, an
// interface created, brought up or given an address) is joined, its names
// probed and then announced (RFC 6762, 8.1 and 8.3); a link whose addresses
// change says goodbye to those it lost and announces the new ones; a link
// that goes gets its goodbyes while it still carries datagrams, and is
// dropped. Runs as a job of the receive loop, a moment after the kernel
// reported a change, so that a burst of events is applied once.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/core.h"
#include "events/events.h"
#include "loop/loop.h"
#include "net/links.h"
#include "net/socket.h"
#include "responder/bursts.h"
#include "responder/host.h"
#include "responder/probe.h"
#include "responder/registry.h"
#include "wire/codec.h"

namespace qmdns {

// Someone to tell of links that came (the browser, which asks there): fn(self,
// links), g_lock held.
struct links_hook {
  void (*fn)(void* self, link_set added) = nullptr;
  void* self = nullptr;
};

struct follow_state {
  // The table's generation the last check started from.
  std::atomic<std::uint64_t> seen{0};
  links_hook on_added;
  // What each link published before a check (the interface index of the
  // slot then, 0 when it was free), to tell what the check changed.
  std::uint32_t before_index[kMaxLinks] GUARDED_BY(g_lock) = {};
  host_identity before[kMaxLinks] GUARDED_BY(g_lock);
  // What it works with, wired once by the context.
  socket_set* sockets = nullptr;
  host_state* host = nullptr;
  registry* services = nullptr;
  link_table* links = nullptr;
  burst_state* bursts = nullptr;
  probe_state* probe = nullptr;
  scheduler* loop = nullptr;
  event_queue* events = nullptr;
};

// At start, g_lock held, the responder's sockets open: the automatic
// addresses are detected afresh and the links are read as they are now,
// every one of them fresh (its names to be probed there).
void follow_start_locked(follow_state& f) REQUIRES(g_lock);
// The links are read as the kernel has them now and the sockets that are
// open join them (a browser that opened its own sockets). g_lock held.
void follow_links_now_locked(follow_state& f) REQUIRES(g_lock);
// The interface table may have changed: when it did since the last check,
// the check is scheduled. Any thread, with or without g_lock; a watch_notify
// of the netlink watch.
void follow_notice(void* self);
// Schedules the check whatever the table did (a setting it depends on changed).
void follow_recheck(follow_state& f);

// The check itself, the job follow_recheck schedules: the links read again,
// joined and left, and what changed on them said on the link. The loop runs
// it; tests call it directly.
void follow_check(void* self, std::uint64_t owner);

// Before a change of what the links publish: notes each link's addresses.
// After it: the addresses a link no longer publishes are withdrawn there,
// once, or twice 250 ms apart; with unreplaced_only, only those of a family
// the link publishes no address of any more (elsewhere the announcement's
// cache-flush records replace them, RFC 6762 10.2). True when some were.
// g_lock held.
enum class withdrawal : std::uint8_t { once, twice, unreplaced_only };
void follow_snapshot_locked(follow_state& f) REQUIRES(g_lock);
bool follow_withdraw_lost_locked(follow_state& f, withdrawal how) REQUIRES(g_lock);

// A goodbye for the address records that go away (nullptr or "" for none);
// its length, 0 when no record was written. Pure.
std::uint64_t build_address_goodbye(packet_buffer* pb, const host_identity& host, const char* old4, const char* old6);
// The same for every address of gone, under the name of host.
std::uint64_t build_addresses_goodbye(packet_buffer* pb, const host_identity& host, const host_identity& gone);

}  // namespace qmdns
