// SPDX-License-Identifier: MIT
// One exchange with the DNS server at a time per direction (publishing,
// browsing), run by the loop: its descriptor is watched beside the multicast
// sockets and a timed job steps it at its resend and deadline times, so a
// slow or silent server never holds up the link. The updates all leave from
// one socket kept for the setting, so that the server reads them in the
// order they were sent (unicast_begin), a withdrawal after the registration
// it follows even when the server answered neither.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/core.h"
#include "loop/loop.h"
#include "wide/wide_area.h"

namespace qmdns {

struct wide_channel {
  wide_scratch scratch GUARDED_BY(g_loop_role);
  wide_pending pending GUARDED_BY(g_loop_role);
  bool busy GUARDED_BY(g_loop_role) = false;
  bool updates = false;      // signed updates (publishing) rather than queries (browsing)
  int watched_fd GUARDED_BY(g_loop_role) = -1;  // the descriptor the loop polls for it
  int udp_fd GUARDED_BY(g_loop_role) = -1;      // the updates' socket, opened at the first
  // Messages sent (retransmissions not counted), for the measurements.
  std::atomic<std::uint64_t> sent{0};
  std::uint64_t owner = 0;   // of its step job
  // What it works with, wired once by the context.
  const wide_config* cfg = nullptr;
  scheduler* loop = nullptr;
  // Told when the exchange has ended, whichever way, in the loop thread.
  void (*done)(void* self, const wide_result& r) = nullptr;
  void* done_self = nullptr;
};

// Sends the message built in the channel's request buffer (len 0: it could
// not be built, which ends the exchange as failed at once).
void channel_begin(wide_channel& ch, std::size_t len) REQUIRES(g_loop_role);
// Drops the exchange in flight, if any; done is not told.
void channel_abort(wide_channel& ch) REQUIRES(g_loop_role);
// Drops the exchange in flight and closes the updates' socket: the server
// may change.
void channel_close(wide_channel& ch) REQUIRES(g_loop_role);

// With the loop halted, for the withdrawal: the exchange in flight is
// waited for, at most timeout_ms more, and ended (pending: there was none);
// done is not told.
wide_result channel_finish_blocking(wide_channel& ch, std::uint32_t timeout_ms) REQUIRES(g_loop_role);
// With the loop halted: sends the message built in the request buffer and
// waits for its answer at most timeout_ms; with 0 it is sent once and not
// waited for (timed_out), but over TCP, which a moment must carry.
wide_result channel_run_blocking(wide_channel& ch, std::size_t len, std::uint32_t timeout_ms) REQUIRES(g_loop_role);

// The next wait of a retry: 1 s, doubling to 15 minutes.
std::uint32_t wide_next_backoff(std::uint32_t* backoff);
// Stores "wide-area WHAT: ..." naming what went wrong; never the secret.
void wide_report_failure(const wide_config& cfg, const char* what, const wide_result& r);

}  // namespace qmdns
