// SPDX-License-Identifier: MIT
// What the loop of a context reads, as its sockets open and close.
#pragma once

#include "api/context.h"
#include "loop/loop.h"

namespace qmdns {

// With the lifecycle lock held and the loop halted (loop_halt): the loop
// watches the sockets that are open now and, while any is, the kernel's
// link watch, and runs when something needs it. False when its thread was
// needed and could not be started.
bool context_resume_loop(context& c) RELEASE(g_loop_role);
// Whether some socket needs the loop: the responder's IPv4 socket or the
// browser's own is open.
bool context_loop_needed(const context& c);

}  // namespace qmdns
