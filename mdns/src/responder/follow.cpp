// SPDX-License-Identifier: MIT
// Following the network: see follow.h.
#include "responder/follow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "net/adapters.h"
#include "net/netlink.h"

namespace qmdns {

namespace {

// Events come in bursts (an address removed and another added, a link
// created, addressed and brought up): they settle this long, then one check
// applies them all, well within a second of the first.
constexpr std::uint64_t kSettleMs = 100;

// Stores the automatic first addresses that the status report shows, and
// tells the application when one changed. A host left without any IPv4
// adapter keeps its last address: no link hears it anyway, and the one that
// comes back most likely has it again.
void follow_first_addresses_locked(follow_state& f) REQUIRES(g_lock) {
  host_state& h = *f.host;
  if (!h.addr_auto && !h.addr6_auto) return;
  char want4[kLabelText] = "";
  char want6[kLabelText] = "";
  const bool found4 = choose_addresses(h.selected_if, want4, want6, h.interface_names);
  if (h.addr_auto && found4 && std::strcmp(want4, h.addr) != 0) {
    event_address_changed_locked(*f.events, 4, h.addr, want4);
    set_addr_locked(h, want4);
  }
  if (h.addr6_auto && std::strcmp(want6, h.addr6) != 0) {
    event_address_changed_locked(*f.events, 6, h.addr6, want6);
    copy_text(h.addr6, want6);
  }
}

// The addresses of gone that now no longer has.
host_identity lost_addresses(const host_identity& gone, const host_identity& now) {
  host_identity lost = gone;
  lost.count4 = lost.count6 = 0;
  for (int i = 0; i < gone.count4; ++i) {
    bool kept = false;
    for (int k = 0; k < now.count4 && !kept; ++k) kept = gone.addr4[i] == now.addr4[k];
    if (!kept) add_identity_addr4(&lost, gone.addr4[i]);
  }
  for (int i = 0; i < gone.count6; ++i) {
    bool kept = false;
    for (int k = 0; k < now.count6 && !kept; ++k) kept = gone.addr6[i] == now.addr6[k];
    if (!kept) add_identity_addr6(&lost, gone.addr6[i]);
  }
  return lost;
}

// A link is dropped: its goodbyes go while it still carries datagrams, and
// nothing still to go is sent to its slot.
void link_leaving(void* self, link_state& l, bool can_send) NO_THREAD_SAFETY_ANALYSIS {  // under the sync's g_lock
  follow_state& f = *static_cast<follow_state*>(self);
  if (can_send && responder_live(*f.sockets)) goodbye_link_locked(*f.bursts, l, live_services_locked(*f.services));
  bursts_forget_link_locked(*f.bursts, link_slot(*f.links, l));
}

// Reads the links and says on each what changed there: the goodbyes of the
// addresses a link lost (one copy: the announcement right behind it flushes
// the old record from caches anyway, RFC 6762 10.2, and a repeat would
// arrive after the new address), then the announcement; a new link is probed.
// The links, of those noted before, that publish other addresses now.
link_set readdressed_locked(follow_state& f) REQUIRES(g_lock) {
  link_set set = 0;
  for_each_link(*f.links, f.links->live, [&](link_state& l) REQUIRES(g_lock) {
    const int slot = link_slot(*f.links, l);
    if (f.before_index[slot] == l.index && !same_addresses(f.before[slot], link_identity_locked(*f.host, *f.links, l)))
      set |= link_bit(slot);
  });
  return set;
}

void follow_links_locked(follow_state& f, table_read how) REQUIRES(g_lock) {
  link_table& t = *f.links;
  const bool running = responder_live(*f.sockets);
  if (running) follow_snapshot_locked(f);
  const link_changes changes =
      links_sync_locked(t, *f.sockets, link_choice_locked(*f.host), how, link_leaving_hook{link_leaving, &f});
  if (changes.added != 0 && f.on_added.fn != nullptr) f.on_added.fn(f.on_added.self, changes.added);
  if (!running) return;
  follow_first_addresses_locked(f);
  const link_set readdressed = readdressed_locked(f);
  follow_withdraw_lost_locked(f, withdrawal::once);
  if (readdressed != 0 || changes.added != 0) f.host->on_change();  // the zone's address records follow too
  if (changes.added != 0) probe_links_locked(*f.probe);
  if (const link_set announce = changes.gained | readdressed; announce != 0) announce_links_locked(*f.probe, announce);
}

}  // namespace

void follow_snapshot_locked(follow_state& f) {
  link_table& t = *f.links;
  for (int slot = 0; slot < kMaxLinks; ++slot) {
    f.before_index[slot] = 0;
    if ((t.live & link_bit(slot)) == 0) continue;
    f.before_index[slot] = t.links[slot].index;
    f.before[slot] = link_identity_locked(*f.host, t, t.links[slot]);
  }
}

bool follow_withdraw_lost_locked(follow_state& f, withdrawal how) {
  link_table& t = *f.links;
  const bool burst = how != withdrawal::once;
  burst_builder goodbyes(*f.bursts);
  bool any = false;
  for_each_link(t, t.live, [&](link_state& l) REQUIRES(g_lock) {
    const int slot = link_slot(t, l);
    if (f.before_index[slot] != l.index) return;
    const host_identity& now = link_identity_locked(*f.host, t, l);
    host_identity lost = lost_addresses(f.before[slot], now);
    if (how == withdrawal::unreplaced_only) {
      if (now.has_addr4()) lost.count4 = 0;
      if (now.has_addr6()) lost.count6 = 0;
    }
    packet_buffer pb;
    if (build_addresses_goodbye(&pb, now, lost) == 0) return;
    any = true;
    if (!burst || !goodbyes.add(pb.data, pb.cursor, link_bit(slot))) send_multicast_locked(*f.bursts, l, pb.data, pb.cursor);
  });
  if (burst) goodbyes.send_locked(kGoodbyeCopies, kGoodbyePauseMs);
  return any;
}

namespace {

}  // namespace

void follow_check(void* self, std::uint64_t) {
  follow_state& f = *static_cast<follow_state*>(self);
  lock_hold hold;
  // Taken before the reads: a change that lands during them is checked again.
  f.seen.store(netlink_table_generation());
  follow_links_locked(f, table_read::current);
}

void follow_start_locked(follow_state& f) {
  const host_state& h = *f.host;
  if (h.addr_auto || h.addr6_auto) auto_detect_addresses_locked(*f.host, h.addr_auto, h.addr6_auto);
  f.seen.store(netlink_table_generation());
  links_sync_locked(*f.links, *f.sockets, link_choice_locked(*f.host), table_read::exact,
                    link_leaving_hook{link_leaving, &f});
  for_each_link(*f.links, f.links->live, [](link_state& l) { l.fresh = true; });
}

void follow_links_now_locked(follow_state& f) {
  f.seen.store(netlink_table_generation());
  follow_links_locked(f, table_read::exact);
}

void follow_notice(void* self) {
  follow_state& f = *static_cast<follow_state*>(self);
  const socket_set& s = *f.sockets;
  const bool loop_needed = s.sock4.load() >= 0 || s.browse.load() >= 0;
  if (!loop_needed || netlink_table_generation() == f.seen.load()) return;
  follow_recheck(f);
}

void follow_recheck(follow_state& f) {
  loop_schedule_by(*f.loop, job_kind::follow, 0, follow_check, &f, mono_ms() + kSettleMs);
}

std::uint64_t build_addresses_goodbye(packet_buffer* pb, const host_identity& host, const host_identity& gone) {
  wire_writer w(pb->data);
  name_table names;
  w.compress(names);
  w.header(0, kFlagsResponse);
  std::uint16_t count = 0;
  for (int i = 0; i < gone.count4; ++i)
    count = static_cast<std::uint16_t>(count + dns_add_a_record(w, host.wire, gone.addr4[i], 0));
  for (int i = 0; i < gone.count6; ++i)
    count = static_cast<std::uint16_t>(count + dns_add_aaaa_record(w, host.wire, gone.addr6[i], 0));
  pb->cursor = w.size();
  if (count == 0) return 0;
  w.set_u16(kAncountOffset, count);
  return pb->cursor;
}

std::uint64_t build_address_goodbye(packet_buffer* pb, const host_identity& host, const char* old4, const char* old6) {
  host_identity gone;
  make_host_identity(host.label, old4, old6 != nullptr && old6[0] != '\0' ? old6 : nullptr, &gone);
  return build_addresses_goodbye(pb, host, gone);
}

}  // namespace qmdns
