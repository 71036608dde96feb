// SPDX-License-Identifier: MIT
// The responder: the parts that answer for the host's names and services on
// the link, together, and the opening and closing of its sockets.
#pragma once

#include <cstdint>

#include "base/core.h"
#include "events/events.h"
#include "loop/loop.h"
#include "net/socket.h"
#include "records/rate_limit.h"
#include "responder/bursts.h"
#include "responder/follow.h"
#include "responder/host.h"
#include "responder/probe.h"
#include "responder/registry.h"
#include "responder/reply.h"

namespace qmdns {

struct responder {
  host_state host;
  registry services;
  burst_state bursts;
  probe_state probe;
  follow_state follow;
  std::uint64_t queries_received GUARDED_BY(g_lock) = 0;
  std::uint64_t answers_sent GUARDED_BY(g_lock) = 0;
  delayed_reply delayed[kMaxDelayedReplies] GUARDED_BY(g_lock);
  // Shared with the other parts of the context, wired once by it.
  socket_set* sockets = nullptr;
  link_table* links = nullptr;
  scheduler* loop = nullptr;
  event_queue* events = nullptr;
};

// Gives the responder and its parts what they work with.
void responder_wire(responder& r, socket_set& sockets, link_table& links, scheduler& loop, event_queue& events);

// Everything of a start that happens under g_lock: the port, the automatic
// addresses, the sockets and the links they join, and the running flag.
// g_lock is released on every return, and the error is stored after that.
// 0, or the start's code.
std::int32_t responder_open_then_unlock(responder& r, std::int32_t requested) RELEASE(g_lock);
// Takes the sockets out of use (the flag cleared first); the caller closes
// them once the loop no longer reads them. g_lock held.
void responder_take_sockets_locked(responder& r, int* fd4, int* fd6) REQUIRES(g_lock);
// The service at index leaves the table: its multicast times on every link
// go with it, and the announcements to come forget it (the caller drops the
// replies held back, answer_forget_delayed_locked: they name records by
// slot, and the slots move). g_lock held.
void responder_erase_service_locked(responder& r, int index) REQUIRES(g_lock);
// The addresses published on the links, each once, IPv4 then IPv6 (for
// the zone that mirrors the host, which keeps what is global of them); the
// host's first addresses when no link is live. g_lock held.
void published_addresses_locked(responder& r, host_identity* out) REQUIRES(g_lock);

// Whether the running responder publishes name (in the escaped text the
// browse cache keeps): its host name, or the instance name of a service.
// A callback of the querier (self: the responder), g_lock held.
bool responder_owns_name(void* self, const char* name) REQUIRES(g_lock);

// From a port that speaks mDNS: 5353, or the responder's own (for a link of
// responders that all run on it). True for no sender. g_lock held.
bool from_responder_port_locked(const responder& r, const sender_info* from) REQUIRES(g_lock);

}  // namespace qmdns
