// SPDX-License-Identifier: MIT
// Drives the shared library for the interop tests: reads one command per line
// on stdin (words separated by tabs), calls the library, prints the outcome
// and then a line "END". Runs in the library's network namespace.
//
//   hostname L | addr A | addr6 A | iface A      ("-" passes NULL, "" an empty text)
//   service TYPE NAME PORT [JSON]                 mdns_add_service
//   remove TYPE NAME                              mdns_remove_service
//   query NAME RRTYPE                             mdns_query
//   start [PORT] | stop | clear                   responder and goodbyes
//   browse_start | browse_stop | browse_clear
//   results | stats | interfaces | status | error | resolved | events
//   quit
// Calls that return a code print "rc=N" followed by the last-error text.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "mdns.h"

namespace {

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    std::size_t tab = line.find('\t', at);
    words.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return words;
    at = tab + 1;
  }
}

const char* arg_or_null(const std::vector<std::string>& w, std::size_t i) {
  if (i >= w.size() || w[i] == "-") return nullptr;
  return w[i].c_str();
}

void print_rc(int rc) { std::cout << "rc=" << rc << " " << mdns_last_error() << "\n"; }

// Returns false on "quit".
bool run(const std::vector<std::string>& w) {
  const std::string& c = w[0];
  auto num = [&](std::size_t i, int dflt) { return i < w.size() && !w[i].empty() ? std::atoi(w[i].c_str()) : dflt; };
  if (c == "hostname") print_rc(mdns_set_hostname(arg_or_null(w, 1)));
  else if (c == "addr") print_rc(mdns_set_addr(arg_or_null(w, 1)));
  else if (c == "addr6") print_rc(mdns_set_addr6(arg_or_null(w, 1)));
  else if (c == "iface") print_rc(mdns_set_interface(arg_or_null(w, 1)));
  else if (c == "service") print_rc(mdns_add_service(arg_or_null(w, 1), arg_or_null(w, 2), num(3, 0), arg_or_null(w, 4)));
  else if (c == "remove") print_rc(mdns_remove_service(arg_or_null(w, 1), arg_or_null(w, 2)));
  else if (c == "query") print_rc(mdns_query(arg_or_null(w, 1), num(2, 0)));
  else if (c == "start") print_rc(mdns_start(num(1, 0)));
  else if (c == "stop") print_rc(mdns_stop());
  else if (c == "clear") print_rc(mdns_clear_services());
  else if (c == "browse_start") print_rc(mdns_browse_start());
  else if (c == "browse_stop") print_rc(mdns_browse_stop());
  else if (c == "browse_clear") print_rc(mdns_browse_clear());
  else if (c == "results") std::cout << mdns_browse_results() << "\n";
  else if (c == "resolved") std::cout << mdns_resolved_services() << "\n";
  else if (c == "events") std::cout << mdns_events() << "\n";
  else if (c == "stats") std::cout << mdns_stats() << "\n";
  else if (c == "interfaces") std::cout << mdns_interfaces() << "\n";
  else if (c == "status") std::cout << mdns_status() << "\n";
  else if (c == "error") std::cout << mdns_last_error() << "\n";
  else if (c == "quit") return false;
  else std::cout << "unknown command " << c << "\n";
  return true;
}

}  // namespace

int main() {
  std::string line;
  bool go_on = true;
  while (go_on && std::getline(std::cin, line)) {
    if (line.empty()) continue;
    go_on = run(split_tabs(line));
    std::cout << "END" << std::endl;
  }
  mdns_browse_stop();
  if (mdns_status() == 1) mdns_stop();
  return 0;
}
