// SPDX-License-Identifier: MIT
// The library's change events and its resolved-services report, read into
// plain structures for the commands that wait for the link.
#pragma once

#include <string>
#include <vector>

#include "services_view.h"

namespace quenlith {

struct library_event {
  // "browse_added", "browse_changed", "browse_removed", "host_renamed",
  // "address_changed", "service_renamed" or "overflow" (events were lost:
  // read everything again).
  std::string kind;
  cache_row row;       // the browse kinds
  std::string value;   // host_renamed, address_changed
  std::string before;  // address_changed
  int family = 0;      // address_changed: 4 or 6
  // service_renamed: the type, the name the service was registered with and
  // the name it is published under now.
  std::string type, name, published;
};

// Takes every pending event from the library, oldest first.
std::vector<library_event> take_events();

// One instance of the resolved-services report, as heard on one link.
struct resolved_service {
  std::string instance, type, domain, name, host;
  int port = 0;  // 0 until the SRV record is heard
  std::vector<std::string> txt;  // the TXT strings as sent: "key=value", or "key" alone, of any bytes
  std::vector<std::string> addresses;
  std::string interface;  // "" for a zone's
  int family = 0;
};

std::vector<resolved_service> resolved_services();
// The instance of that full name (compared as DNS names, label by label)
// heard on that interface, or nullptr.
const resolved_service* find_instance(const std::vector<resolved_service>& all, const std::string& name,
                                      const std::string& interface);
// The same on any interface, the first listed.
const resolved_service* find_instance(const std::vector<resolved_service>& all, const std::string& name);

}  // namespace quenlith
