// Starting and stopping the responder's sockets; the context decides what
// the loop reads and hands browsing between the sockets.
#include "responder/responder.h"

#include <errno.h>
#include <unistd.h>

#include "net/adapters.h"
#include "net/source_check.h"

namespace qmdns {

void responder_wire(responder& r, socket_set& sockets, scheduler& loop, event_queue& events) {
  r.sockets = &sockets;
  r.loop = &loop;
  r.events = &events;
  r.bursts.sockets = &sockets;
  r.bursts.host = &r.host;
  r.bursts.services = &r.services;
  r.bursts.multicast = &r.multicast;
  r.bursts.loop = &loop;
  r.bursts.host_probing = &r.probe.host_probing;
  r.probe.sockets = &sockets;
  r.probe.host = &r.host;
  r.probe.services = &r.services;
  r.probe.bursts = &r.bursts;
  r.probe.loop = &loop;
  r.probe.events = &events;
  r.follow.sockets = &sockets;
  r.follow.host = &r.host;
  r.follow.bursts = &r.bursts;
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
  const std::uint32_t port = requested == 0 ? kDefaultPort : static_cast<std::uint32_t>(requested);
  if (port > 65535) {
    unlock();
    store_error("Invalid port specified");
    return -1;
  }
  s.port = static_cast<std::int32_t>(port);
  follow_start_locked(r.follow);
  std::int32_t code = 0;
  int err = 0;
  const int fd = open_responder_socket4_locked(s.port, r.host.selected_if, &code, &err);
  if (fd < 0) {
    s.sock4.store(-1);
    unlock();
    if (code == -1)
      store_errorf("socket() failed with error %d", err);
    else
      store_errorf("bind() on port %d failed with error %d", static_cast<int>(port), err);
    return code;
  }
  s.sock4.store(fd);
  s.sock6.store(open_responder_socket6_locked(s.port, preferred_ipv6_index(r.host.addr6)));
  s.running.store(1);
  unlock();
  return 0;
}

void responder_take_sockets_locked(responder& r, int* fd4, int* fd6) {
  r.sockets->running.store(0);
  *fd4 = r.sockets->sock4.exchange(-1);
  *fd6 = r.sockets->sock6.exchange(-1);
}

bool from_responder_port_locked(const responder& r, const sender_info* from) {
  if (from == nullptr) return true;
  const std::uint16_t port = sender_port(*from);
  return port == kDefaultPort || port == r.sockets->port;
}

}  // namespace qmdns
