// SPDX-License-Identifier: MIT
#include "fixtures.h"

#include <cstdio>
#include <cstring>

namespace qtest {

// Builds host and service values for tests from a few plain arguments. Both start zeroed, and
// snprintf cuts text that is too long for its field, so the strings stay terminated.
qmdns::wide_host wide_host_of(const char* label, bool v4, int v6) {
  qmdns::wide_host h{};
  std::snprintf(h.label, sizeof h.label, "%s", label);
  h.has_addr4 = v4;
  const std::uint8_t a4[4] = {10, 77, 0, 1};
  std::memcpy(h.addr4, a4, 4);
  h.addr6_count = v6;
  // The last byte is i + 1, so v6 = 2 fills in fd00:77::1 and fd00:77::2.
  for (int i = 0; i < v6 && i < qmdns::kWideMaxAddr6; ++i) {
    const std::uint8_t a6[16] = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i + 1)};
    std::memcpy(h.addr6[i], a6, 16);
  }
  return h;
}

qmdns::wide_service wide_service_of(const char* type, const char* instance, std::uint16_t port,
                                    std::vector<const char*> txt, std::vector<const char*> subtypes) {
  qmdns::wide_service s{};
  std::snprintf(s.type, sizeof s.type, "%s", type);
  std::snprintf(s.instance, sizeof s.instance, "%s", instance);
  s.port = port;
  // The array is passed without a count, so a null pointer marks its end. txt is this function's
  // own copy, so the caller's list stays as it was.
  txt.push_back(nullptr);
  s.txt_len = qmdns::wide_txt_from_strings(txt.data(), s.txt);
  for (const char* sub : subtypes)
    if (s.subtype_count < qmdns::kMaxSubtypes) std::snprintf(s.subtypes[s.subtype_count++], sizeof s.subtypes[0], "%s", sub);
  return s;
}

}  // namespace qtest
