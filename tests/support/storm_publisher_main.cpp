// SPDX-License-Identifier: MIT
// One host of a many-host test: publishes a host label (and optionally one
// service) from a given moment on, and reports on stdout every change of the
// names it publishes, in milliseconds from that moment:
//   rename MS host LABEL | rename MS service NAME | final STATS-JSON
//
//   storm_publisher ADDR LABEL START_EPOCH_MS RUN_MS [TYPE NAME PORT]
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mdns.h"

namespace {

using clock_type = std::chrono::system_clock;

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch()).count();
}

struct names {
  std::string host, service;
};

names published() {
  const nlohmann::json s = nlohmann::json::parse(mdns_stats(), nullptr, false);
  names n;
  if (s.is_discarded()) return n;
  n.host = s.value("hostname", "");
  if (s.contains("services") && s["services"].is_array() && !s["services"].empty())
    n.service = s["services"][0].value("published", "");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 8) {
    std::fprintf(stderr, "usage: %s ADDR LABEL START_EPOCH_MS RUN_MS [TYPE NAME PORT]\n", argv[0]);
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
  const long long start = std::atoll(argv[3]);
  const long long run_ms = std::atoll(argv[4]);
  if (mdns_set_interface(argv[1]) != 0 || mdns_set_addr(argv[1]) != 0 || mdns_set_hostname(argv[2]) != 0) return 1;
  if (argc == 8 && mdns_add_service(argv[5], argv[6], std::atoi(argv[7]), nullptr) < 0) return 1;
  // Every host starts at the same moment, as hosts powered on together do.
  while (epoch_ms() < start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (mdns_start(0) != 0) {
    std::fprintf(stderr, "start: %s\n", mdns_last_error());
    return 1;
  }
  names last = published();
  // The names are polled, as an application would watch its report.
  while (epoch_ms() - start < run_ms) {
    poll(nullptr, 0, 10);
    const names now = published();
    const long long at = epoch_ms() - start;
    if (now.host != last.host) std::printf("rename %lld host %s\n", at, now.host.c_str());
    if (now.service != last.service) std::printf("rename %lld service %s\n", at, now.service.c_str());
    std::fflush(stdout);
    last = now;
  }
  std::printf("final %s\n", mdns_stats());
  std::fflush(stdout);
  mdns_stop();
  return 0;
}
