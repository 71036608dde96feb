// The kernel's address table over rtnetlink, read into a fixed buffer on the
// stack: getifaddrs lists every link and family and allocates on each call,
// which the datagram path must not.
#pragma once

#include <cstddef>

namespace qmdns {

// Gets one datagram of an RTM_GETADDR dump; returns false to stop reading,
// and sets *done once the dump's end is reached.
using address_dump_chunk = bool (*)(const void* bytes, std::size_t n, void* context, bool* done);

// Dumps the addresses of one family (AF_UNSPEC for all), handing each
// datagram to on_chunk. True when the whole dump was read and every chunk
// was taken.
bool netlink_address_dump(int family, address_dump_chunk on_chunk, void* context);

}  // namespace qmdns
