// Following the network: see follow.h.
#include "responder/follow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "net/adapters.h"
#include "net/netlink.h"
#include "responder/probe.h"

namespace qmdns {

namespace {

// Events come in bursts (an address removed and another added, a link
// created, addressed and brought up): they settle this long, then one check
// applies them all, well within a second of the first.
constexpr std::uint64_t kSettleMs = 100;

// Notes the links that are up and running now; true when one of them was
// not at the last look: a cable plugged in, a link created or brought up.
bool note_links_locked(follow_state& f) REQUIRES(g_lock) {
  std::uint32_t now[kMaxInterfaces];
  const int count = running_links(now);
  bool gained = false;
  for (int i = 0; i < count && !gained; ++i) {
    bool known = false;
    for (int k = 0; k < f.link_count && !known; ++k) known = f.links[k] == now[i];
    gained = !known;
  }
  std::memcpy(f.links, now, sizeof now[0] * static_cast<std::size_t>(count));
  f.link_count = count;
  return gained;
}

// Stores what auto-detection chooses now for the automatic addresses, with
// the goodbye of the records replaced; true when one changed. A host left
// without any IPv4 adapter keeps its last address: no link hears it anyway,
// and the one that comes back most likely has it again.
bool follow_addresses_locked(follow_state& f, packet_buffer* pb, std::uint64_t* goodbye_len) REQUIRES(g_lock) {
  host_state& h = *f.host;
  if (!h.addr_auto && !h.addr6_auto) return false;
  char want4[kLabelText] = "";
  char want6[kLabelText] = "";
  const bool found4 = choose_addresses(h.selected_if, want4, want6);
  const bool change4 = h.addr_auto && found4 && std::strcmp(want4, h.addr) != 0;
  const bool change6 = h.addr6_auto && std::strcmp(want6, h.addr6) != 0;
  if (!change4 && !change6) return false;
  *goodbye_len = build_address_goodbye(pb, host_identity_locked(h), change4 ? h.addr : nullptr,
                                       change6 ? h.addr6 : nullptr);
  if (change4) {
    event_address_changed_locked(*f.events, 4, h.addr, want4);
    set_addr_locked(h, want4);
  }
  if (change6) {
    event_address_changed_locked(*f.events, 6, h.addr6, want6);
    copy_text(h.addr6, want6);
  }
  h.on_change();  // the zone's address records follow too
  return true;
}

}  // namespace

void follow_check(void* self, std::uint64_t) {
  follow_state& f = *static_cast<follow_state*>(self);
  lock_hold hold;
  // Taken before the reads: a change that lands during them is checked again.
  f.seen.store(netlink_table_generation());
  const bool gained = note_links_locked(f);
  const bool running = responder_live(*f.sockets);
  packet_buffer pb;
  std::uint64_t goodbye_len = 0;
  const bool moved = running && follow_addresses_locked(f, &pb, &goodbye_len);
  const host_state& h = *f.host;
  const bool joined = rejoin_groups(*f.sockets, h.selected_if, h.addr, preferred_ipv6_index(h.addr6), gained);
  if (!running || !(moved || gained || joined)) return;
  // One copy: the announcement right behind it flushes the old record from
  // caches anyway (cache-flush bit, RFC 6762 10.2); a repeat would arrive
  // after the new address.
  if (goodbye_len > 0) send_multicast_locked(*f.bursts, pb.data, goodbye_len);
  announce_locked(*f.bursts);
}

void follow_start_locked(follow_state& f) {
  const host_state& h = *f.host;
  if (h.addr_auto || h.addr6_auto) auto_detect_addresses_locked(*f.host, h.addr_auto, h.addr6_auto);
  f.seen.store(netlink_table_generation());
  note_links_locked(f);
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

std::uint64_t build_address_goodbye(packet_buffer* pb, const host_identity& host, const char* old4, const char* old6) {
  wire_writer w(pb->data);
  w.header(0, kFlagsResponse);
  std::uint16_t count = 0;
  in_addr a4;
  if (old4 != nullptr && inet_pton(AF_INET, old4, &a4) == 1) {
    ipv4_address bytes;
    std::memcpy(bytes.data(), &a4.s_addr, 4);
    count = static_cast<std::uint16_t>(count + dns_add_a_record(w, host.wire, bytes, 0));
  }
  ipv6_address a6;
  if (old6 != nullptr && old6[0] != '\0' && inet_pton(AF_INET6, old6, a6.data()) == 1)
    count = static_cast<std::uint16_t>(count + dns_add_aaaa_record(w, host.wire, a6, 0));
  pb->cursor = w.size();
  if (count == 0) return 0;
  w.set_u16(kAncountOffset, count);
  return pb->cursor;
}

}  // namespace qmdns
