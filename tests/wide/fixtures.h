// Hosts and services for the wide-area tests.
#pragma once

#include <vector>

#include "update.h"

namespace qtest {

// label.DOMAIN at 10.77.0.1 (when v4) and fd00:77::1 .. fd00:77::v6.
qmdns::wide_host wide_host_of(const char* label, bool v4 = true, int v6 = 1);
// A service with TXT strings such as "key=value".
qmdns::wide_service wide_service_of(const char* type, const char* instance, std::uint16_t port,
                                    std::vector<const char*> txt = {});

}  // namespace qtest
