// SPDX-License-Identifier: MIT
// The default context, its wiring, and the functions that read no part of it.
#include "api/context.h"

#include "mdns.h"

namespace qmdns {

context g_ctx;

context::context() {
  responder_wire(responder, sockets, links, loop, events);
  browser_wire(browser, sockets, links, loop, events);
  responder.follow.on_added = links_hook{browse_links_added, &browser};
  browser.questions.owned = responder_owns_name;
  browser.questions.owned_self = &responder;
  wide_link_wire(wide, responder, browser, loop);
  // Nothing can run yet: the default capacities are taken unlocked.
  context_take_default_storage(*this);
}

}  // namespace qmdns

extern "C" {

const char* mdns_version(void) { return QMDNS_VERSION_TEXT; }

const char* mdns_last_error(void) { return qmdns::read_last_error(); }

int32_t mdns_status(void) { return qmdns::g_ctx.sockets.running.load() != 0 ? 1 : 0; }

}  // extern "C"
