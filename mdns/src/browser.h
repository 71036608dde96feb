// The browser: browse control, the seed query, and the browse cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core.h"
#include "json.h"

namespace qmdns {

// All of these expect g_lock held.
void browse_upsert(const char* name, std::uint16_t rrtype, const char* ip, std::int32_t port, const char* target,
                   const char* txt, const char* from, std::uint32_t ttl);
void browse_remove_locked(int index);
void browse_prune_locked();
const char* browse_results_json_locked();
// One row of the browse results, with a leading comma when separator is set.
bool browse_write_row(json_out& row, const browse_entry& e, std::uint64_t now, bool separator);

// Sends one service-enumeration query; called without g_lock.
void browse_send_seed();
// Multicasts one query as the seed goes: through the running responder's
// socket, else the browser's own; false when neither is open. Takes g_lock.
bool browse_send_query(const std::uint8_t* msg, std::size_t len);
// Writes the 46-byte seed query into buf (at least 256 bytes); returns its length.
std::size_t browse_build_seed(std::uint8_t* buf, std::size_t cap);
// Body of the own-socket browse thread; arg carries the browse socket.
void* browse_thread(void* arg);

}  // namespace qmdns
