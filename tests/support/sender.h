// SPDX-License-Identifier: MIT
// The sender record of a crafted datagram, for tests that call the message
// handler directly.
#pragma once

#include <cstdint>

#include "net/socket.h"

namespace qtest {

// A sender at addr (IPv4 or IPv6 text, chosen by the colon) and port; for
// IPv6 with the given scope id.
qmdns::sender_info sender(const char* addr, int port = 5353, unsigned scope = 0);

}  // namespace qtest
