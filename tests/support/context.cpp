#include "context.h"

#include "core.h"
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

}  // namespace qtest
