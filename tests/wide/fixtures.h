// SPDX-License-Identifier: MIT
// Hosts and services for the wide-area tests.
#pragma once

#include <cstdint>
#include <vector>

#include "wide/update.h"
#include "wide/wide_area.h"

namespace qtest {

// label.DOMAIN at 10.77.0.1 (when v4) and fd00:77::1 .. fd00:77::v6.
qmdns::wide_host wide_host_of(const char* label, bool v4 = true, int v6 = 1);
// A service with TXT strings such as "key=value", and subtypes ("_printer").
qmdns::wide_service wide_service_of(const char* type, const char* instance, std::uint16_t port,
                                    std::vector<const char*> txt = {}, std::vector<const char*> subtypes = {});

// Shifts the TSIG clock for a scope, restored when the test ends, failed or not.
struct clock_skew {
  explicit clock_skew(std::int64_t s) { qmdns::g_wide_clock_skew_s = s; }
  ~clock_skew() { qmdns::g_wide_clock_skew_s = 0; }
};

}  // namespace qtest
