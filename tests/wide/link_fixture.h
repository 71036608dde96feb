// SPDX-License-Identifier: MIT
// The base of the tests that drive the library through its public functions
// against a real server: the host wa-host at 10.77.0.1 and fd00:77::1, and
// everything the library was given undone at the end, a failed test included.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "mdns.h"
#include "netns.h"
#include "server_fixture.h"

namespace qtest {

class wide_link_test : public server_test {
 protected:
  void SetUp() override {
    server_test::SetUp();
    if (!ready()) return;
    ASSERT_EQ(mdns_set_hostname("wa-host"), 0);
    ASSERT_EQ(mdns_set_addr(kAddr4), 0);
    ASSERT_EQ(mdns_set_addr6("fd00:77::1"), 0);
  }
  void TearDown() override {
    mdns_browse_stop();
    mdns_browse_clear();
    mdns_stop();
    mdns_set_wide_area(nullptr, nullptr, nullptr);
    mdns_set_wide_area_browse_domain(0);
    mdns_clear_services();
    server_test::TearDown();
  }

  // The server's answer (kdig) for the name and type becomes want within the time.
  bool zone_has(const std::string& name, const char* type, const std::vector<std::string>& want,
                std::chrono::milliseconds within) {
    return eventually([&] { return server_->dig(name, type) == want; }, within);
  }
};

}  // namespace qtest
