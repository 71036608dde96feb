// SPDX-License-Identifier: MIT
// One publisher host for the many-host tests: publishes one service with the
// library's responder until SIGTERM, then says goodbye and ends.
//   test_publisher ADDR HOSTNAME TYPE INSTANCE PORT [TXT-JSON [COUNT]]
// With COUNT, it publishes COUNT services: "INSTANCE-k" on PORT + 1000 k,
// k from 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_process.h"
#include "mdns.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s ADDR HOSTNAME TYPE INSTANCE PORT [TXT-JSON [COUNT]]\n", argv[0]);
    return 2;
  }
  const sigset_t stop = qtest::host_process_start();
  const bool set = mdns_set_interface(argv[1]) == 0 && mdns_set_addr(argv[1]) == 0 && mdns_set_hostname(argv[2]) == 0;
  const int count = argc > 7 ? std::atoi(argv[7]) : 0;
  bool added = set;
  if (count == 0 && added) added = mdns_add_service(argv[3], argv[4], std::atoi(argv[5]), argc > 6 ? argv[6] : nullptr) >= 0;
  for (int k = 0; k < count && added; ++k) {
    const std::string instance = std::string(argv[4]) + "-" + std::to_string(k);
    added = mdns_add_service(argv[3], instance.c_str(), std::atoi(argv[5]) + 1000 * k, argv[6]) >= 0;
  }
  if (!added || mdns_start(0) != 0) {
    std::fprintf(stderr, "test_publisher: %s\n", mdns_last_error());
    return 1;
  }
  qtest::wait_for_stop(stop);
  mdns_stop();
  return 0;
}
