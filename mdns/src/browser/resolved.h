// The resolved-services report: one row per service instance heard, joined
// from the browse cache's PTR, SRV, TXT and address records.
#pragma once

#include <cstddef>

#include "base/core.h"
#include "browser/browse_cache.h"

namespace qmdns {

// Prunes the cache and writes the whole report into buf (rows that do not
// fit are left out, the document stays valid JSON); returns its length.
// g_lock held.
std::size_t resolved_write_locked(browse_cache& c, char* buf, std::size_t cap) REQUIRES(g_lock);

}  // namespace qmdns
