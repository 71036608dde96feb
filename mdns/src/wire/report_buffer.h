// SPDX-License-Identifier: MIT
// The text of a report, in room that grows to the report's length. It
// starts in room carved from the context's one allocation, large enough for
// the typical rows of a full cache; only a report longer than that asks the
// heap for more, and only from the application's call, never on the
// datagram path.
#pragma once

#include <cstddef>

namespace qmdns {

struct report_buffer {
  char* data = nullptr;
  std::size_t cap = 0;
  bool owned = false;  // data came from the heap and is ours to give back

  // Room for n bytes at least; false, with the room there is kept, when the
  // heap has none.
  bool reserve(std::size_t n);
  // Takes room of the allocation (not ours to free) as the buffer.
  void use(char* room, std::size_t n);
  const char* c_str() const { return data != nullptr ? data : ""; }
};

// Renders a document with fill(buf, cap), which returns whether every row it
// describes fit, into b, growing b until it does; returns the last result.
template <class Fill>
auto render_whole(report_buffer& b, Fill fill) {
  auto result = fill(b.data, b.cap);
  while (!result.whole() && b.reserve(b.cap < 4096 ? 8192 : b.cap * 2)) result = fill(b.data, b.cap);
  return result;
}

}  // namespace qmdns
