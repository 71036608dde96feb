// SPDX-License-Identifier: MIT
// Which senders the receive loops listen to (RFC 6762, section 11). The
// sockets are bound to the any-address and every reply has a unicast copy, so
// a datagram from off the local link could aim the responder at a third
// party; only the local link is heard.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "base/core.h"
#include "net/netlink.h"
#include "net/socket.h"

namespace qmdns {

// Whether a sender of this family and socket address is on the local link by
// the table: an IPv4 source in an interface's subnet or a loopback address;
// an IPv6 source that is link-local, loopback or in an interface's prefix.
// Every address counts, whatever its interface's state.
bool link_table_accepts(const interface_table& table, int family, const sockaddr_storage& address);

// The check of the receive loops: true when the datagram's sender is on the
// local link, by the interface table (netlink.h). Takes no lock of the context.
bool source_on_link(const sender_info* from);
// The sender's port, in host order.
std::uint16_t sender_port(const sender_info& from);
// Test hook: the next check reads the table afresh when no watch keeps it.
void source_check_forget();

// Whether a received datagram is heard. One sent to the group comes from the
// link by definition: 224.0.0.251 and ff02::fb are link-local scope and never
// forwarded, and a peer on the link may well hold an address outside our
// prefixes (a 169.254 fallback, another subnet). One sent to our own unicast
// address is heard only from an on-link sender (RFC 6762, section 11).
inline bool datagram_heard(const sender_info* from, bool to_group) { return to_group || source_on_link(from); }

}  // namespace qmdns
