// SPDX-License-Identifier: MIT
// One browser host for the chatter benchmark: browses with the library on
// the link of ADDR until SIGTERM, as an application left running does.
//   test_browser ADDR
#include <cstdio>

#include "host_process.h"
#include "mdns.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDR\n", argv[0]);
    return 2;
  }
  const sigset_t stop = qtest::host_process_start();
  if (mdns_set_interface(argv[1]) != 0 || mdns_browse_start() != 0) {
    std::fprintf(stderr, "test_browser: %s\n", mdns_last_error());
    return 1;
  }
  qtest::wait_for_stop(stop);
  mdns_browse_stop();
  return 0;
}
