// The reports written into any buffer, and their copies into the caller's.
// The pointer-returning report functions render into their own static
// buffers; the _copy functions render into a scratch of the library's under
// g_lock and copy from it, so they never disturb a text another thread holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/core.h"

namespace qmdns {

inline constexpr std::size_t kResolvedBuffer = 16384;

// Each writes its whole report (rows that do not fit are left out, the
// document stays valid JSON) and returns its length. g_lock held.
std::size_t stats_write_locked(char* buf, std::size_t cap) REQUIRES(g_lock);
std::size_t interfaces_write_locked(char* buf, std::size_t cap) REQUIRES(g_lock);
std::size_t browse_results_write_locked(char* buf, std::size_t cap) REQUIRES(g_lock);
std::size_t resolved_write_locked(char* buf, std::size_t cap) REQUIRES(g_lock);

// The arguments of a _copy function: false, with the message stored, for a
// negative size or a NULL buffer with room asked for. Takes g_lock.
bool copy_arguments_ok(const char* buf, std::int32_t size);
// A report length as the int32_t the interface returns.
std::int32_t clamp_length(std::size_t len);

}  // namespace qmdns
