// SPDX-License-Identifier: MIT
// The library's responder as an application runs it, for the load benchmark:
// the host name and addresses, 64 services of 64 distinct types, started on
// the given port. Prints "ready" once it runs and stops when stdin closes.
// With "browse" for the port it only browses, on its own socket.
//   qmdns_load_responder PORT|browse HOSTNAME ADDR ADDR6 SERVICES
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mdns.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT HOSTNAME ADDR ADDR6 SERVICES\n", argv[0]);
    return 2;
  }
  const bool browse_only = std::strcmp(argv[1], "browse") == 0;
  const int port = browse_only ? 0 : std::atoi(argv[1]);
  const int services = std::atoi(argv[5]);
  if (mdns_set_hostname(argv[2]) != 0 || mdns_set_addr(argv[3]) != 0 || mdns_set_addr6(argv[4]) != 0) {
    std::fprintf(stderr, "settings refused: %s\n", mdns_last_error());
    return 1;
  }
  for (int i = 0; i < services; ++i) {
    char type[32], name[32], txt[64];
    std::snprintf(type, sizeof type, "_qload%02d._tcp", i);
    std::snprintf(name, sizeof name, "Bench Service %02d", i);
    std::snprintf(txt, sizeof txt, "{\"path\":\"/\",\"n\":\"%d\"}", i);
    if (mdns_add_service(type, name, 8000 + i, txt) < 0) {
      std::fprintf(stderr, "service refused: %s\n", mdns_last_error());
      return 1;
    }
  }
  if (browse_only ? mdns_browse_start() != 0 : mdns_start(port) != 0) {
    std::fprintf(stderr, "start failed: %s\n", mdns_last_error());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  mdns_browse_stop();
  mdns_stop();
  return 0;
}
