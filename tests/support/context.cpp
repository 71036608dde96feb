/*
 * Puts the library's globals back to a known start and looks into its browse cache. Functions
 * ending in _locked leave the locking to the caller; the others take a lock_hold themselves.
 */
#include "context.h"

#include <cstring>

#include "mdns.h"
#include "netns.h"

namespace qtest {

void reset_context(const char* addr6) {
  qmdns::lock_frame();
  qmdns::lock_hold hold;
  qmdns::copy_text(qmdns::g_hostname, "quenlith");
  qmdns::set_addr_locked(kAddr4);
  qmdns::copy_text(qmdns::g_addr6, addr6);
  qmdns::g_selected_if[0] = '\0';
  qmdns::g_service_count = 0;
}

void reset_browsing_context() {
  qmdns::lock_frame();
  mdns_browse_clear();
  reset_context("");
}

// The name must match in case too, unlike in complete_in_cache().
bool cached(const char* name, std::uint16_t type) {
  qmdns::lock_hold hold;
  for (int i = 0; i < qmdns::g_browse_count; ++i)
    if (qmdns::g_browse[i].rrtype == type && std::strcmp(qmdns::g_browse[i].name, name) == 0) return true;
  return false;
}

void reset_host_locked(const char* addr4) REQUIRES(qmdns::g_lock) {
  qmdns::copy_text(qmdns::g_hostname, qmdns::kDefaultHostname);
  qmdns::set_addr_locked(addr4);
  qmdns::g_conflict_count = 0;
}

void clear_browse_locked() REQUIRES(qmdns::g_lock) {
  // Wipes the entries too, so no old record remains beyond the count.
  std::memset(qmdns::g_browse, 0, sizeof qmdns::g_browse);
  qmdns::g_browse_count = 0;
}

}  // namespace qtest
