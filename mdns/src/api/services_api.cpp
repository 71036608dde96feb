// The application's services: registration (new or rewritten in place), the
// withdrawal of one service, and of every service at once. Goodbyes and
// announcements leave as bursts; none of these calls waits for them.
#include "api/context.h"
#include "api/lifecycle.h"
#include "mdns.h"
#include "responder/bursts.h"
#include "responder/probe.h"

using namespace qmdns;

extern "C" int32_t mdns_add_service(const char* type, const char* name, int32_t port, const char* txt_json) {
  lock_frame();
  if (!check_service_present(type, name)) return -1;
  if (port < 1 || port > 65535) {
    store_error("Port must be between 1 and 65535");
    return -1;
  }
  service_identity key;
  if (!read_service_key(type, name, &key)) return -1;
  responder& r = g_ctx.responder;
  int slot;
  {
    lock_hold hold;
    int index = find_service_locked(r.services, key.type.type, key.name);
    const bool fresh = index < 0;
    if (fresh) index = append_service_locked(r.services);
    if (index < 0) {
      store_error_locked("Maximum service count reached");
      return -1;
    }
    write_service_locked(r.services.services[index], key, port, txt_json, fresh);
    slot = r.services.slot_of[index];
    if (fresh) {
      // Never the name one of our own services took in a rename; a new
      // instance name is probed before it is announced (RFC 6762, 8.1).
      avoid_own_names_locked(r.probe, index);
      probe_service_locked(r.probe, index);
    } else {
      // A rewritten entry needs no goodbye: its SRV and TXT records carry the
      // cache-flush bit, so the announcement replaces them (RFC 6762, 10.2).
      announce_change_locked(r.probe);
    }
  }
  wide_link_changed(&g_ctx.wide);
  return slot;
}

extern "C" int32_t mdns_remove_service(const char* type, const char* name) {
  lock_frame();
  service_identity key;
  if (!check_service_present(type, name) || !read_service_key(type, name, &key)) return -1;
  responder& r = g_ctx.responder;
  {
    lock_hold hold;
    const int index = find_service_locked(r.services, key.type.type, key.name);
    if (index < 0) {
      store_errorf_locked("No service '%s' of type '%s' is registered", name, type);
      return -1;
    }
    // Goodbyes for this service's records alone: the others stay as they are
    // on the link, neither withdrawn nor announced again.
    packet_buffer pb;
    std::uint64_t len = 0;
    if (responder_live(*r.sockets))
      len = build_service_packet(&pb, host_identity_locked(r.host), r.services.services[index],
                                 !type_shared_locked(r.services, index), record_ttls{0, 0, 0, 0, 0});
    responder_erase_service_locked(r, index);
    if (len > 0) goodbye_message_locked(r.bursts, pb.data, len);
  }
  wide_link_changed(&g_ctx.wide);
  return 0;
}

extern "C" int32_t mdns_clear_services(void) {
  lock_frame();
  responder& r = g_ctx.responder;
  {
    lock_hold hold;
    // Built in the same critical section that empties the table, so no
    // registration can slip in between the goodbye and the reset.
    if (responder_live(*r.sockets) && r.services.count > 0)
      goodbye_set_locked(r.bursts, live_services_locked(r.services), false);
    clear_services_locked(r.services);
  }
  wide_link_changed(&g_ctx.wide);
  return 0;
}
