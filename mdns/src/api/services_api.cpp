// SPDX-License-Identifier: MIT
// The application's services: registration (new or rewritten in place), the
// withdrawal of one service, and of every service at once. Goodbyes and
// announcements leave as bursts; none of these calls waits for them.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "api/context.h"
#include "api/lifecycle.h"
#include "mdns.h"
#include "responder/answer.h"
#include "responder/bursts.h"
#include "responder/probe.h"

using namespace qmdns;

namespace {

// The goodbye (TTL 0) of what a rewrite of the registered entry before
// into now leaves out, into pb (cursor 0 for none, or while the responder is
// not running or the name is still being claimed): the subtype PTRs it no
// longer has (shared records, which no announcement replaces), and its
// old SRV and TXT records when their data changed. The cache-flush bit of
// the new ones would spare an old copy heard within the last second (RFC
// 6762, 10.2), as the additional record of a reply say; the goodbye does not.
void rewrite_goodbye_locked(responder& r, const service_entry& before, const service_entry& now, packet_buffer* pb)
    REQUIRES(g_lock) {
  pb->cursor = 0;
  if (!responder_live(*r.sockets) || before.probing) return;
  wire_writer w(pb->data);
  name_table names;
  w.compress(names);
  w.header(0, kFlagsResponse);
  int count = 0;
  const std::span<const service_entry> one(&before, 1);
  const host_identity& host = host_identity_locked(r.host);
  constexpr record_ttls kGone{0, 0, 0, 0, 0};
  for (int i = 0; i < std::min(before.subtype_count, kMaxSubtypes); ++i) {
    bool kept = false;
    for (int k = 0; k < std::min(now.subtype_count, kMaxSubtypes); ++k)
      kept = kept || strcasecmp(before.subtypes[i], now.subtypes[k]) == 0;
    if (!kept) count += write_record(w, host, one, subtype_key(0, i), kGone);
  }
  if (before.port != now.port) count += write_record(w, host, one, service_key(0, service_record::srv), kGone);
  if (before.txt_len != now.txt_len || std::memcmp(before.txt_wire, now.txt_wire, before.txt_len) != 0)
    count += write_record(w, host, one, service_key(0, service_record::txt), kGone);
  w.set_u16(kAncountOffset, static_cast<std::uint16_t>(count));
  if (count > 0) pb->cursor = w.size();
}

}  // namespace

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
    packet_buffer dropped;  // the goodbye of what a rewrite leaves out
    dropped.cursor = 0;
    service_entry& entry = r.services.services[index];
    if (fresh) {
      write_service_locked(entry, key, port, txt_json, fresh);
    } else {
      const service_entry before = entry;
      write_service_locked(entry, key, port, txt_json, fresh);
      rewrite_goodbye_locked(r, before, entry, &dropped);
    }
    slot = r.services.slot_of[index];
    if (fresh) {
      // Never the name one of our own services took in a rename; a new
      // instance name is probed before it is announced (RFC 6762, 8.1).
      avoid_own_names_locked(r.probe, index);
      probe_service_locked(r.probe, index);
    } else {
      // A rewritten entry is announced alone; what it left out is withdrawn
      // first.
      if (dropped.cursor > 0) goodbye_message_locked(r.bursts, dropped.data, dropped.cursor);
      announce_change_locked(r.probe, 0, announce_scope::of_service(index));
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
    answer_forget_delayed_locked(r);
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
    answer_forget_delayed_locked(r);
    clear_services_locked(r.services);
  }
  wide_link_changed(&g_ctx.wide);
  return 0;
}
