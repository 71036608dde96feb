// SPDX-License-Identifier: MIT
// quenlith interfaces: the adapters the library would use, as a table or as
// the interfaces report.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "json_fields.h"
#include "mdns.h"
#include "support.h"

namespace quenlith {

int run_interfaces(const interfaces_options& options) {
  const char* report = mdns_interfaces();
  if (options.json) {
    std::printf("%s\n", report);
    return 0;
  }
  auto doc = nlohmann::json::parse(report, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    complain("the interfaces report is not a JSON array: " + std::string(report));
    return kExitLibrary;
  }
  if (doc.empty()) {
    std::printf("no active non-loopback IPv4 adapter\n");
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& a : doc) {
    if (!a.is_object()) continue;
    std::string ip6 = text_of(a, "ip6");
    rows.push_back({text_of(a, "name"), text_of(a, "ip"), ip6.empty() ? "-" : ip6});
  }
  std::fputs(render_table({"NAME", "IPV4", "IPV6"}, rows).c_str(), stdout);
  return 0;
}

}  // namespace quenlith
