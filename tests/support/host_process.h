// SPDX-License-Identifier: MIT
// The start of a process that the many-host tests run on a host of the
// bridge: it dies with the test, and SIGTERM or SIGINT, blocked in every
// thread, is waited for with wait_for_stop.
#pragma once

#include <signal.h>
#include <sys/prctl.h>

namespace qtest {

inline sigset_t host_process_start() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the library's threads inherit the mask
  return stop;
}

inline void wait_for_stop(const sigset_t& stop) {
  int sig = 0;
  sigwait(&stop, &sig);
}

}  // namespace qtest
