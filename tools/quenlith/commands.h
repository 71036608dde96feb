// The four subcommands. main.cpp fills the options from the command line;
// each run_ function returns the process exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenlith {

struct publish_options {
  std::optional<std::string> hostname;
  std::string addr = "auto";
  std::optional<std::string> addr6;
  std::optional<std::string> interface;
  int port = 5353;
  // Each: TYPE NAME PORT [TXT-JSON], already counted by the parser.
  std::vector<std::vector<std::string>> services;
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
  // Service types to show, e.g. "_http._tcp"; empty shows every type.
  std::vector<std::string> types;
  std::optional<double> duration;
  bool json = false;
  bool text = false;
  bool parsable = false;
  bool terminate = false;
  // Also browse a unicast DNS zone through its server.
  std::optional<std::string> domain, server;
};

struct resolve_options {
  // Host names ("printer.local") and service instances ("Office Printer._ipp._tcp").
  std::vector<std::string> names;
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

}  // namespace quenlith
