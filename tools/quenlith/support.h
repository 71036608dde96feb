// SPDX-License-Identifier: MIT
// What the subcommands share: exit codes, error reporting, stop signals,
// strict checks of the arguments that the library itself takes loosely, and
// a plain text table.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quenlith {

// 0: done; 1: a library call failed; 2: the command line was wrong.
inline constexpr int kExitLibrary = 1;
inline constexpr int kExitUsage = 2;

// Prints "quenlith: <text>" on stderr.
void complain(const std::string& text);
// Prints the library's own message for the call that just failed, explained
// where it is terse (see failures.h); returns kExitLibrary.
int library_failure();

// Some library calls succeed and leave a warning in mdns_last_error(); the
// text is never cleared, so a warning shows as a change of it across the call.
class warning_watch {
 public:
  warning_watch();
  // Prints "quenlith: warning: ..." when the call left a new message.
  void report() const;

 private:
  std::string before_;
};

// Prints a wide-area message of the library (a refused update, an
// unreachable server) once, when it is new since the last call.
void report_wide_area(std::string* shown);

// Blocks SIGINT, SIGTERM, SIGHUP and SIGPIPE (those not ignored at start) in
// the calling thread. Call it before the library starts a thread: its threads
// inherit the mask, so these signals are only ever taken by wait_for_stop and
// never cut a burst short.
void hold_stop_signals();
// Waits up to `timeout` for one of those signals; true when one came.
bool wait_for_stop(std::chrono::milliseconds timeout);

// What ended a wait_for_signal_or: a signal (its number), the descriptor
// turning readable, or neither when the time ran out.
struct wake {
  int signal = 0;
  bool readable = false;
};
// Waits up to `timeout` for one of the held signals or for `fd` (when >= 0)
// to turn readable.
wake wait_for_signal_or(int fd, std::chrono::milliseconds timeout);

// How long a command still runs: until a deadline, or (no duration) forever.
class run_clock {
 public:
  explicit run_clock(std::optional<double> seconds);
  bool over() const;
  // The time to the next tick or to the end, whichever comes first.
  std::chrono::milliseconds next_wait(std::chrono::milliseconds tick) const;

 private:
  std::optional<std::chrono::steady_clock::time_point> end_;
};

// A port number 1..65535 written in decimal, nothing else.
std::optional<int> parse_port(const std::string& text);
// Whether text is a comma-separated list of interface names as Linux takes
// them: each 1 to 15 bytes, none of them '/', ':' or white space.
bool interface_names_ok(const std::string& text);
// Tells the library which interfaces to run on: an IPv4 address picks the
// one adapter that holds it, anything else is a list of names. False with
// the library's message left for the caller.
bool choose_interfaces(const std::string& text);

// Each control character, and each byte of `also`, written \DDD (the byte
// in decimal, as DNS master files write them).
std::string escape_decimal(const std::string& text, const char* also);
// Text from the network made safe to show on a terminal: its control
// characters escaped, so that a name cannot move the cursor or change the
// terminal's settings.
inline std::string printable(const std::string& text) { return escape_decimal(text, ""); }

// A label with its dots and backslashes escaped (RFC 6763 section 4.3), so
// that a full name made of it splits into the right labels; the labels of
// such a name again, unescaped ("\." a dot, "\\" a backslash, "\DDD" the
// byte of that decimal value, a backslash before any other character that
// character); and the name written with each label escaped so, as the
// library writes names.
std::string escape_label(const std::string& label);
std::vector<std::string> split_labels(const std::string& name);
std::string canonical_name(const std::string& name);
// The name with its escapes undone, its labels joined with "." again: the
// text of an instance label, which is one label.
std::string unescape_name(const std::string& name);

// The bytes of base64 text (RFC 4648 section 4); what is not base64 ends it.
std::string from_base64(const std::string& text);

// Columns of text (UTF-8 characters, not bytes), and the text cut to a
// number of them, its end marked with "…".
std::size_t display_width(const std::string& text);
std::string fit_width(const std::string& text, std::size_t columns);

// Left-aligned columns separated by two spaces; widths in characters (UTF-8).
std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

}  // namespace quenlith
