// SPDX-License-Identifier: MIT
// The kernel's link and address table, kept in fixed storage from rtnetlink:
// one dump, then the events of a watch socket. getifaddrs lists every link and
// family and allocates on each call, which the datagram path must not.
//
// The table is one per process: it mirrors the kernel's, which every context
// of the process sees alike, and one subscribed socket serves every watcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/constants.h"

namespace qmdns {

struct interface_link {
  std::uint32_t index;
  std::uint32_t flags;  // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, IFF_MULTICAST, ...
  char name[kInterfaceName];
  std::uint32_t master;  // the bridge or bond it is a port of (IFLA_MASTER); 0 for none
};

// One interface address. local is what getifaddrs calls the address (IFA_LOCAL
// where the kernel gives it, else IFA_ADDRESS); peer is IFA_ADDRESS, the far
// end on a point-to-point link and the same as local otherwise.
struct interface_address {
  std::uint32_t index;
  std::uint32_t flags;  // IFA_F_SECONDARY, IFA_F_DEPRECATED, IFA_F_TENTATIVE, ...
  std::uint8_t family;  // AF_INET or AF_INET6
  std::uint8_t prefix;
  std::uint8_t scope;   // ifa_scope as the kernel reports it
  std::uint8_t has_peer;
  std::uint8_t local[16];  // IPv4 in the first 4 bytes
  std::uint8_t peer[16];
  char label[kInterfaceName];  // IPv4 only (IFA_LABEL, "eth0:1"); empty: the link's name
};

// Links and addresses in the order the kernel lists them, as getifaddrs would:
// interfaces by index, each interface's addresses as the kernel keeps them.
struct interface_table {
  interface_link links[kMaxInterfaces];
  interface_address v4[kMaxInterfaceAddresses];
  interface_address v6[kMaxInterfaceAddresses];
  int link_count;
  int count4;
  int count6;
};

// Whether an IPv6 address (16 bytes) is link-local, fe80::/10.
inline bool is_link_local6(const std::uint8_t* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }
// Whether an IPv6 address (16 bytes) is the loopback address, ::1.
inline bool is_loopback6(const std::uint8_t* a) {
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a, kLoopback, sizeof kLoopback) == 0;
}

void interface_table_clear(interface_table* table);

struct table_update {
  bool ok;       // false: the kernel reported an error, or the framing is broken
  bool done;     // the dump's NLMSG_DONE was reached
  bool changed;  // the table differs from before
};

// Applies one datagram of rtnetlink messages. In a dump, links and addresses
// come in the kernel's order and are appended; as events (dump false) a new
// address takes the place the kernel gives it, and RTM_DELLINK removes the
// interface with its addresses. Bounded by n; any alignment.
table_update interface_table_apply(interface_table* table, const void* bytes, std::size_t n, bool dump);

const interface_link* interface_table_link(const interface_table& table, std::uint32_t index);
// The interface name getifaddrs gives an address: its label, else its link's name.
const char* interface_address_name(const interface_table& table, const interface_address& address);
// Whether name is one of a comma-separated list of interface names ("eth0,wlan0").
bool interface_named_in(const char* list, const char* name);

// An rtnetlink socket subscribed to link and address events, non-blocking,
// after a full dump into the table; -1 when it cannot be had. While one is
// open, the table follows the kernel and readers do not dump. An exact read
// (below) takes the watch's pending events, which its owner then never sees
// on the descriptor: on_change(self) tells it instead, after such a read,
// from the reading thread (no lock of this module held).
using watch_notify = void (*)(void* self);
int netlink_watch_open(watch_notify on_change = nullptr, void* self = nullptr);
// Applies every pending event without blocking (a lost event, ENOBUFS, makes
// the whole table read again). True when the table changed since this
// descriptor's watch last reported, whoever read the events.
bool netlink_watch_read(int fd);
void netlink_watch_close(int fd);
// Counts the table's changes; a caller that keeps the last value it saw
// notices every address or link change.
std::uint64_t netlink_table_generation();

enum class table_read {
  recent,   // without a watch, read afresh when a second old (the receive path)
  current,  // without a watch, read afresh every time (sends)
  exact,    // read afresh, watch or not (setters, start, the report)
};
using table_reader = void (*)(const interface_table& table, void* context);
// Runs reader over the table under its own small lock (never g_lock); the
// reader must not call back into this module.
void netlink_table_read(table_read how, table_reader reader, void* context);
template <class F>
void netlink_table_read(table_read how, const F& f) {
  netlink_table_read(
      how, [](const interface_table& t, void* c) { (*static_cast<const F*>(c))(t); },
      const_cast<void*>(static_cast<const void*>(&f)));
}
// Test hook: without a watch, the next recent read reads afresh.
void netlink_table_forget();

}  // namespace qmdns
