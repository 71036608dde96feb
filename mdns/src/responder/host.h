// SPDX-License-Identifier: MIT
// The host's identity: its label, its two addresses and the adapter that
// carries multicast, as the application set them or auto-detection chose
// them, and the identity the record writers are given, made from them.
#pragma once

#include <cstdint>

#include "base/core.h"
#include "net/links.h"
#include "records/records.h"

namespace qmdns {

// Someone to tell when what the host publishes changed (the zone that
// mirrors it): fn(self), any thread, g_lock held or not.
struct change_hook {
  void (*fn)(void* self) = nullptr;
  void* self = nullptr;
  void operator()() const {
    if (fn != nullptr) fn(self);
  }
};

// An address published until recently, kept for a while after a change.
struct recent_addr {
  char text[kLabelText];
  std::uint64_t until_ms;
};
inline constexpr int kRecentAddrs = 8;
inline constexpr std::uint64_t kRecentAddrMs = 10000;

struct host_state {
  char hostname[kLabelText] GUARDED_BY(g_lock) = "quenlith";
  char addr[kLabelText] GUARDED_BY(g_lock) = "127.0.0.1";
  char addr6[kLabelText] GUARDED_BY(g_lock) = "";
  char selected_if[kLabelText] GUARDED_BY(g_lock) = "";  // the chosen adapter's IPv4 address, "" for none
  // The interfaces chosen by name ("eth0,wlan0"), "" for every usable one;
  // set apart from selected_if (each setter clears the other).
  char interface_names[kLinkNames] GUARDED_BY(g_lock) = "";
  // Whether each address is left to the library: the IPv4 one unless the
  // application set one explicitly, the IPv6 one after mdns_set_addr6(NULL).
  bool addr_auto GUARDED_BY(g_lock) = true;
  bool addr6_auto GUARDED_BY(g_lock) = false;
  recent_addr recent[kRecentAddrs] GUARDED_BY(g_lock) = {};
  int recent_next GUARDED_BY(g_lock) = 0;
  // The identity made from the three texts, made again only when one of
  // them changed since (the texts it was made from are kept beside it).
  struct {
    char label[kLabelText];
    char addr4[kLabelText];
    char addr6[kLabelText];
    host_identity identity;
    bool made;
  } kept GUARDED_BY(g_lock) = {};
  // Told when the label or an address changes.
  change_hook on_change;
};

// The identity of the host's label and its first addresses (the texts the
// status report shows): what an asker on this host itself is answered with,
// and the name of every identity. g_lock held.
const host_identity& host_identity_locked(host_state& h) REQUIRES(g_lock);
// The identity published on one link (RFC 6762, 6.2): the label, and the
// link's own addresses for each family left to the library, or the address
// the application fixed where that address belongs (link_takes4_locked).
// Made again only when something it was made from changed. g_lock held.
const host_identity& link_identity_locked(host_state& h, const link_table& t, link_state& l) REQUIRES(g_lock);
// Which interfaces the host's settings choose.
link_choice link_choice_locked(const host_state& h) REQUIRES(g_lock);

// Every write of the IPv4 address goes through here: the address it replaces
// is kept for a while, so that our own earlier announcements, heard back
// through multicast loopback after an address change, are not taken for
// another host's claim. Tells on_change when the address changed.
void set_addr_locked(host_state& h, const char* addr) REQUIRES(g_lock);
// True when addr is the address or was it within the last kRecentAddrMs.
bool addr_published_recently_locked(const host_state& h, const char* addr) REQUIRES(g_lock);

// Writes the IPv4 address (four) and the IPv6 one (six) with what
// auto-detection chooses for the selected adapter; without an adapter the
// IPv4 address falls back to 127.0.0.1 with a warning. g_lock held.
void auto_detect_addresses_locked(host_state& h, bool four, bool six) REQUIRES(g_lock);

}  // namespace qmdns
