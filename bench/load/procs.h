// SPDX-License-Identifier: MIT
// Child processes of the load benchmark, ended by PID, and what /proc tells
// about them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qload {

struct child {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end of the child's stdin, or -1
  int stdout_fd = -1;  // read end of the child's stdout, or -1
};

// Starts argv with stdin and stdout as pipes (or stdout/stderr into log_path
// when it is not empty); the child gets SIGKILL if this process dies.
child spawn(const std::vector<std::string>& argv, const std::string& log_path = "");
// Reads stdout lines until one equals line or timeout_ms passes.
bool wait_line(const child& c, const std::string& line, int timeout_ms);
// Closes stdin, waits up to grace_ms, then SIGTERM, then SIGKILL; reaps.
void end(child& c, int grace_ms);
// Sends SIGTERM (then SIGKILL after grace_ms) and reaps.
void kill_and_reap(pid_t pid, int grace_ms);

// User + system CPU time of the whole process, in milliseconds.
double cpu_ms(pid_t pid);
// Resident set size in KiB (VmRSS), or 0.
long rss_kib(pid_t pid);

}  // namespace qload
