#include "browser.h"

namespace qmdns {

// Placeholders until the browser lands.
void browse_upsert(const char*, std::uint16_t, const char*, std::int32_t, const char*, const char*, const char*,
                   std::uint32_t) {}
void browse_remove_locked(int) {}
void browse_prune_locked() {}
const char* browse_results_json_locked() { return "[]"; }
void browse_send_seed() {}
std::size_t browse_build_seed(std::uint8_t*, std::size_t) { return 0; }

}  // namespace qmdns
