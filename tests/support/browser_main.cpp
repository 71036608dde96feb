// One browser host for the chatter benchmark: browses with the library on
// the link of ADDR until SIGTERM, as an application left running does.
//   test_browser ADDR
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

#include "mdns.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDR\n", argv[0]);
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the library's threads inherit the mask
  if (mdns_set_interface(argv[1]) != 0 || mdns_browse_start() != 0) {
    std::fprintf(stderr, "test_browser: %s\n", mdns_last_error());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  mdns_browse_stop();
  return 0;
}
