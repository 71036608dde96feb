// SPDX-License-Identifier: MIT
#include "support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "failures.h"
#include "mdns.h"

namespace quenlith {

namespace {

// The stop signals that this process may take. One that was ignored when the
// tool started (nohup, a shell's background job) stays ignored: blocking it
// would queue it instead, since the kernel never drops a blocked signal.
sigset_t g_stop_signals;

// True for ASCII as well: only continuation bytes (10xxxxxx) are excluded.
bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

void complain(const std::string& text) { std::fprintf(stderr, "quenlith: %s\n", text.c_str()); }

int library_failure() {
  complain(explain_library_message(mdns_last_error()));
  return kExitLibrary;
}

// Takes its copy now, so construct the watch before the library call it is to judge.
warning_watch::warning_watch() : before_(mdns_last_error()) {}

void warning_watch::report() const {
  std::string now = mdns_last_error();
  // A call that leaves the same text as before shows no change and prints nothing.
  if (!now.empty() && now != before_) complain("warning: " + now);
}

void report_wide_area(std::string* shown) {
  const std::string now = mdns_last_error();
  // Tests for the prefix. Other messages leave *shown alone, so a wide-area message that returns
  // after one of them is not printed again.
  if (now.rfind("wide-area", 0) != 0 || now == *shown) return;
  *shown = now;
  complain(now);
}

void hold_stop_signals() {
  sigemptyset(&g_stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction current {};
    // With no new action given, sigaction only reads the current one.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&g_stop_signals, sig);
  }
  pthread_sigmask(SIG_BLOCK, &g_stop_signals, nullptr);
}

// poll() skips a negative descriptor, so -1 leaves just the signals to wait for.
bool wait_for_stop(std::chrono::milliseconds timeout) { return wait_for_signal_or(-1, timeout).signal != 0; }

// The signal descriptor is made once, on the first call, from the set as it then stands, so
// hold_stop_signals must have run before.
wake wait_for_signal_or(int fd, std::chrono::milliseconds timeout) {
  // The held signals stay pending until taken, so a descriptor for them lets
  // one poll() watch them and the library's event descriptor together.
  static const int signals = signalfd(-1, &g_stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  // Fixed once, so a retry after EINTR waits only for what remains.
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {fd, POLLIN, 0}};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // A negative timeout would make poll() wait without end, hence the lower bound of 0; the upper
    // one keeps the count within an int.
    int ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    int n = poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    wake w;
    if (n <= 0) return w;
    // Room for one signal: a second one stays pending for the next call.
    signalfd_siginfo info{};
    if ((fds[0].revents & POLLIN) != 0 && read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      w.signal = static_cast<int>(info.ssi_signo);
    w.readable = (fds[1].revents & POLLIN) != 0;
    if (w.signal != 0 || w.readable) return w;
  }
}

run_clock::run_clock(std::optional<double> seconds) {
  if (seconds) {
    // The cap keeps the conversion from overflowing: 1e9 seconds are 1e18 nanoseconds, below the
    // 9.2e18 a signed 64-bit count holds.
    auto span = std::chrono::duration<double>(std::min(*seconds, 1e9));
    end_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
  }
}

bool run_clock::over() const { return end_ && std::chrono::steady_clock::now() >= *end_; }

std::chrono::milliseconds run_clock::next_wait(std::chrono::milliseconds tick) const {
  if (!end_) return tick;
  // Rounded up, so that the last wait does not end a hair before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - std::chrono::steady_clock::now());
  // Past the deadline this gives 0, not a negative wait. With a tick of 1000 ms and 250.2 ms left
  // it gives 251. The tick must not be negative.
  return std::clamp(left, std::chrono::milliseconds(0), tick);
}

std::optional<int> parse_port(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars skips no white space and takes no '+'; stopping short of the end refuses "80x", and
  // ec catches overflow. Leading zeros pass: "080" is 80.
  if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535) return std::nullopt;
  return value;
}

std::size_t display_width(const std::string& text) {
  // Counts UTF-8 lead bytes, so a multi-byte character takes one column.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_lead_byte));
}

std::string fit_width(const std::string& text, std::size_t columns) {
  if (display_width(text) <= columns) return text;
  // Without this, columns - 1 below would wrap around.
  if (columns == 0) return "";
  // Keep columns - 1 characters, then the mark.
  std::size_t kept = 0, at = 0;
  // Stops at the lead byte of the first character to drop, so no sequence is split: "printer" in 4
  // columns becomes "pri…".
  for (; at < text.size(); ++at)
    if (is_lead_byte(text[at]) && kept++ == columns - 1) break;
  return text.substr(0, at) + "\xe2\x80\xa6";  // U+2026, the ellipsis
}

// Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact. A backslash also passes unless
// `also` lists it.
std::string escape_decimal(const std::string& text, const char* also) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || (c != '\0' && std::strchr(also, c) != nullptr)) {
      char code[5];
      std::snprintf(code, sizeof code, "\\%03u", byte);
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The byte of "\DDD" at i (the backslash), or -1.
int decimal_escape(const std::string& name, std::size_t i) {
  if (i + 3 >= name.size() || !digit(name[i + 1]) || !digit(name[i + 2]) || !digit(name[i + 3])) return -1;
  const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
  // Above 255 it is no byte escape, and split_labels then reads the backslash as escaping one
  // character: "\999" gives "999".
  return v <= 255 ? v : -1;
}

}  // namespace

std::vector<std::string> split_labels(const std::string& name) {
  // Starts with one empty label, so "" yields one label and "a.local." three, the last empty.
  std::vector<std::string> labels(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Must come before the single-character case, which would read "\046" as "046" instead of a
    // dot.
    if (name[i] == '\\' && decimal_escape(name, i) >= 0) {
      labels.back() += static_cast<char>(decimal_escape(name, i));
      i += 3;
    } else if (name[i] == '\\' && i + 1 < name.size()) {
      labels.back() += name[++i];
    } else if (name[i] == '.') {
      labels.emplace_back();
    } else {
      labels.back() += name[i];
    }
  }
  return labels;
}

// Brings different spellings together: "a\046b.local." and "a\.b.local" both become "a\.b.local".
std::string canonical_name(const std::string& name) {
  std::string out;
  const auto labels = split_labels(name);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i + 1 == labels.size() && labels[i].empty() && i > 0) break;  // a final dot
    out += (i == 0 ? "" : ".") + escape_label(labels[i]);
  }
  return out;
}

// "a\.b.local" becomes "a.b.local", where the label's own dot looks like a separator, so do not
// split the result again.
std::string unescape_name(const std::string& name) {
  std::string out;
  const auto labels = split_labels(name);
  for (std::size_t i = 0; i < labels.size(); ++i) out += (i == 0 ? "" : ".") + labels[i];
  return out;
}

std::string from_base64(const std::string& text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (char c : text) {
    const std::size_t v = digits.find(c);
    if (v == std::string::npos) break;
    bits = (bits << 6) | static_cast<unsigned>(v);
    // At most 12 bits are held, so old bits shifted off the top do no harm. "TWE=" gives "Ma": the
    // '=' ends the loop and the two bits left over are dropped.
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(header.size());
  auto widen = [&](const std::vector<std::string>& row) {
    // Cells beyond the header's columns are ignored, here and when printing.
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) width[i] = std::max(width[i], display_width(row[i]));
  };
  widen(header);
  for (const auto& row : rows) widen(row);
  std::string out;
  auto put = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) {
      line += row[i];
      // The row's last cell gets no padding. In a column 6 wide, "ab" is followed by 4 + 2 spaces.
      if (i + 1 < row.size()) line.append(width[i] - display_width(row[i]) + 2, ' ');
    }
    out += line + "\n";
  };
  put(header);
  for (const auto& row : rows) put(row);
  return out;
}

}  // namespace quenlith

namespace quenlith {

bool interface_names_ok(const std::string& text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string name = text.substr(start, end - start);
    // The empty check also refuses "", "a,,b" and a trailing comma.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    // Unsigned, so that bytes from 0x80 up do not turn negative and count as below ' '.
    for (const unsigned char c : name)
      if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

bool choose_interfaces(const std::string& text) {
  unsigned char bytes[4];
  // The parsed bytes are not used; the conversion only tells an address from names.
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return mdns_set_interface(text.c_str()) == 0;
  return mdns_set_interfaces(text.c_str()) == 0;
}

}  // namespace quenlith
