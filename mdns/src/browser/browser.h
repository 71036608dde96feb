// The browser: browse control and the seed query. The cache it fills is in
// browse_cache.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "browser/browse_cache.h"
#include "base/core.h"

namespace qmdns {

// Sends one service-enumeration query; called without g_lock.
void browse_send_seed();
// Multicasts one query as the seed goes: through the running responder's
// socket, else the browser's own; false when neither is open. Takes g_lock.
bool browse_send_query(const std::uint8_t* msg, std::size_t len);
// The same with g_lock held.
bool browse_send_query_locked(const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock);
// Writes the 46-byte seed query into buf (at least 256 bytes); returns its length.
std::size_t browse_build_seed(std::uint8_t* buf, std::size_t cap);
// A query of one question for name and type, asking for multicast answers
// (RFC 6762, section 5.4); its length, 0 when it does not fit cap.
std::size_t browse_build_question(std::uint8_t* buf, std::size_t cap, const char* name, std::uint16_t type);

// The responder's start and stop hand browsing between the sockets; all
// three run under g_lifecycle_lock with the loop halted.
// Takes the own socket out of browsing (the responder's sockets serve it
// from now on) and returns it for the caller to close, or -1 when there is none.
int browse_yield_own_socket_locked() REQUIRES(g_lock);
// Puts back a socket that browse_yield_own_socket_locked gave (a start that failed).
void browse_restore_own_socket_locked(int fd) REQUIRES(g_lock);
// Gives browsing that shared the stopped responder's sockets an own socket;
// takes g_lock. When none can be opened, browsing ends with the error stored.
void browse_after_responder_stopped();

}  // namespace qmdns
