// SPDX-License-Identifier: MIT
// Starting and stopping the responder's sockets; the context decides what
// the loop reads and hands browsing between the sockets.
#include "responder/responder.h"

#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include "net/source_check.h"

namespace qmdns {

// Besides the shared parts, the members get pointers to one another inside r. The responder must
// therefore stay at its address once wired, and the four objects passed in must outlive its use.
void responder_wire(responder& r, socket_set& sockets, link_table& links, scheduler& loop, event_queue& events) {
  r.sockets = &sockets;
  r.links = &links;
  r.loop = &loop;
  r.events = &events;
  r.bursts.sockets = &sockets;
  r.bursts.host = &r.host;
  r.bursts.services = &r.services;
  r.bursts.links = &links;
  r.bursts.loop = &loop;
  // Points at the flag itself, so the bursts see each change the probing makes to it without being
  // told.
  r.bursts.host_probing = &r.probe.host_probing;
  r.probe.sockets = &sockets;
  r.probe.host = &r.host;
  r.probe.services = &r.services;
  r.probe.links = &links;
  r.probe.bursts = &r.bursts;
  r.probe.loop = &loop;
  r.probe.events = &events;
  r.follow.sockets = &sockets;
  r.follow.host = &r.host;
  r.follow.services = &r.services;
  r.follow.links = &links;
  r.follow.bursts = &r.bursts;
  r.follow.probe = &r.probe;
  r.follow.loop = &loop;
  r.follow.events = &events;
}

std::int32_t responder_open_then_unlock(responder& r, std::int32_t requested) {
  socket_set& s = *r.sockets;
  if (s.running.load() != 0) {
    unlock();
    store_error("mDNS responder is already running");
    return -7;
  }
  // 0 selects the default port. A negative request becomes a very large unsigned number (-1 gives
  // 4294967295), so the single upper bound below rejects it too.
  const std::uint32_t port = requested == 0 ? kDefaultPort : static_cast<std::uint32_t>(requested);
  if (port > 65535) {
    unlock();
    store_error("Invalid port specified");
    return -1;
  }
  s.port = static_cast<std::int32_t>(port);
  std::int32_t code = 0;
  int err = 0;
  const int fd = open_responder_socket4_locked(s.port, &code, &err);
  if (fd < 0) {
    // Without the IPv4 socket there is no start: running stays 0, and the lock is released before
    // the error is stored.
    s.sock4.store(-1);
    unlock();
    if (code == -1)
      store_errorf("socket() failed with error %d", err);
    else
      store_errorf("bind() on port %d failed with error %d", static_cast<int>(port), err);
    return code;
  }
  s.sock4.store(fd);
  // The start does not hinge on IPv6: this result is stored untested and the start goes on.
  s.sock6.store(open_responder_socket6_locked(s.port));
  // The links the browser runs on already take the new sockets too; the
  // others are joined as they are found.
  links_join_socket_locked(*r.links, s.sock4.load(), kResponder4);
  links_join_socket_locked(*r.links, s.sock6.load(), kResponder6);
  follow_start_locked(r.follow);
  // Set last, under the same hold of the lock, so that whoever sees the responder running finds
  // its port, sockets and links in place.
  s.running.store(1);
  unlock();
  return 0;
}

void responder_take_sockets_locked(responder& r, int* fd4, int* fd6) {
  // The flag goes first, so nobody takes the responder for running while its sockets are
  // withdrawn. The exchange hands each descriptor over once; a second call gets -1 for both.
  r.sockets->running.store(0);
  *fd4 = r.sockets->sock4.exchange(-1);
  *fd6 = r.sockets->sock6.exchange(-1);
  links_socket_closed_locked(*r.links, kResponder4);
  links_socket_closed_locked(*r.links, kResponder6);
}

void responder_erase_service_locked(responder& r, int index) {
  // The table itself is closed up last: until then index still means the leaving service
  // everywhere, and the multicast times are shifted by the old count, which erase_service_locked
  // lowers.
  r.bursts.announce_what.erase(index);
  r.probe.announce_what.erase(index);
  for_each_link(*r.links, r.links->live, [&](link_state& l) REQUIRES(g_lock) {
    erase_multicast_times_locked(l.multicast, index, r.services.count);
  });
  erase_service_locked(r.services, index);
}

void published_addresses_locked(responder& r, host_identity* out) {
  *out = host_identity_locked(r.host);
  if (r.links->live == 0) return;
  // Only the counts are reset, so the rest of the host's identity stays in out while the addresses
  // are gathered anew from the live links.
  out->count4 = out->count6 = 0;
  for_each_link(*r.links, r.links->live, [&](link_state& l) REQUIRES(g_lock) {
    const host_identity& id = link_identity_locked(r.host, *r.links, l);
    for (int i = 0; i < id.count4; ++i) add_identity_addr4(out, id.addr4[i]);
    for (int i = 0; i < id.count6; ++i) add_identity_addr6(out, id.addr6[i]);
  });
}

bool responder_owns_name(void* self, const char* name) {
  responder& r = *static_cast<responder*>(self);
  // A stopped responder owns no name, even though its host name and services are still in their
  // tables.
  if (r.sockets->running.load() == 0) return false;
  if (strcasecmp(name, host_identity_locked(r.host).full) == 0) return true;
  char full[kNameText];
  for (const service_entry& s : live_services_locked(r.services)) {
    service_full_instance(s, full);
    if (strcasecmp(name, full) == 0) return true;
  }
  return false;
}

bool from_responder_port_locked(const responder& r, const sender_info* from) {
  if (from == nullptr) return true;
  const std::uint16_t port = sender_port(*from);
  // With the responder on port 5454, senders from 5454 and 5353 pass and one from 40000 does not.
  return port == kDefaultPort || port == r.sockets->port;
}

}  // namespace qmdns
