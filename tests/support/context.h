// SPDX-License-Identifier: MIT
// The library's context set back to what the socket tests start from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core.h"
#include "records/heard.h"

namespace qtest {

// Host label "quenlith", address 10.77.0.1 (q0), the given IPv6 address ("" for
// none), no adapter chosen and no services.
void reset_context(const char* addr6);

// The same with no IPv6 address, after the browse cache has been emptied.
void reset_browsing_context();
// Whether the browse cache holds a record of this name and type.
bool cached(const char* name, std::uint16_t type);

// The default host label, the given IPv4 address and no conflicts counted,
// for the tests that feed messages to the handler without a socket.
void reset_host_locked(const char* addr4) REQUIRES(qmdns::g_lock);
// Whether the responder has no burst under way: every copy of its
// announcements and goodbyes has gone out, and no name is being probed.
bool bursts_done();

// An empty browse cache.
void clear_browse_locked() REQUIRES(qmdns::g_lock);
// For the tests that feed responses to the handler without a socket:
// browsing on, with an empty cache, the default host label and no events
// queued; and browsing off again, the cache emptied and no events left.
void start_fed_browsing();
void stop_fed_browsing();

// A cache entry's TXT strings, and the same joined with ";" as the rows'
// "txt" field shows them.
std::vector<std::string> txt_strings(const qmdns::browse_entry& e);
std::string txt_joined(const qmdns::browse_entry& e);
// Text cut into TXT strings of at most 255 bytes, as RDATA (none for nullptr).
std::vector<std::uint8_t> txt_rdata_of(const char* text);
// The same strings joined with ";".
std::string txt_joined_of(const std::string& text);

}  // namespace qtest
