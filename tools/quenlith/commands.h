// SPDX-License-Identifier: MIT
// The four subcommands. cli.cpp fills and checks the options from the
// command line; each run_ function returns the process exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service_file.h"

namespace quenlith {

struct publish_options {
  std::optional<std::string> hostname;
  std::string addr = "auto";
  std::optional<std::string> addr6;
  std::optional<std::string> interface;
  int port = 5353;
  // Those of --service, each checked.
  std::vector<service_entry> services;
  // A JSON file of more services (see service_file.h), read again on SIGHUP.
  std::optional<std::string> file;
  std::optional<double> duration;
  bool stats = false;
  double stats_interval = 5;
  // Also publish in a unicast DNS zone through its server, by signed updates.
  std::optional<std::string> domain, server, key_file;
  bool browse_domain = false;
};

struct browse_options {
  // Service types to show as given, e.g. "_http._tcp"; empty shows every type.
  std::vector<std::string> types;
  // The same as keys (see service_type_key): "_http._tcp", "_printer._sub._http._tcp".
  std::vector<std::string> type_keys;
  std::optional<double> duration;
  bool json = false;
  bool services = false;
  bool text = false;
  bool parsable = false;
  bool terminate = false;
  // Only these interfaces (names), or the adapter of this IPv4 address.
  std::optional<std::string> interface;
  // Also browse a unicast DNS zone through its server.
  std::optional<std::string> domain, server;
  // Records the browse cache holds (0: the library's default).
  std::int32_t cache = 0;
};

struct resolve_options {
  // Host names ("printer.local"), service instances ("Office Printer._ipp._tcp")
  // and addresses ("192.168.1.30", "fe80::1").
  std::vector<std::string> names;
  // Every name is an address (-a), as a host name is asked for from it.
  bool addresses = false;
  bool ipv4 = false;
  bool ipv6 = false;
  double timeout = 3;
};

struct interfaces_options {
  bool json = false;
};

int run_publish(const publish_options& options);
int run_browse(const browse_options& options);
int run_resolve(const resolve_options& options);
int run_interfaces(const interfaces_options& options);

// What is wrong with a name to resolve, "" when nothing is: with
// address_only, one that is not an IPv4 or IPv6 address.
std::string resolve_name_problem(const std::string& name, bool address_only);

}  // namespace quenlith
