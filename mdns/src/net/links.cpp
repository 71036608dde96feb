// SPDX-License-Identifier: MIT
// The links the library runs on, kept in step with the kernel's interface
// table: see links.h.
#include "net/links.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <type_traits>

namespace qmdns {

namespace {

// One interface as the kernel's table shows it now, with what the library may
// use of it.
struct candidate {
  std::uint32_t index;
  std::uint32_t flags;
  char name[kInterfaceName];
  link_addresses addrs;
  bool qualifies;  // chosen and usable
};

// Holds interfaces that do not qualify as well, so that links_sync_locked can tell one that is
// present but unusable from one that is gone.
struct candidate_list {
  candidate items[kMaxLinks];
  int count = 0;
};

bool carries_multicast(const interface_link& l) {
  // One comparison checks both ways: the three needed flags must be set and IFF_LOOPBACK clear.
  const std::uint32_t need = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
  // A port of a bridge or bond takes no datagrams of its own: its master does.
  return (l.flags & (need | IFF_LOOPBACK)) == need && l.master == 0;
}

// The addresses of one interface: IPv4 as they are, IPv6 once duplicate
// address detection has passed (RFC 4862, 5.4: a tentative address is not
// yet the interface's; one that failed never is).
void collect_addresses(const interface_table& t, std::uint32_t index, link_addresses* out) {
  *out = link_addresses{};
  for (int i = 0; i < t.count4 && out->count4 < kLinkAddrs4; ++i) {
    const interface_address& a = t.v4[i];
    if (a.index != index) continue;
    std::memcpy(out->v4[out->count4].data(), a.local, 4);
    // The count moves only here, after the address went in at the same index, so each prefix stays
    // paired with its address.
    out->prefix4[out->count4++] = a.prefix;
  }
  // A link-local address is kept whatever else the interface holds: the
  // neighbours on the link reach us by it.
  int link_local = -1;
  for (int i = 0; i < t.count6; ++i) {
    const interface_address& a = t.v6[i];
    if (a.index != index || (a.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0 || is_loopback6(a.local)) continue;
    if (link_local < 0 && is_link_local6(a.local)) link_local = i;
    // Until a link-local address turns up, the last entry is held back for it. Were kLinkAddrs6 4,
    // three global addresses would be stored, a fourth passed over, and a later link-local one
    // would still find room. Once it is found, whatever follows may fill the rest.
    const int room = link_local >= 0 || out->count6 + 1 < kLinkAddrs6 ? kLinkAddrs6 : kLinkAddrs6 - 1;
    if (out->count6 >= room) continue;
    std::memcpy(out->v6[out->count6].data(), a.local, 16);
    out->prefix6[out->count6++] = a.prefix;
  }
}

// Compares byte by byte from the front, since both addresses are in network order. A prefix of 0
// bits covers every address.
template <class Address>
bool in_prefix(const Address& net, int bits, const Address& addr) {
  for (std::size_t i = 0; i < addr.size(); ++i) {
    const int keep = bits - static_cast<int>(i) * 8;
    if (keep <= 0) return true;
    const auto mask = static_cast<std::uint8_t>(keep >= 8 ? 0xFF : 0xFF << (8 - keep));
    if (((net[i] ^ addr[i]) & mask) != 0) return false;
  }
  // Reached when the prefix spans the whole address, such as /32 for IPv4, and every byte matched.
  return true;
}

// The addresses and prefixes of one family of a link.
struct family_view4 {
  static const ipv4_address* set(const link_addresses& a) { return a.v4; }
  static const std::uint8_t* prefixes(const link_addresses& a) { return a.prefix4; }
  static int count(const link_addresses& a) { return a.count4; }
};
struct family_view6 {
  static const ipv6_address* set(const link_addresses& a) { return a.v6; }
  static const std::uint8_t* prefixes(const link_addresses& a) { return a.prefix6; }
  static int count(const link_addresses& a) { return a.count6; }
};
// The size of the address type picks the family, so the templates below serve both; this needs
// ipv4_address to be exactly 4 bytes.
template <class Address>
using family_view = std::conditional_t<sizeof(Address) == 4, family_view4, family_view6>;

template <class Address>
bool holds(const link_addresses& a, const Address& want) {
  using v = family_view<Address>;
  for (int i = 0; i < v::count(a); ++i)
    if (v::set(a)[i] == want) return true;
  return false;
}

template <class Address>
bool covers(const link_addresses& a, const Address& want) {
  using v = family_view<Address>;
  for (int i = 0; i < v::count(a); ++i)
    if (in_prefix(v::set(a)[i], v::prefixes(a)[i], want)) return true;
  return false;
}

template <class Address>
bool takes(const link_table& t, const link_state& l, const Address& a) REQUIRES(g_lock) {
  if (holds(l.addrs, a)) return true;
  bool held_elsewhere = false, covered_elsewhere = false;
  // The whole live set is looked at before deciding, because a later link may hold what an earlier
  // one merely covers.
  for (int slot = 0; slot < kMaxLinks; ++slot) {
    if ((t.live & link_bit(slot)) == 0 || &t.links[slot] == &l) continue;
    held_elsewhere = held_elsewhere || holds(t.links[slot].addrs, a);
    covered_elsewhere = covered_elsewhere || covers(t.links[slot].addrs, a);
  }
  if (held_elsewhere) return false;
  return covers(l.addrs, a) || !covered_elsewhere;
}

bool chosen(const link_choice& choice, const interface_link& l, const link_addresses& addrs) {
  // An address outranks the names, which are then not consulted. Text that does not parse as IPv4
  // chooses no interface at all, and a point-to-point interface can be chosen this way too.
  if (choice.addr4 != nullptr && choice.addr4[0] != '\0') {
    ipv4_address want;
    return inet_pton(AF_INET, choice.addr4, want.data()) == 1 && holds(addrs, want);
  }
  if (choice.names != nullptr && choice.names[0] != '\0') return interface_named_in(choice.names, l.name);
  // Point-to-point links (tunnels, VPNs) only when named: multicast over
  // them reaches the far network, not a local link.
  return (l.flags & IFF_POINTOPOINT) == 0;
}

// Copies what the sync needs out of the kernel's table, so that hooks, joins and leaves run after
// the read has ended.
void read_candidates(const interface_table& t, const link_choice& choice, candidate_list* out) {
  out->count = 0;
  for (int i = 0; i < t.link_count && out->count < kMaxLinks; ++i) {
    const interface_link& l = t.links[i];
    candidate& c = out->items[out->count++];
    c.index = l.index;
    c.flags = l.flags;
    copy_text(c.name, l.name);
    collect_addresses(t, l.index, &c.addrs);
    // The addresses must be collected before this line: both the count and a choice by address
    // look at them.
    c.qualifies = carries_multicast(l) && c.addrs.count4 + c.addrs.count6 > 0 && chosen(choice, l, c.addrs);
  }
}

const candidate* find_candidate(const candidate_list& list, std::uint32_t index) {
  for (int i = 0; i < list.count; ++i)
    if (list.items[i].index == index) return &list.items[i];
  return nullptr;
}

// Compares the unused entries too, which works because collect_addresses starts from a blank
// value. A changed prefix or a changed order also counts as a difference.
bool same_addresses(const link_addresses& a, const link_addresses& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The open sockets of s, as roles and descriptors.
struct open_socket {
  link_socket role;
  int fd;
  int family;
};
// Reads each descriptor once, so that one sync works with the same sockets throughout. A negative
// descriptor is a closed socket and is left out; out has room for all four roles.
int open_sockets(const socket_set& s, open_socket (&out)[4]) {
  int n = 0;
  const open_socket all[] = {{kResponder4, s.sock4.load(), AF_INET},
                             {kResponder6, s.sock6.load(), AF_INET6},
                             {kBrowse4, s.browse.load(), AF_INET},
                             {kBrowse6, s.browse6.load(), AF_INET6}};
  for (const open_socket& o : all)
    if (o.fd >= 0) out[n++] = o;
  return n;
}

bool has_family(const link_state& l, int family) {
  return family == AF_INET6 ? l.addrs.count6 > 0 : l.addrs.count4 > 0;
}

// Joins fd on l when l has its family; notes the membership. A failure is
// told (a host may allow few memberships per socket: net.ipv4.igmp_max_memberships).
bool join_locked(link_state& l, int fd, link_socket role, int family) REQUIRES(g_lock) {
  // False here means nothing new was joined, not that something failed: callers use the result to
  // learn of fresh memberships.
  if ((l.joined & role) != 0 || !has_family(l, family)) return false;
  if (const int err = join_group_on(fd, family, l.index); err != 0) {
    store_errorf_locked("%s multicast join on %s failed with error %d; that link hears only unicast queries",
                        family == AF_INET6 ? "IPv6" : "IPv4", l.name, err);
    return false;
  }
  // Set only after the join succeeded. While the bit is clear, send_on_link sends nothing to that
  // group on this link, and a later call may try the join again.
  l.joined |= role;
  return true;
}

void leave_locked(link_state& l, int fd, link_socket role, int family) REQUIRES(g_lock) {
  // Keeps the leave paired with a join that succeeded; a role whose join failed has nothing to
  // leave.
  if ((l.joined & role) == 0) return;
  leave_group_on(fd, family, l.index);
  l.joined &= static_cast<std::uint8_t>(~role);
}

// The roles of l that its addresses no longer carry are left, those they now
// carry joined; true when some membership is new.
bool fit_memberships_locked(link_state& l, const open_socket* sockets, int n) REQUIRES(g_lock) {
  // The join stands before the "|| fresh" below on purpose: the other way round, the first new
  // membership would short-circuit the joins of the remaining sockets.
  bool fresh = false;
  for (int i = 0; i < n; ++i) {
    if (has_family(l, sockets[i].family))
      fresh = join_locked(l, sockets[i].fd, sockets[i].role, sockets[i].family) || fresh;
    else
      leave_locked(l, sockets[i].fd, sockets[i].role, sockets[i].family);
  }
  return fresh;
}

void drop_locked(link_table& t, int slot, const open_socket* sockets, int n, bool present) REQUIRES(g_lock) {
  link_state& l = t.links[slot];
  // When the interface is gone its index names nothing to leave, so the membership bits just go
  // with the reset below.
  for (int i = 0; i < n; ++i)
    if (present)
      leave_locked(l, sockets[i].fd, sockets[i].role, sockets[i].family);
  l = link_state{};
  t.live &= ~link_bit(slot);
  ++t.generation;
}

// Searches from next_slot and wraps round. If slot 0 is taken and freed, the next link gets slot
// 1, not 0, so a slot number is not reused at once for another link. Gives -1 when every slot is
// live.
int free_slot_locked(link_table& t) REQUIRES(g_lock) {
  for (int k = 0; k < kMaxLinks; ++k) {
    const int slot = (t.next_slot + k) % kMaxLinks;
    if ((t.live & link_bit(slot)) == 0) {
      t.next_slot = (slot + 1) % kMaxLinks;
      return slot;
    }
  }
  return -1;
}

// Comparing with ' ' turns away control characters together with the space.
bool valid_name_char(char c) { return c != '/' && c != ':' && c != ',' && c > ' ' && c != 0x7f; }

}  // namespace

bool parse_link_names(const char* text, char* out, std::size_t cap, const char** why) {
  static constexpr const char* kBadName = "an interface name has 1 to 15 characters, none of them '/', ':' or white space";
  if (cap > 0) out[0] = '\0';
  if (text == nullptr || std::strspn(text, " ") == std::strlen(text)) return true;  // every link
  std::size_t used = 0;
  int names = 0;
  // The loop ends only by a return. Its step skips the comma, so "eth0," comes round once more
  // with an empty name and is refused, as is "eth0,,wlan0".
  for (const char* p = text;; ++p) {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',') ++p;
    const char* end = p;
    while (end > start && end[-1] == ' ') --end;
    const auto len = static_cast<std::size_t>(end - start);
    // The comparison over len characters matches exactly "." and "..", while a longer name may
    // begin with dots.
    bool ok = len > 0 && len < kInterfaceName && !(len <= 2 && std::strncmp(start, "..", len) == 0);
    for (const char* c = start; c < end && ok; ++c) ok = valid_name_char(*c);
    if (!ok) {
      *why = kBadName;
      // The names accepted before the bad one may already be in out, so its text means something
      // only when the result is true.
      return false;
    }
    // The 2 stands for a comma and the terminator. The first name is charged for a comma it does
    // not write, so "eth0" alone needs a cap of 6.
    if (++names > kMaxLinks || used + len + 2 > cap) {
      *why = "more interface names than the library runs links";
      return false;
    }
    if (used > 0) out[used++] = ',';
    std::memcpy(out + used, start, len);
    used += len;
    out[used] = '\0';
    if (*p == '\0') return true;
  }
}

link_changes links_sync_locked(link_table& t, const socket_set& s, const link_choice& choice, table_read how,
                               const link_leaving_hook& leaving) {
  candidate_list now;
  netlink_table_read(how, [&](const interface_table& table) { read_candidates(table, choice, &now); });
  open_socket sockets[4];
  const int n = open_sockets(s, sockets);
  link_changes out;
  // Links are dropped before new ones are added, so that the slots freed here can serve the second
  // loop. The interface index is what identifies a link: a renamed interface keeps its slot, while
  // one created again under the same name with another index is dropped and added anew.
  for (int slot = 0; slot < kMaxLinks; ++slot) {
    if ((t.live & link_bit(slot)) == 0) continue;
    link_state& l = t.links[slot];
    const candidate* c = find_candidate(now, l.index);
    if (c != nullptr && c->qualifies) {
      copy_text(l.name, c->name);
      // With unchanged addresses nothing else is touched: the generation stays, and a join that
      // failed earlier is not tried again here.
      if (same_addresses(l.addrs, c->addrs)) continue;
      l.addrs = c->addrs;
      ++t.generation;
      out.readdressed |= link_bit(slot);
      // A family that appeared is joined and one that vanished is left; only the first sets
      // gained, so a link can be readdressed without having gained.
      if (fit_memberships_locked(l, sockets, n)) out.gained |= link_bit(slot);
      continue;
    }
    const bool present = c != nullptr;
    const bool can_send = present && (c->flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
    // Must run before drop_locked, which leaves the groups and wipes the link the hook is given.
    if (leaving.fn != nullptr) leaving.fn(leaving.self, l, can_send);
    drop_locked(t, slot, sockets, n, present);
  }
  for (int i = 0; i < now.count; ++i) {
    const candidate& c = now.items[i];
    if (!c.qualifies || link_by_index_locked(t, c.index) != nullptr) continue;
    const int slot = free_slot_locked(t);
    // The table is full; the remaining interfaces can be taken by a later sync once a slot is
    // free.
    if (slot < 0) break;
    link_state& l = t.links[slot];
    l = link_state{};
    l.index = c.index;
    copy_text(l.name, c.name);
    l.addrs = c.addrs;
    l.fresh = true;
    t.live |= link_bit(slot);
    ++t.generation;
    // The result is not needed: a new link is reported as added, whichever of its joins succeeded.
    fit_memberships_locked(l, sockets, n);
    out.added |= link_bit(slot);
  }
  return out;
}

void links_join_socket_locked(link_table& t, int fd, link_socket role) {
  if (fd < 0) return;
  const int family = (role & kSockets6) != 0 ? AF_INET6 : AF_INET;
  for_each_link(t, t.live, [&](link_state& l) REQUIRES(g_lock) { join_locked(l, fd, role, family); });
}

void links_socket_closed_locked(link_table& t, link_socket role) {
  // Without this, join_locked would take a reopened socket for already joined and skip it.
  for (link_state& l : t.links) l.joined &= static_cast<std::uint8_t>(~role);
}

void links_clear_locked(link_table& t) {
  // No group is left and no hook is told; the kernel ends memberships when their sockets close.
  // next_slot stays, so the turn of the slots goes on from where it was.
  for (int slot = 0; slot < kMaxLinks; ++slot)
    if ((t.live & link_bit(slot)) != 0) t.links[slot] = link_state{};
  t.live = 0;
  ++t.generation;
}

link_state* link_by_index_locked(link_table& t, std::uint32_t index) {
  // 0 marks a free slot and is no interface's index.
  if (index == 0) return nullptr;
  for (int slot = 0; slot < kMaxLinks; ++slot)
    if ((t.live & link_bit(slot)) != 0 && t.links[slot].index == index) return &t.links[slot];
  return nullptr;
}

link_state* arrival_link_locked(link_table& t, const sender_info& from, bool to_group) {
  if (link_state* l = link_by_index_locked(t, from.ifindex)) return l;
  // A group address belongs to no single link, so the search by held address below could not place
  // the datagram.
  if (to_group) return nullptr;
  for (int slot = 0; slot < kMaxLinks; ++slot) {
    if ((t.live & link_bit(slot)) == 0) continue;
    link_state& l = t.links[slot];
    ipv4_address a4;
    ipv6_address a6;
    // Both forms are cut from the same bytes, but only the one that matches from.family is
    // compared.
    std::memcpy(a4.data(), from.local, 4);
    std::memcpy(a6.data(), from.local, 16);
    if (from.family == AF_INET6 ? holds(l.addrs, a6) : holds(l.addrs, a4)) return &l;
  }
  return nullptr;
}

// Pointer arithmetic: l must be an element of t.links itself, not a copy of one.
int link_slot(const link_table& t, const link_state& l) { return static_cast<int>(&l - t.links); }

namespace {

// Whether the interface holds an IPv4 address now. A link that has just lost
// its last one stays joined until the change has settled; what is sent there
// meanwhile would leave with another link's address as its source. The
// watched table is read without a system call or a wait.
bool holds_ipv4_now(std::uint32_t index) {
  bool held = false;
  netlink_table_read(table_read::recent, [&](const interface_table& t) {
    for (int i = 0; i < t.count4 && !held; ++i) held = t.v4[i].index == index;
  });
  return held;
}

}  // namespace

void send_on_link(const socket_set& s, link_sender who, const link_state& l, int port, const std::uint8_t* msg,
                  std::size_t len) {
  const bool responder = who == link_sender::responder;
  const int fd4 = responder ? s.sock4.load() : s.browse.load();
  const int fd6 = responder ? s.sock6.load() : s.browse6.load();
  // These bits must name the same sockets as the descriptors above, since joined records the
  // memberships of each socket separately.
  const std::uint8_t role4 = responder ? kResponder4 : kBrowse4;
  const std::uint8_t role6 = responder ? kResponder6 : kBrowse6;
  const auto port_n = htons(static_cast<std::uint16_t>(port));
  if (fd4 >= 0 && (l.joined & role4) != 0 && holds_ipv4_now(l.index)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port_n;
    inet_pton(AF_INET, kGroup4, &to.sin_addr);
    // sockaddr_in has no scope field, so the interface index goes along as an argument of its own.
    send_datagram(fd4, msg, len, reinterpret_cast<const sockaddr*>(&to), sizeof to, l.index);
  }
  // ff02::fb is link-scoped: the scope names the link.
  if (fd6 >= 0 && (l.joined & role6) != 0) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = port_n;
    inet_pton(AF_INET6, kGroup6, &to.sin6_addr);
    to.sin6_scope_id = l.index;
    send_datagram(fd6, msg, len, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

bool link_takes4_locked(const link_table& t, const link_state& l, const ipv4_address& a) { return takes(t, l, a); }

bool link_takes6_locked(const link_table& t, const link_state& l, const ipv6_address& a) { return takes(t, l, a); }

}  // namespace qmdns
