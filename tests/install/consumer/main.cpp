// SPDX-License-Identifier: MIT
// Built against the installed library with find_package; opens no socket.
#include <mdns.h>

#include <cstdio>
#include <string_view>

// Checks the version, the refusal of an empty instance name and the start of the status report,
// leaving with 1 at the first mismatch.
int main() {
  if (std::string_view(mdns_version()) != "1.5.0") return 1;
  if (mdns_add_service("_http._tcp", "", 80, nullptr) != -1 ||
      std::string_view(mdns_last_error()) != "Service instance name cannot be empty") {
    std::fprintf(stderr, "c++ consumer: an empty instance name was accepted\n");
    return 1;
  }
  // The expected opening, with brace, quotes and colon, is 11 characters.
  if (std::string_view(mdns_stats()).substr(0, 11) != "{\"running\":") return 1;
  std::puts("c++ consumer: ok");
  return 0;
}
