// Which senders the receive loops listen to (RFC 6762, section 11). The
// sockets are bound to the any-address and every reply has a unicast copy, so
// a datagram from off the local link could aim the responder at a third
// party; only the local link is heard.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "core.h"

namespace qmdns {

// Addresses per family that the table keeps; a host with more leaves the rest
// out, and senders only in those prefixes are not heard.
inline constexpr int kMaxLinkPrefixes = 256;

// One prefix of an interface address: the address with the host bits cleared.
struct link_prefix {
  std::uint8_t net[16];  // IPv4 in the first 4 bytes
  std::uint8_t bits;
};

// The host's interface prefixes, as one RTM_GETADDR dump gave them.
struct link_table {
  link_prefix v4[kMaxLinkPrefixes];
  link_prefix v6[kMaxLinkPrefixes];
  int count4;
  int count6;
};

void link_table_clear(link_table* table);
// Adds the addresses of one datagram of an RTM_GETADDR dump. Returns false
// when the kernel reported an error or the bytes are not a dump; *done is set
// once the dump's end is reached.
bool link_table_add_dump(link_table* table, const void* bytes, std::size_t n, bool* done);
// Whether a sender of this family and socket address is on the local link by
// the table: an IPv4 source in an interface's subnet or a loopback address;
// an IPv6 source that is link-local, loopback or in an interface's prefix.
bool link_table_accepts(const link_table& table, int family, const sockaddr_storage& address);

// The check of the receive loops: true when the datagram's sender is on the
// local link. The table is read from the kernel at most once a second, into
// fixed storage. Takes no lock of the context.
bool source_on_link(const sender_info* from);
// Test hook: the next check reads the table afresh.
void source_check_forget();

// Whether a received datagram is heard. One sent to the group comes from the
// link by definition: 224.0.0.251 and ff02::fb are link-local scope and never
// forwarded, and a peer on the link may well hold an address outside our
// prefixes (a 169.254 fallback, another subnet). One sent to our own unicast
// address is heard only from an on-link sender (RFC 6762, section 11).
inline bool datagram_heard(const sender_info* from, bool to_group) { return to_group || source_on_link(from); }

}  // namespace qmdns
