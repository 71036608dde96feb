// SPDX-License-Identifier: MIT
// The one JSON writer behind the three reports, and the check that decides
// whether a stored TXT text may be inserted into a report as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qmdns {

// Appends JSON text into a fixed buffer with a sticky overflow: once something
// does not fit, every later put does nothing and ok() stays false. The buffer
// is always NUL-terminated.
class json_out {
 public:
  json_out(char* buf, std::size_t cap) : buf_(buf), cap_(cap) {
    if (cap_ > 0) buf_[0] = '\0';
  }
  void raw(const char* text);                 // inserted unchanged
  void raw(const char* text, std::size_t n) {
    // Inline, so that the many short literals of a report are copied without a call.
    if (overflow_) return;
    if (len_ + n + 1 > cap_) {
      overflow_ = true;
      return;
    }
    std::memcpy(buf_ + len_, text, n);
    len_ += n;
    buf_[len_] = '\0';
  }
  template <std::size_t N>
  void lit(const char (&text)[N]) { raw(text, N - 1); }  // a literal, its length known
  void str(const char* text);                 // a quoted, escaped JSON string
  void str(const char* text, std::size_t n);  // the same, of n bytes
  void num(long long v);
  void unum(unsigned long long v);
  bool ok() const { return !overflow_; }
  std::size_t size() const { return len_; }
  const char* c_str() const { return buf_; }
  // Cuts the text back to its first n bytes (at most size()) and clears the
  // overflow: what a writer that drops a part that did not fit goes back to.
  void rewind(std::size_t n);

 private:
  void put(char c);
  char* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool overflow_ = false;
};

// Writes "[" rows "]" into buf and returns its length, and in *held how
// many rows it holds. Each row is written in place after the last whole row
// by write(row, i, separator), which returns false when the row did not fit;
// such a row is dropped by starting the next where it began, so the array
// only ever holds whole rows.
template <class RowWriter>
std::size_t write_whole_rows(char* buf, std::size_t cap, int count, RowWriter&& write, int* held = nullptr) {
  if (held != nullptr) *held = 0;
  if (cap < 4) {
    if (buf != nullptr && cap > 0) buf[0] = '\0';
    return 0;
  }
  // Room kept after the rows for "]" and the terminator, and one byte spare.
  const std::size_t rows_end = cap - 2;
  buf[0] = '[';
  std::size_t pos = 1;
  int appended = 0;
  for (int i = 0; i < count; ++i) {
    json_out row(buf + pos, rows_end - pos);
    if (!write(row, i, appended > 0)) continue;
    pos += row.size();
    ++appended;
  }
  buf[pos] = ']';
  buf[pos + 1] = '\0';
  if (held != nullptr) *held = appended;
  return pos + 1;
}

// True when text is exactly one well-formed JSON object (RFC 8259, valid UTF-8,
// optional white space around it), nested at most 32 deep.
bool json_is_object(const char* text);

// Length of the valid UTF-8 sequence at s (1 to 4), or 0 when the bytes there
// are not valid UTF-8. n is the number of bytes available.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n);

}  // namespace qmdns
