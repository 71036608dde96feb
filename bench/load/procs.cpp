// SPDX-License-Identifier: MIT
#include "procs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qload {

namespace {

// Starts child processes with piped stdin and stdout, waits for a line of their output, stops them
// in stages and reads their usage from /proc. Waits are measured on the monotonic clock, so
// setting the system time cannot stretch or cut them. A child from spawn() goes to wait_line() and
// finally to end(), which owns closing both descriptors.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Polls every 10 ms and checks at least once, even when ms is 0.
bool reap_within(pid_t pid, int ms) {
  const long long end = now_ms() + ms;
  do {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    usleep(10000);
  } while (now_ms() < end);
  return false;
}

}  // namespace

child spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  child c;
  int in[2], out[2];
  // Close-on-exec keeps later children from inheriting these ends; a stray copy of the write end
  // would stop this child from seeing end of file on stdin. The dup2 copies lose the flag and
  // survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return c;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, its death signal would never arrive, so the child
    // leaves here.
    if (getppid() != parent) _exit(1);
    dup2(in[0], 0);
    if (!log_path.empty()) {
      const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 1);
      dup2(log, 2);
    } else {
      dup2(out[1], 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  c.pid = pid;
  c.stdin_fd = in[1];
  c.stdout_fd = out[0];
  return c;
}

bool wait_line(const child& c, const std::string& line, int timeout_ms) {
  std::string got;
  const long long end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    pollfd p{c.stdout_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char ch;
    // One byte at a time, so output after the matching line stays in the pipe. End of file returns
    // false.
    if (read(c.stdout_fd, &ch, 1) != 1) return false;
    if (ch != '\n') {
      got += ch;
      continue;
    }
    if (got == line) return true;
    got.clear();
  }
  return false;
}

void kill_and_reap(pid_t pid, int grace_ms) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (reap_within(pid, grace_ms)) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void end(child& c, int grace_ms) {
  if (c.stdin_fd >= 0) close(c.stdin_fd);
  c.stdin_fd = -1;
  if (c.pid > 0 && !reap_within(c.pid, grace_ms)) kill_and_reap(c.pid, 1000);
  if (c.stdout_fd >= 0) close(c.stdout_fd);
  c.stdout_fd = -1;
  c.pid = -1;
}

double cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces or parentheses, so the last one marks its end.
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Clock ticks to milliseconds: 150 + 50 ticks at 100 per second give 2000.
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace qload
