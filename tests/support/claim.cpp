// SPDX-License-Identifier: MIT
#include "api/context.h"
#include "claim.h"

#include "base/core.h"
#include "netns.h"
#include "responder/probe.h"

namespace qtest {

bool wait_claimed(std::chrono::milliseconds timeout) {
  return eventually(
      [] {
        // The lock is taken for a single poll and released before the sleep between polls, letting
        // the library's threads progress.
        qmdns::lock_hold hold;
        return qmdns::probe_settled_locked(qmdns::g_ctx.responder.probe);
      },
      timeout);
}

}  // namespace qtest
