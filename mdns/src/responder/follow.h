// Following the network: the automatic addresses track the interfaces, and a
// link that comes back (or a new one) gets the groups joined again and the
// records announced (RFC 6762, 8.3). Runs as a job of the receive loop, a
// moment after the kernel reported a change, so that a burst of events is
// applied once.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/core.h"
#include "events/events.h"
#include "loop/loop.h"
#include "net/socket.h"
#include "responder/bursts.h"
#include "responder/host.h"
#include "wire/codec.h"

namespace qmdns {

struct follow_state {
  // The table's generation the last check started from.
  std::atomic<std::uint64_t> seen{0};
  // The links up and running at the last check.
  std::uint32_t links[kMaxInterfaces] GUARDED_BY(g_lock) = {};
  int link_count GUARDED_BY(g_lock) = 0;
  // What it works with, wired once by the context.
  socket_set* sockets = nullptr;
  host_state* host = nullptr;
  burst_state* bursts = nullptr;
  scheduler* loop = nullptr;
  event_queue* events = nullptr;
};

// At start, g_lock held: the automatic addresses are detected afresh and
// the links are noted as they are now.
void follow_start_locked(follow_state& f) REQUIRES(g_lock);
// The interface table may have changed: when it did since the last check,
// the check is scheduled. Any thread, with or without g_lock; a watch_notify
// of the netlink watch.
void follow_notice(void* self);
// Schedules the check whatever the table did (a setting it depends on changed).
void follow_recheck(follow_state& f);

// The check itself, the job follow_recheck schedules: the automatic
// addresses chosen again, the groups joined again, the change announced.
// The loop runs it; tests call it directly.
void follow_check(void* self, std::uint64_t owner);

// A goodbye for the address records that go away (nullptr or "" for none);
// its length, 0 when no record was written. Pure.
std::uint64_t build_address_goodbye(packet_buffer* pb, const host_identity& host, const char* old4, const char* old6);

}  // namespace qmdns
