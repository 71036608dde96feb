// SPDX-License-Identifier: MIT
// quenlith: publish, browse and resolve Multicast DNS services from the command line.
// Every failure of the library is printed with the library's own message
// and ends with status 1; a wrong command line ends with status 2.
#include <cstdio>
#include <exception>

#include "cli.h"
#include "support.h"

int main(int argc, char** argv) {
  quenlith::command_line line;
  const quenlith::parse_result parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), &line);
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.run) return parsed.code;
  using command = quenlith::command_line::command;
  try {
    switch (line.which) {
      case command::publish:
        return quenlith::run_publish(line.publish);
      case command::browse:
        return quenlith::run_browse(line.browse);
      case command::resolve:
        return quenlith::run_resolve(line.resolve);
      case command::interfaces:
        return quenlith::run_interfaces(line.interfaces);
      case command::none:
        break;
    }
  } catch (const std::exception& e) {
    // Nothing the tool expects throws; should something, it still ends as a
    // failure with a message rather than an abort.
    quenlith::complain(std::string("unexpected failure: ") + e.what());
    return quenlith::kExitLibrary;
  }
  return quenlith::kExitUsage;
}
