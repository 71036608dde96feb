// SPDX-License-Identifier: MIT
#include "oracle.h"

#include <sstream>

#include "netns.h"

namespace qtest {

namespace {

// Runs the Python script through the shell and recovers both its output and its exit status from
// one captured text, with hex helpers for passing bytes as arguments.
std::string quote(const std::string& s) {
  std::string q = "'";
  // A single quote closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) (s += digits[b >> 4]) += digits[b & 15];
  return s;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Digits are taken in pairs up to a newline, so "0aff\n" gives 0x0a and 0xff; an odd last digit
  // is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == '\n') break;
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

oracle_result oracle(const std::vector<std::string>& args) {
  std::string cmd = std::string(QMDNS_PYTHON) + " -B " + quote(QMDNS_ORACLE);
  for (const auto& a : args) cmd += " " + quote(a);
  std::string out = sh_out(cmd + " 2>&1; echo \"rc=$?\"");
  oracle_result r;
  // The last match is the one echo appended, even if the script printed "rc=" itself. With no
  // match, rc stays -1.
  const std::size_t at = out.rfind("rc=");
  if (at == std::string::npos) return r;
  r.rc = std::stoi(out.substr(at + 3));
  r.out = out.substr(0, at);
  return r;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

}  // namespace qtest
