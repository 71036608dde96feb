// SPDX-License-Identifier: MIT
// The host's identity set by the application: its label, its two addresses
// and the adapter that carries multicast. Every setter stores the new value
// under g_lock and, while the responder runs, publishes the change: its
// goodbyes and announcements go out as bursts whose first copy leaves at
// once and whose later copies are jobs of the loop, so no setter waits.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "api/context.h"
#include "api/lifecycle.h"
#include "mdns.h"
#include "net/adapters.h"
#include "responder/bursts.h"
#include "responder/follow.h"
#include "responder/probe.h"

using namespace qmdns;

namespace {

bool is_ipv4_text(const char* text) {
  in_addr a;
  return inet_pton(AF_INET, text, &a) == 1;
}

bool is_ipv6_text(const char* text) {
  in6_addr a;
  return inet_pton(AF_INET6, text, &a) == 1;
}

bool adapter_has_ipv4(const char* ipv4) {
  adapter_info rows[kMaxAdapters];
  return find_adapter(rows, enumerate_adapters(rows), ipv4) != nullptr;
}

}  // namespace

extern "C" int32_t mdns_set_hostname(const char* label) {
  lock_frame();
  if (label == nullptr || label[0] == '\0') {
    store_error("Hostname cannot be empty");
    return -1;
  }
  if (std::strchr(label, '.') != nullptr) {
    store_error("Hostname label cannot contain dots (provide label without .local)");
    return -1;
  }
  if (std::strlen(label) > kMaxLabel) {
    store_error("Hostname label exceeds maximum length (63 characters)");
    return -1;
  }
  responder& r = g_ctx.responder;
  {
    lock_hold hold;
    // The goodbye is built for the old label in the same critical section
    // that replaces it, so its SRV targets name the host that is going away.
    const bool live = responder_live(*r.sockets);
    if (live) goodbye_set_locked(r.bursts, live_services_locked(r.services), true);
    copy_text(r.host.hostname, label);
    // A new label is claimed anew: probed once the goodbye is out, then
    // announced (RFC 6762, 8.1).
    probe_host_locked(r.probe, live ? kGoodbyePauseMs : 0);
  }
  wide_link_changed(&g_ctx.wide);
  return 0;
}

extern "C" int32_t mdns_set_addr(const char* ipv4) {
  lock_frame();
  responder& r = g_ctx.responder;
  lock_hold hold;
  const bool live = responder_live(*r.sockets);
  if (live) follow_snapshot_locked(r.follow);
  if (ipv4 == nullptr || ipv4[0] == '\0') {
    r.host.addr_auto = true;
    auto_detect_addresses_locked(r.host, true, false);
  } else if (!is_ipv4_text(ipv4)) {
    store_error_locked("Invalid IPv4 address format");
    return -1;
  } else {
    r.host.addr_auto = false;  // an address of the application's never changes by itself
    set_addr_locked(r.host, ipv4);
  }
  // No goodbye for the old address where a new one takes its place: the A
  // record carries the cache-flush bit, so the announcement replaces it in
  // listeners' caches (RFC 6762, 10.2). A link left without any A record
  // (the fixed address lives on another) is told the old one went.
  const bool withdrawn = live && follow_withdraw_lost_locked(r.follow, withdrawal::unreplaced_only);
  announce_change_locked(r.probe, withdrawn ? kGoodbyePauseMs : 0);
  return 0;
}

extern "C" int32_t mdns_set_addr6(const char* ipv6) {
  lock_frame();
  responder& r = g_ctx.responder;
  char next[kLabelText] = "";
  if (ipv6 == nullptr) {
    char selected[kLabelText];
    char names[kLinkNames];
    {
      lock_hold hold;
      copy_text(selected, r.host.selected_if);
      copy_text(names, r.host.interface_names);
    }
    choose_ipv6(selected, next, names);
  } else if (ipv6[0] != '\0') {
    if (std::strchr(ipv6, ':') == nullptr && is_ipv4_text(ipv6)) return mdns_set_addr(ipv6);
    if (std::strchr(ipv6, ':') == nullptr || !is_ipv6_text(ipv6)) {
      store_errorf("Invalid IPv6 address: %s", ipv6);
      return -1;
    }
    copy_text(next, ipv6);
  }
  {
    lock_hold hold;
    // What each link stops publishing is withdrawn there, twice, and the
    // announcement follows the goodbye's last copy.
    const bool live = responder_live(*r.sockets);
    if (live) follow_snapshot_locked(r.follow);
    copy_text(r.host.addr6, next);
    r.host.addr6_auto = ipv6 == nullptr;
    const bool withdrawn = live && follow_withdraw_lost_locked(r.follow, withdrawal::twice);
    announce_change_locked(r.probe, withdrawn ? kGoodbyePauseMs : 0);
  }
  wide_link_changed(&g_ctx.wide);
  return 0;
}

extern "C" int32_t mdns_set_interface(const char* ipv4) {
  lock_frame();
  responder& r = g_ctx.responder;
  if (ipv4 == nullptr || ipv4[0] == '\0') {
    lock_hold hold;
    r.host.selected_if[0] = '\0';
    // No restart, but the other links are joined now, and an automatic
    // address may now be another adapter's.
    if (context_loop_needed(g_ctx)) follow_recheck(r.follow);
    return 0;
  }
  if (!is_ipv4_text(ipv4)) {
    store_error("Invalid interface IPv4 address format");
    return -1;
  }
  if (!adapter_has_ipv4(ipv4)) {
    store_errorf("Interface %s is not an active non-loopback adapter", ipv4);
    return -1;
  }
  bool running;
  std::int32_t port;
  {
    lock_hold hold;
    copy_text(r.host.selected_if, ipv4);
    r.host.interface_names[0] = '\0';  // one adapter, in place of a list of names
    running = r.sockets->running.load() != 0;
    port = r.sockets->port;
    if (!running && context_loop_needed(g_ctx)) follow_recheck(r.follow);  // the browser's own sockets follow
  }
  // The sockets take the adapter only when they are opened. A failed start
  // leaves its own message behind; the selection itself has succeeded.
  if (running) {
    mdns_stop();
    mdns_start(port);
  }
  return 0;
}

extern "C" int32_t mdns_set_interfaces(const char* names) {
  lock_frame();
  char list[kLinkNames];
  const char* why = nullptr;
  if (!parse_link_names(names, list, sizeof list, &why)) {
    store_errorf("Invalid interface list '%.200s': %s", names, why);
    return -1;
  }
  responder& r = g_ctx.responder;
  lock_hold hold;
  copy_text(r.host.interface_names, list);
  r.host.selected_if[0] = '\0';  // a list of names, in place of one adapter
  // Taken at once while running: the links no longer chosen say goodbye and
  // are left, the new ones are joined, probed and announced.
  if (context_loop_needed(g_ctx)) follow_recheck(r.follow);
  return 0;
}
