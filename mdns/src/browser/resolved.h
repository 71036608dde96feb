// SPDX-License-Identifier: MIT
// The resolved-services report: one row per service instance heard, joined
// from the browse cache's PTR, SRV, TXT and address records.
#pragma once

#include <cstddef>

#include "base/core.h"
#include "browser/browse_cache.h"

namespace qmdns {

// How many instance rows a report holds, of how many, and its length.
struct resolved_rows {
  int held;
  int total;
  std::size_t length;
  bool whole() const { return held == total; }
};
// An instance lists at most this many addresses of each family.
inline constexpr int kMaxListedAddresses = 64;

// Prunes the cache and writes the report into buf (rows that do not fit are
// left out, the document stays valid JSON).
resolved_rows resolved_fill_locked(browse_cache& c, char* buf, std::size_t cap) REQUIRES(g_lock);
// Prunes the cache and writes the whole report into buf (rows that do not
// fit are left out, the document stays valid JSON); returns its length.
// g_lock held.
std::size_t resolved_write_locked(browse_cache& c, char* buf, std::size_t cap) REQUIRES(g_lock);

}  // namespace qmdns
