// SPDX-License-Identifier: MIT
// Runs tests/wide/oracle.py (dnspython) on messages the library built, and
// turns bytes to hex and back for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qtest {

std::string to_hex(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> from_hex(const std::string& hex);

struct oracle_result {
  int rc = -1;
  std::string out;  // stdout and stderr
};
// oracle.py with the arguments (each one shell-quoted here).
oracle_result oracle(const std::vector<std::string>& args);
// The lines of a text that start with prefix, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix);

}  // namespace qtest
