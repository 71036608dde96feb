// The host's identity: its label, its two addresses and the adapter that
// carries multicast. Every setter stores the new value under g_lock and, while
// the responder runs, publishes the change after releasing it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "net/adapters.h"
#include "wire/codec.h"
#include "base/core.h"
#include "responder/follow.h"
#include "mdns.h"
#include "responder/probe.h"
#include "records/records.h"
#include "responder/bursts.h"
#include "wide/wide_link.h"

namespace qmdns {

namespace {

constexpr int kGoodbyeSends = 2;
constexpr int kGoodbyePauseMs = 250;

bool is_ipv4_text(const char* text) {
  in_addr a;
  return inet_pton(AF_INET, text, &a) == 1;
}

bool is_ipv6_text(const char* text) {
  in6_addr a;
  return inet_pton(AF_INET6, text, &a) == 1;
}

// Read without g_lock, as the decision to publish after a change may be.
bool responder_open() { return g_running.load() != 0 && g_sock.load() >= 0; }

// Sends a goodbye built earlier under g_lock, unless the responder closed its
// socket in the meantime. False when it had.
bool send_goodbye_burst(const packet_buffer& pb, std::uint64_t len) {
  if (len == 0) return true;
  if (g_sock.load() < 0) return false;
  send_bursts(pb.data, static_cast<int>(len), kGoodbyeSends, kGoodbyePauseMs);
  return true;
}

bool adapter_has_ipv4(const char* ipv4) {
  adapter_info rows[kMaxAdapters];
  return find_adapter(rows, enumerate_adapters(rows), ipv4) != nullptr;
}

}  // namespace

}  // namespace qmdns

using namespace qmdns;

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

  goodbye_set bye;
  {
    lock_hold hold;
    // The goodbye is built for the old label in the same critical section
    // that replaces it, so its SRV targets name the host that is going away.
    if (g_running.load() != 0 && g_sock.load() >= 0)
      bye.build_locked(host_identity_locked(), live_services_locked(), true);
    copy_text(g_hostname, label);
  }
  if (!bye.send()) return 0;
  {
    // A new label is claimed anew: probed, then announced (RFC 6762, 8.1).
    lock_hold hold;
    probe_host_locked();
  }
  wide_link_changed();
  return 0;
}

extern "C" int32_t mdns_set_addr(const char* ipv4) {
  lock_frame();
  {
    lock_hold hold;
    if (ipv4 == nullptr || ipv4[0] == '\0') {
      g_addr_auto = true;
      auto_detect_ipv4();
    } else if (!is_ipv4_text(ipv4)) {
      store_error_locked("Invalid IPv4 address format");
      return -1;
    } else {
      g_addr_auto = false;  // an address of the application's never changes by itself
      set_addr_locked(ipv4);
    }
  }
  // No goodbye for the old address: the A record carries the cache-flush bit,
  // so the announcement replaces it in listeners' caches (RFC 6762, 10.2).
  if (responder_open()) announce_change();
  return 0;
}

extern "C" int32_t mdns_set_addr6(const char* ipv6) {
  lock_frame();
  char next[kLabelText] = "";
  if (ipv6 == nullptr) {
    char selected[kLabelText];
    {
      lock_hold hold;
      copy_text(selected, g_selected_if);
    }
    choose_ipv6(selected, next);
  } else if (ipv6[0] != '\0') {
    if (std::strchr(ipv6, ':') == nullptr && is_ipv4_text(ipv6)) return mdns_set_addr(ipv6);
    if (std::strchr(ipv6, ':') == nullptr || !is_ipv6_text(ipv6)) {
      store_errorf("Invalid IPv6 address: %s", ipv6);
      return -1;
    }
    copy_text(next, ipv6);
  }

  packet_buffer pb;
  std::uint64_t len = 0;
  {
    lock_hold hold;
    if (g_addr6[0] != '\0' && std::strcmp(g_addr6, next) != 0 && g_running.load() != 0 && g_sock.load() >= 0)
      len = build_address_goodbye_locked(&pb, nullptr, g_addr6);
    copy_text(g_addr6, next);
    g_addr6_auto = ipv6 == nullptr;
  }
  // The new value is already stored, so a cleared address is withdrawn on
  // IPv4 only and a replaced one also on IPv6, scoped by the new address.
  if (!send_goodbye_burst(pb, len)) return 0;
  if (responder_open()) announce_change();
  wide_link_changed();
  return 0;
}

extern "C" int32_t mdns_set_interface(const char* ipv4) {
  lock_frame();
  if (ipv4 == nullptr || ipv4[0] == '\0') {
    lock_hold hold;
    g_selected_if[0] = '\0';
    // No restart, but an automatic address may now be another adapter's.
    if (g_running.load() != 0) follow_recheck();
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
    copy_text(g_selected_if, ipv4);
    running = g_running.load() != 0;
    port = g_port;
  }
  // The sockets take the adapter only when they are opened. A failed start
  // leaves its own message behind; the selection itself has succeeded.
  if (running) {
    mdns_stop();
    mdns_start(port);
  }
  return 0;
}
