// The _copy forms of the reports: each renders under g_lock into one scratch
// and copies the text out, returning its whole length as snprintf does.
#include <algorithm>
#include <climits>
#include <cstring>

#include "events/events.h"
#include "mdns.h"
#include "browser/reports.h"

namespace qmdns {

namespace {

// Sized for the largest of the four reports, so one scratch serves every writer passed to
// copy_report.
constexpr std::size_t kCopyScratch = std::max({kStatsBuffer, kIfacesBuffer, kBrowseBuffer, kResolvedBuffer});
char g_copy_scratch[kCopyScratch];

using report_writer = std::size_t (*)(char*, std::size_t);

std::int32_t copy_report(report_writer write, char* buf, std::int32_t size) {
  lock_frame();
  // Checked before lock_hold, since storing a refusal's message takes g_lock itself.
  if (!copy_arguments_ok(buf, size)) return -1;
  // Held until the copy is done, because all callers share g_copy_scratch.
  lock_hold hold;
  const std::size_t len = write(g_copy_scratch, sizeof g_copy_scratch);
  if (size > 0) {
    // One byte is kept for the terminator: with len 500 and size 100, 99 bytes and the NUL are
    // copied and 500 is returned, so a result of size or more means the text was cut, possibly in
    // mid-JSON.
    const std::size_t n = std::min(len, static_cast<std::size_t>(size) - 1);
    std::memcpy(buf, g_copy_scratch, n);
    buf[n] = '\0';
  }
  return clamp_length(len);
}

}  // namespace

bool copy_arguments_ok(const char* buf, std::int32_t size) {
  if (size < 0) {
    store_error("Buffer size cannot be negative");
    return false;
  }
  // NULL with size 0 passes: such a call only measures the report.
  if (buf == nullptr && size > 0) {
    store_error("Buffer cannot be NULL when its size is not 0");
    return false;
  }
  return true;
}

std::int32_t clamp_length(std::size_t len) { return len > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(len); }

}  // namespace qmdns

using namespace qmdns;

extern "C" int32_t mdns_stats_copy(char* buf, int32_t size) { return copy_report(stats_write_locked, buf, size); }

extern "C" int32_t mdns_interfaces_copy(char* buf, int32_t size) {
  return copy_report(interfaces_write_locked, buf, size);
}

extern "C" int32_t mdns_browse_results_copy(char* buf, int32_t size) {
  return copy_report(browse_results_write_locked, buf, size);
}

extern "C" int32_t mdns_resolved_services_copy(char* buf, int32_t size) {
  return copy_report(resolved_write_locked, buf, size);
}
