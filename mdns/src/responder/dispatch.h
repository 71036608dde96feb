// Where every received datagram enters: one parse, then the query half or
// the response half.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/core.h"

namespace qmdns {

// Takes g_lock itself; sends the reply or the announcement it leads to.
void process_incoming(const std::uint8_t* msg, std::size_t len, const sender_info* from);

}  // namespace qmdns
