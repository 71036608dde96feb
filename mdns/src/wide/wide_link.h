// The glue between the responder and the wide-area layer (wide_area.h): the
// host and services of the registry published in a DNS zone by signed
// updates, and the zone browsed into the browse cache.
//
// Every exchange with the server runs in the loop thread, one at a time per
// direction (publishing, browsing): the loop polls the exchange's descriptor
// next to the multicast sockets and a timed job steps it at its resend and
// deadline times, so a slow or silent server never holds up the link. The one
// exception is the withdrawal when the responder stops or the domain is
// turned off: the loop is halted then, so the caller's thread sends the
// deletions itself, each with a short deadline, and gives up on the rest as
// soon as the server does not answer.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>

#include "base/core.h"
#include "wire/json.h"

namespace qmdns {

// Something published changed (a service, a TXT, the host's name or an
// address): the records in the zone follow. Any thread, any lock.
void wide_link_changed();
// Browsing was started: the zone is asked too. Any thread, any lock.
void wide_link_browse_started();
// The responder stops (loop halted, g_lifecycle_lock held, g_lock not):
// deletes what was published, blocking for a bounded time.
void wide_link_stopping();

// The loop's share: the descriptors of the exchanges in flight (at most
// kWideLinkFds) and their readiness afterwards. Loop thread only.
inline constexpr int kWideLinkFds = 2;
int wide_link_poll_fds(pollfd* out);
void wide_link_ready(const pollfd* fds, int n);

// Update messages sent (retransmissions not counted), for the measurements.
extern std::atomic<std::uint64_t> g_wide_updates_sent;

// True for a name outside .local: heard from a DNS server, so never asked
// about on the link (RFC 6762 §3: only .local names are multicast).
bool wide_link_off_link(const char* name);

// "wide_domain" and "wide_server" of the status report.
void wide_link_stats_locked(json_out& doc) REQUIRES(g_lock);

}  // namespace qmdns
