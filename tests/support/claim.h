// SPDX-License-Identifier: MIT
// Waiting for the responder to hold its names: after a start, a rename or a
// new service, names are probed for about a second before they are answered
// and announced.
#pragma once

#include <chrono>

namespace qtest {

// Waits until no name is being probed any more and the announcement that
// follows is out; false when the timeout passed first.
bool wait_claimed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace qtest
