#include "context.h"

#include "api/context.h"

#include <cstring>

#include "mdns.h"
#include "netns.h"

namespace qtest {

void reset_context(const char* addr6) {
  qmdns::lock_frame();
  qmdns::lock_hold hold;
  qmdns::copy_text(qmdns::g_ctx.responder.host.hostname, "quenlith");
  qmdns::set_addr_locked(qmdns::g_ctx.responder.host, kAddr4);
  qmdns::copy_text(qmdns::g_ctx.responder.host.addr6, addr6);
  qmdns::g_ctx.responder.host.selected_if[0] = '\0';
  qmdns::g_ctx.responder.services.count = 0;
}

void reset_browsing_context() {
  qmdns::lock_frame();
  mdns_browse_clear();
  reset_context("");
}

bool cached(const char* name, std::uint16_t type) {
  qmdns::lock_hold hold;
  for (int i = 0; i < qmdns::g_ctx.browser.cache.count; ++i)
    if (qmdns::g_ctx.browser.cache.entries[i].rrtype == type && std::strcmp(qmdns::g_ctx.browser.cache.entries[i].name, name) == 0) return true;
  return false;
}

bool bursts_done() {
  qmdns::lock_hold hold;
  qmdns::burst_state& b = qmdns::g_ctx.responder.bursts;
  for (const qmdns::pending_burst& p : b.pending)
    if (p.id != 0) return false;
  return !qmdns::announcement_pending(b) && qmdns::probe_settled_locked(qmdns::g_ctx.responder.probe);
}

void reset_host_locked(const char* addr4) REQUIRES(qmdns::g_lock) {
  qmdns::copy_text(qmdns::g_ctx.responder.host.hostname, qmdns::kDefaultHostname);
  qmdns::set_addr_locked(qmdns::g_ctx.responder.host, addr4);
  qmdns::g_ctx.responder.probe.conflict_count = 0;
}

void clear_browse_locked() REQUIRES(qmdns::g_lock) {
  std::memset(qmdns::g_ctx.browser.cache.entries, 0, sizeof qmdns::g_ctx.browser.cache.entries);
  qmdns::g_ctx.browser.cache.count = 0;
}

}  // namespace qtest
