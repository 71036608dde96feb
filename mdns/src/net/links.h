// SPDX-License-Identifier: MIT
// The links the library runs on (RFC 6762, section 14): one entry per
// interface that is up, has carrier, carries multicast, is not a loopback or
// a port of a bridge or bond, has an address and is among those the
// application chose. Each link is joined to the groups by its index on every
// socket of the context, so no route decides which link a socket hears, and
// keeps what the protocol keeps per link: the addresses it may publish, the
// once-a-second times of its multicasts, the identity published on it. The
// table follows the kernel's interface table (netlink.h) through
// links_sync_locked, run at start and whenever the kernel reports a change.
#pragma once

#include <cstdint>

#include "base/core.h"
#include "net/netlink.h"
#include "net/socket.h"
#include "records/rate_limit.h"
#include "records/records.h"

namespace qmdns {

// A set of links: bit i stands for slot i of the table.
using link_set = std::uint64_t;
static_assert(kMaxLinks <= 64, "a set of links is one 64-bit word");
constexpr link_set link_bit(int slot) { return link_set{1} << slot; }

// The sockets that join the groups on each link, as bits.
enum link_socket : std::uint8_t {
  kResponder4 = 1,
  kResponder6 = 2,
  kBrowse4 = 4,
  kBrowse6 = 8,
};
inline constexpr std::uint8_t kSockets4 = kResponder4 | kBrowse4;
inline constexpr std::uint8_t kSockets6 = kResponder6 | kBrowse6;

// The addresses of an interface that the library may publish, in the
// kernel's order: every IPv4 one (169.254/16 included: on a link without a
// DHCP server it is the address), every IPv6 one that has passed duplicate
// address detection; with the prefix of each.
struct link_addresses {
  ipv4_address v4[kLinkAddrs4];
  std::uint8_t prefix4[kLinkAddrs4];
  int count4;
  ipv6_address v6[kLinkAddrs6];
  std::uint8_t prefix6[kLinkAddrs6];
  int count6;
};

struct link_state {
  std::uint32_t index;  // the interface's; 0 for a free slot
  char name[kInterfaceName];
  link_addresses addrs;
  std::uint8_t joined;  // link_socket bits: the sockets in the groups on it
  // The names are not claimed on this link yet: probed before they are
  // answered or announced here (RFC 6762, 8.1).
  bool fresh;
  multicast_times multicast;  // the once-a-second rule of this link
  // The identity published on the link, made by the responder from the host's
  // settings and these addresses (responder/host.h), with what it was made from.
  struct {
    char label[kLabelText];
    char addr4[kLabelText];
    char addr6[kLabelText];
    bool auto4, auto6;
    std::uint64_t generation;  // the table's, when it was made
    host_identity identity;
    bool made;
  } kept;
};

struct link_table {
  link_state links[kMaxLinks] GUARDED_BY(g_lock) = {};
  link_set live GUARDED_BY(g_lock) = 0;
  int next_slot GUARDED_BY(g_lock) = 0;  // slots are taken in turn, so a freed one waits before it serves again
  // Moves with every change of a live link's addresses and of the live set.
  std::uint64_t generation GUARDED_BY(g_lock) = 1;
};

// Which interfaces the application chose: the one that holds an IPv4 address
// (mdns_set_interface), or those of a comma-separated list of names
// (mdns_set_interfaces); neither (empty texts) for every usable one.
struct link_choice {
  const char* addr4;
  const char* names;
};

// Reads a list of interface names as mdns_set_interfaces takes it ("eth0,wlan0";
// spaces around a name are dropped) into out, written back as "eth0,wlan0".
// False, with *why set, for an empty name, one over 15 bytes or holding '/',
// ':' or white space, and for more names than links.
bool parse_link_names(const char* text, char* out, std::size_t cap, const char** why);

// What a look at the kernel's table changed: links that came (joined now),
// links whose addresses changed, and links that gained a family (joined on
// its sockets now).
struct link_changes {
  link_set added = 0;
  link_set readdressed = 0;
  link_set gained = 0;
};
// Told of a link about to be dropped (gone, down, without carrier or
// address, or no longer chosen) while it is still joined; can_send says
// whether the interface still carries datagrams. Called with g_lock held.
struct link_leaving_hook {
  void (*fn)(void* self, link_state& l, bool can_send) = nullptr;
  void* self = nullptr;
};

// Brings the table in step with the kernel's (read as how says) and the
// choice: new links are joined on the open sockets of s and marked fresh,
// links that no longer qualify are told to leaving, left and dropped, and
// the addresses of the others are taken afresh. g_lock held.
link_changes links_sync_locked(link_table& t, const socket_set& s, const link_choice& choice, table_read how,
                               const link_leaving_hook& leaving) REQUIRES(g_lock);
// A socket of s was opened: it joins the groups on every live link of its
// family. g_lock held.
void links_join_socket_locked(link_table& t, int fd, link_socket role) REQUIRES(g_lock);
// A socket was closed, and its memberships with it.
void links_socket_closed_locked(link_table& t, link_socket role) REQUIRES(g_lock);
// Drops every link (nothing runs any more).
void links_clear_locked(link_table& t) REQUIRES(g_lock);

// The live link of that interface index, or null.
link_state* link_by_index_locked(link_table& t, std::uint32_t index) REQUIRES(g_lock);
// The link a datagram arrived on: the live link of its interface, else (a
// datagram to our own address, delivered through the loopback) the live link
// that holds the address it was sent to; null when none (an asker on this
// host, or a link the library does not run on).
link_state* arrival_link_locked(link_table& t, const sender_info& from, bool to_group) REQUIRES(g_lock);
// The slot of a link of the table.
int link_slot(const link_table& t, const link_state& l);

// Where an address that the application fixed is published: on the link
// that holds it; else on the links whose prefixes cover it; else, when no
// link holds or covers it (a proxy for another host), on every link.
bool link_takes4_locked(const link_table& t, const link_state& l, const ipv4_address& a) REQUIRES(g_lock);
bool link_takes6_locked(const link_table& t, const link_state& l, const ipv6_address& a) REQUIRES(g_lock);

// Which sockets of a set send on a link: the responder's, or the browser's own.
enum class link_sender : std::uint8_t { responder, browser };
// One copy of msg to the groups on one link at port: to 224.0.0.251 out of
// its interface and to ff02::fb in its scope, each when that family's socket
// of the sender is in the group there; never blocks.
void send_on_link(const socket_set& s, link_sender who, const link_state& l, int port, const std::uint8_t* msg,
                  std::size_t len);

// Calls f(link) for each live link of set.
template <class F>
void for_each_link(link_table& t, link_set set, F&& f) REQUIRES(g_lock) {
  set &= t.live;
  for (int i = 0; i < kMaxLinks; ++i)
    if ((set & link_bit(i)) != 0) f(t.links[i]);
}

}  // namespace qmdns
