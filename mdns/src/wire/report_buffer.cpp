// SPDX-License-Identifier: MIT
#include "wire/report_buffer.h"

#include <cstdlib>

namespace qmdns {

bool report_buffer::reserve(std::size_t n) {
  if (n <= cap) return true;
  char* room = static_cast<char*>(std::malloc(n));
  if (room == nullptr) return false;
  // The old text is not carried over; render_whole() fills the new room from the start.
  room[0] = '\0';
  if (owned) std::free(data);
  data = room;
  cap = n;
  owned = true;
  return true;
}

void report_buffer::use(char* room, std::size_t n) {
  // Frees only heap room; room taken by an earlier use() is just let go.
  if (owned) std::free(data);
  data = room;
  cap = n;
  owned = false;
  if (data != nullptr && cap > 0) data[0] = '\0';
}

}  // namespace qmdns
