// The DNS-SD service table: registration (new or rewritten in place) and the
// withdrawal of every service at once.
#include <strings.h>

#include <cstring>

#include "codec.h"
#include "core.h"
#include "mdns.h"
#include "records.h"
#include "bursts.h"

namespace qmdns {

namespace {

// Index of the live entry with this type and name (ASCII case-insensitive,
// against the stored texts), or -1.
int find_service_locked(const char* type, const char* name) {
  for (int i = 0; i < g_service_count; ++i)
    if (strcasecmp(g_services[i].type, type) == 0 && strcasecmp(g_services[i].name, name) == 0) return i;
  return -1;
}

void write_service_locked(service_entry& s, const char* type, const char* name, std::int32_t port,
                          const char* txt_json) {
  if (txt_json == nullptr || txt_json[0] == '\0') {
    // No bytes: the entry gets the empty TXT record, one zero byte.
    fill_service_entry(s, type, name, port, "{}", {});
    return;
  }
  // The wire form comes from the caller's whole text, not the cut copy.
  std::uint8_t wire[kTxtBytes];
  std::uint64_t len = 0;
  parse_txt_json(txt_json, wire, &len);
  fill_service_entry(s, type, name, port, txt_json, std::span(wire, len));
}

}  // namespace

}  // namespace qmdns

using namespace qmdns;

extern "C" int32_t mdns_add_service(const char* type, const char* name, int32_t port, const char* txt_json) {
  lock_frame();
  if (type == nullptr || type[0] == '\0') {
    store_error("Service type cannot be empty (e.g. '_http._tcp')");
    return -1;
  }
  if (name == nullptr || name[0] == '\0') {
    store_error("Service instance name cannot be empty");
    return -1;
  }
  if (port < 1 || port > 65535) {
    store_error("Port must be between 1 and 65535");
    return -1;
  }
  int index;
  {
    lock_hold hold;
    index = find_service_locked(type, name);
    if (index < 0) {
      if (g_service_count >= kMaxServices) {
        store_error_locked("Maximum service count reached");
        return -1;
      }
      index = g_service_count++;
    }
    write_service_locked(g_services[index], type, name, port, txt_json);
  }
  // A rewritten entry needs no goodbye: its SRV and TXT records carry the
  // cache-flush bit, so the announcement replaces them (RFC 6762, 10.2).
  if (g_running.load() != 0 && g_sock.load() >= 0) send_announcements();
  return index;
}

extern "C" int32_t mdns_clear_services(void) {
  lock_frame();
  goodbye_set bye;
  {
    lock_hold hold;
    // Built in the same critical section that empties the table, so no
    // registration can slip in between the goodbye and the reset.
    if (g_running.load() != 0 && g_sock.load() >= 0 && g_service_count > 0)
      bye.build_locked(host_identity_locked(), live_services_locked(), false);
    g_service_count = 0;
  }
  bye.send();
  return 0;
}
