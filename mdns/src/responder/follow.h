// Following the network: the automatic addresses track the interfaces, and a
// link that comes back (or a new one) gets the groups joined again and the
// records announced (RFC 6762, 8.3). Runs as a job of the receive loop, a
// moment after the kernel reported a change, so that a burst of events is
// applied once.
#pragma once

#include <cstdint>

#include "wire/codec.h"
#include "base/core.h"

namespace qmdns {

// Whether each address is left to the library: the IPv4 one unless the
// application set one explicitly, the IPv6 one after mdns_set_addr6(NULL).
// Guarded by g_lock.
extern bool g_addr_auto GUARDED_BY(g_lock);
extern bool g_addr6_auto GUARDED_BY(g_lock);

// At start, g_lock held: the automatic addresses are detected afresh and
// the links are noted as they are now.
void follow_start_locked() REQUIRES(g_lock);
// The interface table may have changed: when it did since the last check,
// the check is scheduled. Any thread, with or without g_lock.
void follow_notice();
// Schedules the check whatever the table did (a setting it depends on changed).
void follow_recheck();
// The check: a job of the loop, no lock held.
void follow_check(std::uint64_t owner);

// A goodbye for the address records that go away (nullptr or "" for none);
// its length, 0 when no record was written. g_lock held.
std::uint64_t build_address_goodbye_locked(packet_buffer* pb, const char* old4, const char* old6) REQUIRES(g_lock);

}  // namespace qmdns
