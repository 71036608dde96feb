// Following the network: see follow.h.
#include "responder/follow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "net/adapters.h"
#include "responder/bursts.h"
#include "base/core.h"
#include "events/events.h"
#include "loop/loop.h"
#include "net/netlink.h"
#include "net/socket.h"
#include "wide/wide_link.h"

namespace qmdns {

bool g_addr_auto = true;
bool g_addr6_auto = false;

namespace {

// Events come in bursts (an address removed and another added, a link
// created, addressed and brought up): they settle this long, then one check
// applies them all, well within a second of the first.
constexpr std::uint64_t kSettleMs = 100;

// The table's generation the last check started from.
std::atomic<std::uint64_t> g_follow_seen{0};
// The links up and running at the last check. Guarded by g_lock.
std::uint32_t g_links[kMaxInterfaces] GUARDED_BY(g_lock);
int g_link_count GUARDED_BY(g_lock) = 0;

// Notes the links that are up and running now; true when one of them was
// not at the last look: a cable plugged in, a link created or brought up.
bool note_links_locked() REQUIRES(g_lock) {
  std::uint32_t now[kMaxInterfaces];
  const int count = running_links(now);
  bool gained = false;
  for (int i = 0; i < count && !gained; ++i) {
    bool known = false;
    for (int k = 0; k < g_link_count && !known; ++k) known = g_links[k] == now[i];
    gained = !known;
  }
  std::memcpy(g_links, now, sizeof now[0] * static_cast<std::size_t>(count));
  g_link_count = count;
  return gained;
}

// Stores what auto-detection chooses now for the automatic addresses, with
// the goodbye of the records replaced; true when one changed. A host left
// without any IPv4 adapter keeps its last address: no link hears it anyway,
// and the one that comes back most likely has it again.
bool follow_addresses_locked(packet_buffer* pb, std::uint64_t* goodbye_len) REQUIRES(g_lock) {
  if (!g_addr_auto && !g_addr6_auto) return false;
  char want4[kLabelText] = "";
  char want6[kLabelText] = "";
  const bool found4 = choose_addresses(g_selected_if, want4, want6);
  const bool change4 = g_addr_auto && found4 && std::strcmp(want4, g_addr) != 0;
  const bool change6 = g_addr6_auto && std::strcmp(want6, g_addr6) != 0;
  if (!change4 && !change6) return false;
  *goodbye_len = build_address_goodbye_locked(pb, change4 ? g_addr : nullptr, change6 ? g_addr6 : nullptr);
  if (change4) {
    event_address_changed_locked(4, g_addr, want4);
    set_addr_locked(want4);
  }
  if (change6) {
    event_address_changed_locked(6, g_addr6, want6);
    copy_text(g_addr6, want6);
  }
  wide_link_changed();  // the zone's address records follow too
  return true;
}

}  // namespace

void follow_start_locked() REQUIRES(g_lock) {
  if (g_addr_auto || g_addr6_auto) auto_detect_addresses_locked(g_addr_auto, g_addr6_auto);
  g_follow_seen.store(netlink_table_generation());
  note_links_locked();
}

void follow_notice() {
  if (!loop_needed() || netlink_table_generation() == g_follow_seen.load()) return;
  follow_recheck();
}

void follow_recheck() { loop_schedule_by(job_kind::follow, 0, follow_check, mono_ms() + kSettleMs); }

void follow_check(std::uint64_t) {
  packet_buffer pb;
  std::uint64_t goodbye_len = 0;
  bool announce;
  {
    lock_hold hold;
    // Taken before the reads: a change that lands during them is checked again.
    g_follow_seen.store(netlink_table_generation());
    const bool gained = note_links_locked();
    const bool running = g_running.load() != 0 && g_sock.load() >= 0;
    const bool moved = running && follow_addresses_locked(&pb, &goodbye_len);
    const bool joined = rejoin_groups_locked(gained);
    announce = running && (moved || gained || joined);
  }
  if (!announce) return;
  // In a batch, the bursts leave their later copies to timed jobs instead of
  // pausing the loop.
  send_batch_begin();
  if (goodbye_len > 0) {
    // One copy: the announcement right behind it flushes the old record from
    // caches anyway (cache-flush bit, RFC 6762 10.2); a repeat would arrive
    // after the new address.
    lock_hold hold;
    if (g_sock.load() >= 0) send_multicast_locked(pb.data, goodbye_len);
  }
  send_announcements();
  send_batch_end();
}

std::uint64_t build_address_goodbye_locked(packet_buffer* pb, const char* old4, const char* old6) REQUIRES(g_lock) {
  char owner[kNameText];
  format_host_name(owner, g_hostname);
  dns_write_header(pb, 0, 0, kFlagsResponse);
  std::uint16_t count = 0;
  in_addr a4;
  if (old4 != nullptr && inet_pton(AF_INET, old4, &a4) == 1) {
    ipv4_address bytes;
    std::memcpy(bytes.data(), &a4.s_addr, 4);
    count = static_cast<std::uint16_t>(count + dns_add_a_record(pb, owner, bytes, 0));
  }
  if (old6 != nullptr && old6[0] != '\0') count = static_cast<std::uint16_t>(count + dns_add_aaaa_record(pb, owner, old6, 0));
  if (count == 0) return 0;
  dns_set_u16(pb, kAncountOffset, count);
  return pb->cursor;
}

}  // namespace qmdns
