// SPDX-License-Identifier: MIT
// The command line: which command to run and its options, every value
// checked before anything starts, so that each mistake ends the same way
// (status 2 and a "quenlith: " message) whichever check finds it.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace quenlith {

struct command_line {
  enum class command { none, publish, browse, resolve, interfaces };
  command which = command::none;
  publish_options publish;
  browse_options browse;
  resolve_options resolve;
  interfaces_options interfaces;
};

// What the parse asks of the caller: to run *line's command, or to print
// `out` and `err` and exit with `code` (help, the version, or a mistake).
struct parse_result {
  bool run = false;
  int code = 0;
  std::string out, err;
};

// args are the words after the program's name. Never throws.
parse_result parse_command_line(const std::vector<std::string>& args, command_line* line);

}  // namespace quenlith
