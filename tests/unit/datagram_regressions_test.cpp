// SPDX-License-Identifier: MIT
// Faults that hostile datagrams found, each fed to process_incoming as it came
// in. No socket is open here, so nothing is sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "api/dispatch.h"
#include "api/context.h"
#include "sender.h"
#include "base/core.h"
#include "wire.h"

using namespace qmdns;

namespace {

sender_info peer() { return qtest::sender("10.77.0.2"); }

std::string hostname() {
  lock_hold hold;
  return g_ctx.responder.host.hostname;
}

// Another host's answer that claims our current name for its address.
void claim_our_name() {
  const std::vector<std::uint8_t> msg =
      qtest::make_response(0, {{hostname() + ".local", 1, 0x8001, 120, qtest::rdata_a("10.77.0.99")}});
  const sender_info from = peer();
  process_incoming(qmdns::g_ctx, msg.data(), msg.size(), &from);
}

}  // namespace

// A host that keeps claiming our name ran the conflict count into signed
// overflow (undefined behaviour; in practice the label became quenlith-
// followed by a negative number). The count now stops short of INT32_MAX.
TEST(DatagramRegressions, EndlessNameClaimsSaturateTheConflictCount) {
  lock_frame();
  {
    lock_hold hold;
    copy_text(g_ctx.responder.host.hostname, "quenlith-99999998");
    set_addr_locked(qmdns::g_ctx.responder.host, "10.77.0.1");
    g_ctx.responder.probe.conflict_count = INT32_MAX - 2;
  }
  // The label counts on from its own number; one too long to count gets a
  // number of its own, so no claim can run a count past its type.
  const char* const labels[] = {"quenlith-99999999", "quenlith-100000000", "quenlith-100000000-2",
                                "quenlith-100000000-3"};
  for (const char* want : labels) {
    claim_our_name();
    EXPECT_EQ(hostname(), want);
  }
  {
    lock_hold hold;
    EXPECT_EQ(g_ctx.responder.probe.conflict_count, INT32_MAX - 1);
    g_ctx.responder.probe.conflict_count = 0;
    copy_text(g_ctx.responder.host.hostname, kDefaultHostname);
  }
}
