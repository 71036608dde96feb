// SPDX-License-Identifier: MIT
// The reports written into any buffer, and their copies into the caller's.
// The pointer-returning report functions render into buffers of their own
// that stay valid until the next call; the _copy functions render into a
// scratch of the context's under g_lock and copy from it, so they never
// disturb a text another thread holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/context.h"
#include "base/core.h"
#include "wire/json.h"

namespace qmdns {

// The status report (a JSON object) of the whole context; its length.
std::size_t stats_write_locked(context& c, char* buf, std::size_t cap) REQUIRES(g_lock);
// The addresses published on a link, as a JSON array of their texts.
void write_link_addresses_locked(context& c, json_out& out, link_state& l) REQUIRES(g_lock);
// Every live link: its name and index, which families are joined, whether
// its names are still being claimed there, and what it publishes.
void write_links_locked(context& c, json_out& out) REQUIRES(g_lock);
// The interfaces report with each adapter's link as the library runs it; its length.
std::size_t interfaces_write_locked(context& c, char* buf, std::size_t cap) REQUIRES(g_lock);

// The arguments of a _copy function: false, with the message stored, for a
// negative size or a NULL buffer with room asked for. Takes g_lock.
bool copy_arguments_ok(const char* buf, std::int32_t size);
// A report length as the int32_t the interface returns.
std::int32_t clamp_length(std::size_t len);

}  // namespace qmdns
