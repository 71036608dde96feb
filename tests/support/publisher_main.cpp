// One publisher host for the many-host tests: publishes one service with the
// library's responder until SIGTERM, then says goodbye and ends.
//   test_publisher ADDR HOSTNAME TYPE INSTANCE PORT [TXT-JSON]
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

#include "mdns.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s ADDR HOSTNAME TYPE INSTANCE PORT [TXT-JSON]\n", argv[0]);
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the library's threads inherit the mask
  if (mdns_set_interface(argv[1]) != 0 || mdns_set_addr(argv[1]) != 0 || mdns_set_hostname(argv[2]) != 0 ||
      mdns_add_service(argv[3], argv[4], std::atoi(argv[5]), argc > 6 ? argv[6] : nullptr) != 0 ||
      mdns_start(0) != 0) {
    std::fprintf(stderr, "test_publisher: %s\n", mdns_last_error());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  mdns_stop();
  return 0;
}
