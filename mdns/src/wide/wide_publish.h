// SPDX-License-Identifier: MIT
// Publishing the registry in a DNS zone (see wide_area.h for the sequence of
// updates): a reconciliation one step at a time, each step one exchange, run
// by the loop; the withdrawal at a stop or when the domain is turned off.
//
// Updates are ordered so that none overtakes another: one exchange at a time,
// all from one socket (wide_channel.h); an update the server did not answer
// may still be applied, so it is sent again, unchanged, before anything
// else (a removal of the same service waits for it); and the withdrawal
// deletes what such an update may have added too, sent after it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/core.h"
#include "loop/loop.h"
#include "responder/responder.h"
#include "wide/wide_area.h"
#include "wide/wide_channel.h"

namespace qmdns {

// What the zone should hold: the registry's host and services now.
struct wanted {
  wide_host host;
  int count;
  wide_service svc[kMaxServices];  // type and instance as the registry's own texts, to match entries
};

struct published {
  bool used;          // an entry of the registry we publish (or tried to)
  bool live;          // the server accepted its records
  bool stale;         // the lease is to be renewed
  int suffix;         // "Name (suffix)" after a conflict in the zone; 0 for none
  char key_type[kLabelText], key_name[kLabelText];
  wide_service svc;   // what the server holds
};

enum class op_kind : std::uint8_t {
  none,
  claim_host, check_host, refresh_host, recheck_host, release_host,
  claim_service, check_service, refresh_service, recheck_service, release_service, release_type,
  claim_browse, refresh_browse, release_browse
};

// b._dns-sd._udp.DOMAIN PTR DOMAIN (build_browse_domain_update): not there
// as far as we know, put there by this host, or found there.
enum class browse_record : std::uint8_t { absent, ours, theirs };

// Loop thread only (or a thread that halted the loop).
struct zone_publisher {
  wanted want GUARDED_BY(g_loop_role);
  published pub[kMaxServices] GUARDED_BY(g_loop_role);
  wide_host host_pub GUARDED_BY(g_loop_role);   // what the server holds for the host
  bool host_live GUARDED_BY(g_loop_role);
  bool host_stale GUARDED_BY(g_loop_role);
  int host_suffix GUARDED_BY(g_loop_role);
  browse_record browse GUARDED_BY(g_loop_role);
  bool browse_stale GUARDED_BY(g_loop_role);
  bool browse_kept GUARDED_BY(g_loop_role);  // its release was refused: other services are listed
  // The update of the current step, kept whole so that it can be sent again.
  op_kind op GUARDED_BY(g_loop_role);
  int op_index GUARDED_BY(g_loop_role);
  wide_host sent_host GUARDED_BY(g_loop_role);
  wide_service sent_svc GUARDED_BY(g_loop_role);
  char sent_type[kLabelText] GUARDED_BY(g_loop_role);
  bool resend GUARDED_BY(g_loop_role);  // it got no answer it can trust: sent again before anything else
  std::uint32_t backoff GUARDED_BY(g_loop_role);
  std::uint32_t lease_s GUARDED_BY(g_loop_role);  // the shortest lease granted or asked for in this round
  // What it works with, wired once by the context.
  wide_channel* ch = nullptr;
  wide_config* cfg = nullptr;
  std::atomic<bool>* on = nullptr;  // a domain is set
  responder* r = nullptr;
  scheduler* loop = nullptr;
};

// Gives the publisher what it works with; the channel's answers come back to it.
void publisher_wire(zone_publisher& p, wide_channel& ch, wide_config& cfg, std::atomic<bool>& on, responder& r,
                    scheduler& loop);
// Something published changed: a step is scheduled now. Any thread, any lock.
void publish_soon(zone_publisher& p);
// With the loop halted: every record we may hold in the zone is deleted,
// services first, each exchange with a short deadline; once the server
// leaves one unanswered, the rest are sent without waiting, behind it.
void withdraw_blocking(zone_publisher& p) REQUIRES(g_loop_role);
// The browsing-domain record was switched on or off.
void browse_domain_changed(zone_publisher& p) REQUIRES(g_loop_role);

}  // namespace qmdns
