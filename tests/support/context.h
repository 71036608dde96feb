// The library's context set back to what the socket tests start from.
#pragma once

namespace qtest {

// Host label "quenlith", address 10.77.0.1 (q0), the given IPv6 address ("" for
// none), no adapter chosen and no services.
void reset_context(const char* addr6);

}  // namespace qtest
