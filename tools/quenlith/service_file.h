// SPDX-License-Identifier: MIT
// The services that publish takes, from --service arguments and from a
// small JSON file:
//   {"services": [
//     {"type": "_ipp._tcp", "name": "Office Printer", "port": 631, "txt": {"rp": "ipp/print"}},
//     {"type": "_http._tcp", "name": "Office Web", "port": 80}
//   ]}
// (a bare array of services is taken too). Every fault is reported with the
// file and the line it is on; a file larger than 1 MiB is not read beyond that.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "names.h"

namespace quenlith {

struct service_entry {
  std::string type, name;
  int port = 0;
  std::optional<std::string> txt;  // compact JSON, checked
  std::string origin;              // "--service" or "services.json:4", for messages
};

// What is wrong with a service type or instance name as the library would
// take it, or "" when nothing is.
std::string service_problem(const std::string& type, const std::string& name);

// Reads a services file. On a fault returns nullopt with *why set to
// "PATH:LINE: what is wrong".
std::optional<std::vector<service_entry>> read_service_file(const std::string& path, std::string* why);

// What tells one service from another in a list: the base type and the
// name, both without regard to case.
std::string service_key(const service_entry& s);

// Checks a whole list: the same type and name given twice (the library would
// quietly keep the last), or more services than the library holds. Returns
// "" or the reason, naming where the service came from.
std::string service_list_problem(const std::vector<service_entry>& services);

}  // namespace quenlith
