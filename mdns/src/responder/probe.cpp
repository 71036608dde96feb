// Claiming unique names (RFC 6762, sections 8 and 9). Every name that is not
// ours yet (the host name at start, after a rename or a new label; a new
// service's instance name) waits in one probe round: a random 0-250 ms, then
// three probes 250 ms apart, each asking for all such names with the records
// we propose in the authority section. 250 ms after the third, with nobody
// objecting, the names are ours and the whole record set is announced three
// times, 100 ms apart. The round and the announcement are jobs of the loop.
#include "responder/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "responder/bursts.h"
#include "wire/codec.h"
#include "events/events.h"
#include "loop/loop.h"
#include "net/netlink.h"
#include "records/records.h"
#include "net/source_check.h"
#include "wide/wide_link.h"

namespace qmdns {

namespace {

constexpr std::uint64_t kStepOwner = 0;      // the round's next step
constexpr std::uint64_t kAnnounceOwner = 1;  // the announcement after it
constexpr std::uint16_t kQuestionUnicast = 0x8000;
// A record set under one name is small: the host has A and AAAA, a service
// SRV and TXT. A peer's set longer than this is compared by its first records.
constexpr int kMaxSetRecords = 8;
// The authority records of a peer's probe looked at; a longer list is cut.
constexpr int kMaxProbeRecords = 32;
constexpr std::size_t kMaxRdata = kSrvFixed + kWireName;

struct round_state {
  bool active;  // some name waits for, or is under, probing
  int sent;     // probes sent in this round
  std::uint64_t last_rename_ms;
  std::uint64_t conflicts[kBackoffConflicts];  // ring of the latest conflict times
  int conflicts_seen;
  bool backing_off;
};
round_state g_round GUARDED_BY(g_lock) = {};
bool g_host_probing GUARDED_BY(g_lock) = false;
bool g_host_rename_due GUARDED_BY(g_lock) = false;
std::uint64_t g_host_defended_ms GUARDED_BY(g_lock) = 0;

bool responder_live() { return g_running.load() != 0 && g_sock.load() >= 0; }

std::uint32_t random_below(std::uint32_t n) {
  std::uint32_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
    r = static_cast<std::uint32_t>(mono_ms() * 2654435761u);
  return n == 0 ? 0 : r % n;
}

// ---- record bytes ------------------------------------------------------------------

// The name at offset written out uncompressed into out (at most cap bytes);
// its length, or 0 when it cannot be read. Jumps are bounded, as in every
// name reader: a loop of pointers must end.
std::size_t expand_name(const std::uint8_t* msg, std::size_t len, std::size_t at, std::uint8_t* out, std::size_t cap) {
  std::size_t n = 0;
  for (int jumps = 0; jumps < 64;) {
    if (at >= len) return 0;
    const std::uint8_t b = msg[at];
    if ((b & 0xC0) == 0xC0) {
      if (at + 1 >= len) return 0;
      at = static_cast<std::size_t>((b & 0x3F) << 8 | msg[at + 1]);
      ++jumps;
      continue;
    }
    if ((b & 0xC0) != 0 || at + 1 + b > len || n + 1 + b > cap) return 0;
    std::memcpy(out + n, msg + at, 1 + static_cast<std::size_t>(b));
    n += 1 + static_cast<std::size_t>(b);
    if (b == 0) return n;
    at += 1 + static_cast<std::size_t>(b);
  }
  return 0;
}

// A received record as the tie-break compares it; an SRV's target is
// expanded into scratch. False when its data cannot be read.
bool received_rr(const message_view& msg, const record_view& rec, std::uint8_t (&scratch)[kMaxRdata], rr_bytes* out) {
  *out = rr_bytes{rec.rclass, rec.type, msg.msg + rec.rdata, rec.rdlength};
  if (rec.type != kTypeSrv) return true;
  if (rec.rdlength < kSrvFixed) return false;
  std::memcpy(scratch, msg.msg + rec.rdata, kSrvFixed);
  const std::size_t n = expand_name(msg.msg, msg.len, rec.rdata + kSrvFixed, scratch + kSrvFixed, kWireName);
  if (n == 0) return false;
  *out = rr_bytes{rec.rclass, rec.type, scratch, static_cast<std::uint16_t>(kSrvFixed + n)};
  return true;
}

// Our SRV RDATA: priority 0, weight 0, the port, the host's name.
rr_bytes own_srv(const service_entry& s, const host_identity& host, std::uint8_t (&scratch)[kMaxRdata]) {
  std::memset(scratch, 0, 4);
  scratch[4] = static_cast<std::uint8_t>(s.port >> 8);
  scratch[5] = static_cast<std::uint8_t>(s.port);
  std::memcpy(scratch + kSrvFixed, host.wire.bytes, host.wire.len);
  return {kClassIn, kTypeSrv, scratch, static_cast<std::uint16_t>(kSrvFixed + host.wire.len)};
}

rr_bytes own_txt(const service_entry& s) {
  return {kClassIn, kTypeTxt, s.txt_wire, static_cast<std::uint16_t>(s.txt_len)};
}

int host_set(const host_identity& host, rr_bytes (&out)[kMaxSetRecords]) {
  int n = 0;
  if (host.has_addr4) out[n++] = {kClassIn, kTypeA, host.addr4.data(), 4};
  if (host.has_addr6) out[n++] = {kClassIn, kTypeAaaa, host.addr6.data(), 16};
  return n;
}

// ---- the sender -----------------------------------------------------------------------

// Our own datagrams come back through multicast loopback, from one of the
// host's own addresses (over IPv6 its link-local one); what they say may
// already be out of date (a burst built before a change).
bool sent_by_us_locked(const sender_info* from) REQUIRES(g_lock) {
  if (from == nullptr) return false;
  const bool v6 = from->family == AF_INET6;
  const std::uint8_t* addr =
      v6 ? reinterpret_cast<const sockaddr_in6*>(&from->address)->sin6_addr.s6_addr
         : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&from->address)->sin_addr);
  char text[kLabelText] = "";
  inet_ntop(from->family, addr, text, sizeof text);
  bool own = std::strcmp(text, v6 ? g_addr6 : g_addr) == 0;  // what we publish, wherever it lives
  if (!own) netlink_table_read(table_read::current, [&](const interface_table& t) {
    const interface_address* rows = v6 ? t.v6 : t.v4;
    const int count = v6 ? t.count6 : t.count4;
    for (int i = 0; i < count && !own; ++i) own = std::memcmp(rows[i].local, addr, v6 ? 16 : 4) == 0;
  });
  return own;
}

// ---- the round ------------------------------------------------------------------------

void probe_step(std::uint64_t);
void announce_step(std::uint64_t);

bool any_rename_due_locked() REQUIRES(g_lock);

void schedule_step_locked(std::uint64_t due) REQUIRES(g_lock) {
  loop_cancel(job_kind::probe, kStepOwner);
  loop_schedule(job{job_kind::probe, probe_step, kStepOwner, due, 0, 0});
}

std::uint64_t next_rename_allowed_locked(std::uint64_t now) REQUIRES(g_lock) {
  if (!g_round.backing_off) return now;
  return std::max(now, g_round.last_rename_ms + kBackoffPauseMs);
}

// (Re)starts the round for every name marked probing: the random delay of
// RFC 6762, 8.1 keeps hosts that start together from probing in step.
void start_round_locked() REQUIRES(g_lock) {
  if (!responder_live()) return;
  const std::uint64_t now = mono_ms();
  g_round.active = true;
  g_round.sent = 0;
  loop_cancel(job_kind::probe, kAnnounceOwner);
  // A rename waiting out the back-off keeps its later step, which probes.
  if (any_rename_due_locked() && loop_job_due(job_kind::probe, kStepOwner, nullptr)) return;
  schedule_step_locked(now + random_below(kProbeMaxDelayMs + 1));
}

std::size_t put_question(packet_buffer* pb, const wire_name& name) {
  if (name.len == 0 || pb->cursor + name.len + 4 > kMaxMessage) return 0;
  std::memcpy(pb->data + pb->cursor, name.bytes, name.len);
  pb->cursor += name.len;
  const std::uint8_t tail[4] = {0, kTypeAny, static_cast<std::uint8_t>((kQuestionUnicast | kClassIn) >> 8),
                                static_cast<std::uint8_t>(kClassIn)};
  std::memcpy(pb->data + pb->cursor, tail, sizeof tail);
  pb->cursor += sizeof tail;
  return 1;
}

// Writes the record of key, owned by owner, as published (its writer sets the
// cache-flush bit), and clears the bit: the records of a probe claim nothing
// yet. Owners go out uncompressed, so CLASS sits right after the owner and TYPE.
int put_proposed(packet_buffer* pb, const host_identity& host, std::span<const service_entry> services, record_key key,
                 const wire_name& owner) {
  const std::uint64_t mark = pb->cursor;
  if (write_record(pb, host, services, key, kLiveTtls) == 0) return 0;
  pb->data[mark + owner.len + 2] &= 0x7F;
  return 1;
}

// A name's question and its proposed records, written at the ends of the
// questions (pb) and of the authority section (auth); false, with both left
// as they were, when they do not fit.
template <class Records>
bool put_name_locked(packet_buffer* pb, packet_buffer* auth, const wire_name& name, Records records, int* count) {
  const std::uint64_t q_mark = pb->cursor, a_mark = auth->cursor;
  int written = 0;
  if (put_question(pb, name) != 0 && records(auth, &written)) {
    *count += written;
    return true;
  }
  pb->cursor = q_mark;
  auth->cursor = a_mark;
  return false;
}

// The probe message that begins at name *next (0 the host, i + 1 service i)
// among those under probing, holding each name whole with its records, and
// no more than one Ethernet frame's payload where a name fits (RFC 6762,
// 17); *next moves past the names it holds. Its length, or 0 when no name
// is left.
std::uint64_t build_probe_locked(packet_buffer* pb, int* next) REQUIRES(g_lock) {
  const host_identity& host = host_identity_locked();
  const std::span<const service_entry> services = live_services_locked();
  dns_write_header(pb, 0, 0, 0);
  packet_buffer auth;
  auth.cursor = 0;
  int questions = 0, records = 0;
  const int names = static_cast<int>(services.size()) + 1;
  for (; *next < names; ++*next) {
    const int at = *next;
    if (at == 0 ? !g_host_probing : !services[at - 1].probing) continue;
    const std::uint64_t q_mark = pb->cursor, a_mark = auth.cursor;
    const int r_mark = records;
    bool fits;
    if (at == 0) {
      fits = put_name_locked(pb, &auth, host.wire, [&](packet_buffer* a, int* n) {
        if (host.has_addr4) {
          if (put_proposed(a, host, services, kKeyHostA, host.wire) == 0) return false;
          ++*n;
        }
        if (host.has_addr6) {
          if (put_proposed(a, host, services, kKeyHostAaaa, host.wire) == 0) return false;
          ++*n;
        }
        return true;
      }, &records);
    } else {
      const std::size_t index = static_cast<std::size_t>(at - 1);
      const service_entry& s = services[index];
      fits = put_name_locked(pb, &auth, s.full_instance, [&](packet_buffer* a, int* n) {
        const bool ok =
            put_proposed(a, host, services, service_key(index, service_record::srv), s.full_instance) != 0 &&
            put_proposed(a, host, services, service_key(index, service_record::txt), s.full_instance) != 0;
        if (ok) *n += 2;
        return ok;
      }, &records);
    }
    const bool room = pb->cursor + auth.cursor <= (questions == 0 ? kMaxMessage : kRecordMessageTarget);
    if (fits && room) {
      ++questions;
      continue;
    }
    pb->cursor = q_mark;
    auth.cursor = a_mark;
    records = r_mark;
    if (questions == 0) continue;  // a name that fits no message is passed over
    break;
  }
  if (questions == 0) return 0;
  std::memcpy(pb->data + pb->cursor, auth.data, auth.cursor);
  pb->cursor += auth.cursor;
  dns_set_u16(pb, kQdcountOffset, static_cast<std::uint16_t>(questions));
  dns_set_u16(pb, kNscountOffset, static_cast<std::uint16_t>(records));
  return pb->cursor;
}

void rename_host_locked() REQUIRES(g_lock) {
  // Saturates rather than overflows: a host on the link that keeps claiming
  // our name could otherwise run the count, and the label's number, past
  // INT32_MAX.
  if (g_conflict_count < INT32_MAX - 1) ++g_conflict_count;
  format_text(g_hostname, sizeof g_hostname, "quenlith-%d", static_cast<int>(g_conflict_count + 1));
  event_host_renamed_locked(g_hostname);
  wide_link_changed();  // the zone follows the link's name
  g_host_defended_ms = 0;
}

bool instance_taken_locked(const service_entry& s, const char* name) REQUIRES(g_lock) {
  for (const service_entry& other : live_services_locked())
    if (&other != &s && strcasecmp(other.type, s.type) == 0 && strcasecmp(other.name, name) == 0) return true;
  return false;
}

void rename_service_locked(service_entry& s) REQUIRES(g_lock) {
  char name[kLabelText];
  next_instance_name(s.name, name);
  // Never onto another of our own services of the same type.
  for (int i = 0; i < kMaxServices && instance_taken_locked(s, name); ++i) {
    char again[kLabelText];
    next_instance_name(name, again);
    copy_text(name, again);
  }
  rename_service_entry(s, name);  // the same service under its new name
  s.defended_ms = 0;
}

// Renames the names whose rename waited out the back-off. True when one did.
bool apply_due_renames_locked(std::uint64_t now) REQUIRES(g_lock) {
  bool any = false;
  if (g_host_rename_due) {
    g_host_rename_due = false;
    rename_host_locked();
    any = true;
  }
  for (int i = 0; i < g_service_count && i < kMaxServices; ++i) {
    service_entry& s = g_services[i];
    if (!s.rename_due) continue;
    s.rename_due = false;
    rename_service_locked(s);
    any = true;
  }
  if (any) g_round.last_rename_ms = now;
  return any;
}

bool any_rename_due_locked() REQUIRES(g_lock) {
  if (g_host_rename_due) return true;
  for (const service_entry& s : live_services_locked())
    if (s.rename_due) return true;
  return false;
}

void claim_all_locked() REQUIRES(g_lock) {
  g_host_probing = false;
  for (int i = 0; i < g_service_count && i < kMaxServices; ++i) g_services[i].probing = false;
  g_round.active = false;
  loop_cancel(job_kind::probe, kAnnounceOwner);
  loop_schedule(job{job_kind::probe, announce_step, kAnnounceOwner, mono_ms(), kAnnounceCopies - 1, kAnnouncePauseMs});
}

void probe_step(std::uint64_t) {
  lock_hold hold;
  if (!responder_live() || !g_round.active) return;
  const std::uint64_t now = mono_ms();
  if (any_rename_due_locked()) {
    if (next_rename_allowed_locked(now) > now) {
      schedule_step_locked(next_rename_allowed_locked(now));
      return;
    }
    apply_due_renames_locked(now);
    g_round.sent = 0;
  }
  if (g_round.sent < kProbeCount) {
    packet_buffer pb;
    int next = 0, messages = 0;
    for (std::uint64_t len; (len = build_probe_locked(&pb, &next)) > 0; ++messages) send_multicast_locked(pb.data, len);
    if (messages == 0) {
      g_round.active = false;
      return;
    }
    ++g_round.sent;
    schedule_step_locked(now + kProbeIntervalMs);
    return;
  }
  claim_all_locked();
}

void announce_step(std::uint64_t) {
  lock_hold hold;
  if (!responder_live() || g_round.active) return;  // a new round announces when it ends
  announce_copy_locked();
}

// ---- conflicts -----------------------------------------------------------------------

// The back-off begins with the 15th conflict within 10 s and lasts until
// 10 s pass without one: slowed down to one rename per 5 s, a claimant that
// never yields would otherwise fall below the rate that began it, and the
// quick renames would start over.
void note_conflict_locked(std::uint64_t now) REQUIRES(g_lock) {
  round_state& r = g_round;
  if (r.conflicts_seen > 0 && now - r.conflicts[(r.conflicts_seen - 1) % kBackoffConflicts] >= kBackoffWindowMs)
    r.backing_off = false;
  r.conflicts[r.conflicts_seen % kBackoffConflicts] = now;
  ++r.conflicts_seen;
  if (r.conflicts_seen >= 2 * kBackoffConflicts) r.conflicts_seen -= kBackoffConflicts;
  // The oldest of the ring is the slot the next conflict overwrites.
  const std::uint64_t oldest = r.conflicts[r.conflicts_seen % kBackoffConflicts];
  if (r.conflicts_seen >= kBackoffConflicts && now - oldest < kBackoffWindowMs) r.backing_off = true;
}

// The name of s (the host's when s is null) is lost: take the next one now,
// or, during the back-off, when the pause ends (the round stops meanwhile,
// so the lost name is never claimed). True when renamed now.
bool yield_locked(service_entry* s) REQUIRES(g_lock) {
  bool& probing = s != nullptr ? s->probing : g_host_probing;
  bool& due = s != nullptr ? s->rename_due : g_host_rename_due;
  const bool live = responder_live();
  const std::uint64_t now = mono_ms();
  if (live) note_conflict_locked(now);
  if (live && next_rename_allowed_locked(now) > now) {
    probing = true;
    due = true;
    g_round.active = true;
    g_round.sent = 0;
    loop_cancel(job_kind::probe, kAnnounceOwner);
    schedule_step_locked(next_rename_allowed_locked(now));
    return false;
  }
  if (s != nullptr)
    rename_service_locked(*s);
  else
    rename_host_locked();
  g_round.last_rename_ms = now;
  if (live) {
    probing = true;
    start_round_locked();
  }
  return true;
}

// A name we hold, claimed by a record whose data sorts after ours: we keep
// the name and announce ours again at once. A claim heard again a while
// after that is a claimant that does not yield; then we do. True when the
// caller must yield.
bool defend_locked(std::uint64_t* defended_ms, const std::uint8_t* msg, std::size_t len) REQUIRES(g_lock) {
  const std::uint64_t now = mono_ms();
  if (*defended_ms != 0 && now - *defended_ms < kBackoffWindowMs) {
    // Within the grace: later copies of the burst we already answered.
    return now - *defended_ms >= kDefendGraceMs;
  }
  *defended_ms = now;
  if (len > 0 && responder_live()) send_multicast_locked(msg, len);
  return false;
}

bool host_data_is_ours_locked(const message_view& msg, const record_view& rec, const host_identity& host)
    REQUIRES(g_lock) {
  const std::uint8_t* rdata = msg.msg + rec.rdata;
  if (rec.type == kTypeA) {
    if (rec.rdlength != 4) return true;  // not an address: no claim on it
    char addr[kLabelText] = "";
    inet_ntop(AF_INET, rdata, addr, sizeof addr);
    return addr_published_recently_locked(addr);
  }
  if (rec.type == kTypeAaaa) {
    if (rec.rdlength != 16) return true;
    return host.has_addr6 && std::memcmp(rdata, host.addr6.data(), 16) == 0;
  }
  return true;
}

// The authority records of a probe whose owner is name, as the tie-break
// compares them; how many there are.
int probe_set(const message_view& query, const expanded_name* owners, int owner_count, const wire_name& name,
              std::uint8_t (&scratch)[kMaxSetRecords][kMaxRdata], rr_bytes (&out)[kMaxSetRecords]) {
  int n = 0;
  const record_view* auth = query.records + query.section_records[0];
  for (int i = 0; i < owner_count && n < kMaxSetRecords; ++i) {
    if (!same_wire_name(owners[i], name)) continue;
    if (received_rr(query, auth[i], scratch[n], &out[n])) ++n;
  }
  return n;
}

}  // namespace

// ---- pure ----------------------------------------------------------------------------

bool expand_owner(const message_view& msg, std::size_t offset, expanded_name* out) {
  out->len = static_cast<std::uint16_t>(expand_name(msg.msg, msg.len, offset, out->bytes, kWireName));
  return out->len != 0;
}

bool same_wire_name(const expanded_name& a, const wire_name& b) {
  if (a.len == 0 || a.len != b.len) return false;
  // Label lengths are below 64 and so never letters: one folded comparison
  // covers both (RFC 1035, 2.3.3: ASCII letters compare without case).
  for (std::uint16_t i = 0; i < a.len; ++i) {
    const auto fold = [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; };
    if (fold(a.bytes[i]) != fold(b.bytes[i])) return false;
  }
  return true;
}

int compare_rr(const rr_bytes& a, const rr_bytes& b) {
  const std::uint16_t ca = a.rclass & 0x7FFF, cb = b.rclass & 0x7FFF;
  if (ca != cb) return ca < cb ? -1 : 1;
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  const std::size_t n = std::min(a.len, b.len);
  const int c = n == 0 ? 0 : std::memcmp(a.data, b.data, n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.len != b.len) return a.len < b.len ? -1 : 1;
  return 0;
}

int compare_record_sets(std::span<rr_bytes> ours, std::span<rr_bytes> theirs) {
  auto before = [](const rr_bytes& a, const rr_bytes& b) { return compare_rr(a, b) < 0; };
  std::sort(ours.begin(), ours.end(), before);
  std::sort(theirs.begin(), theirs.end(), before);
  const std::size_t n = std::min(ours.size(), theirs.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const int c = compare_rr(ours[i], theirs[i]); c != 0) return c;
  if (ours.size() == theirs.size()) return 0;
  return ours.size() < theirs.size() ? -1 : 1;
}

void next_instance_name(const char* name, char (&out)[kLabelText]) {
  std::size_t len = strnlen(name, kMaxLabel);
  long number = 2;
  // An existing " (N)" at the end counts on from N.
  if (len >= 4 && name[len - 1] == ')') {
    std::size_t open = len - 1;
    while (open > 0 && name[open - 1] >= '0' && name[open - 1] <= '9') --open;
    if (open >= 2 && open < len - 1 && name[open - 1] == '(' && name[open - 2] == ' ' && len - 1 - open < 9) {
      number = std::strtol(name + open, nullptr, 10) + 1;
      len = open - 2;
    }
  }
  char suffix[16];
  const int slen = format_text(suffix, sizeof suffix, " (%ld)", number);
  std::size_t base = std::min(len, kMaxLabel - static_cast<std::size_t>(slen));
  // Never split a UTF-8 character: step back over continuation bytes.
  if (base < len)
    while (base > 0 && (static_cast<unsigned char>(name[base]) & 0xC0) == 0x80) --base;
  std::memcpy(out, name, base);
  std::memcpy(out + base, suffix, static_cast<std::size_t>(slen) + 1);
}

// ---- probing -------------------------------------------------------------------------

void probe_host_locked() {
  if (!responder_live()) return;
  g_host_probing = true;
  start_round_locked();
}

void probe_service_locked(int index) {
  if (index < 0 || index >= g_service_count || !responder_live()) return;
  g_services[index].probing = true;
  start_round_locked();
}

void probe_all_locked() {
  if (!responder_live()) return;
  g_host_probing = true;
  for (int i = 0; i < g_service_count && i < kMaxServices; ++i) g_services[i].probing = true;
  start_round_locked();
}

void probe_cancel_locked() {
  loop_cancel(job_kind::probe, kStepOwner);
  loop_cancel(job_kind::probe, kAnnounceOwner);
  // A stopped responder claims nothing; a start begins its conflict count anew.
  g_round = round_state{};
  g_host_probing = false;
  g_host_rename_due = false;
  for (int i = 0; i < kMaxServices; ++i) {
    g_services[i].probing = false;
    g_services[i].rename_due = false;
  }
}

bool probe_host_pending_locked() { return g_host_probing; }
bool probe_round_active_locked() { return g_round.active; }
bool probe_settled_locked() { return !g_round.active && !loop_job_due(job_kind::probe, kAnnounceOwner, nullptr); }

void announce_change() {
  {
    lock_hold hold;
    if (!responder_live() || g_round.active) return;
  }
  send_announcements();
}

// ---- other hosts' probes and claims --------------------------------------------------

bool from_responder_port_locked(const sender_info* from) {
  if (from == nullptr) return true;
  const std::uint16_t port = sender_port(*from);
  return port == kDefaultPort || port == g_port;
}

bool probe_check_query_locked(const message_view& query, const sender_info* from) {
  if (!g_round.active || query.section_records[1] == 0) return false;
  if (!from_responder_port_locked(from) || sent_by_us_locked(from)) return false;
  // Each authority owner is read once; the sets are picked out by name.
  expanded_name owners[kMaxProbeRecords];
  const int owner_count = std::min<int>(query.section_records[1], kMaxProbeRecords);
  const record_view* auth = query.records + query.section_records[0];
  for (int i = 0; i < owner_count; ++i) expand_owner(query, auth[i].owner, &owners[i]);
  std::uint8_t scratch[kMaxSetRecords][kMaxRdata];
  rr_bytes theirs[kMaxSetRecords];
  rr_bytes ours[kMaxSetRecords];
  bool renamed = false;
  const host_identity& host = host_identity_locked();
  if (g_host_probing && !g_host_rename_due) {
    const int n = probe_set(query, owners, owner_count, host.wire, scratch, theirs);
    const int m = host_set(host, ours);
    if (n > 0 && compare_record_sets(std::span(ours, m), std::span(theirs, n)) < 0) renamed = yield_locked(nullptr) || renamed;
  }
  for (int i = 0; i < g_service_count && i < kMaxServices; ++i) {
    service_entry& s = g_services[i];
    if (!s.probing || s.rename_due) continue;
    const int n = probe_set(query, owners, owner_count, s.full_instance, scratch, theirs);
    if (n == 0) continue;
    std::uint8_t srv[kMaxRdata];
    ours[0] = own_srv(s, host_identity_locked(), srv);
    ours[1] = own_txt(s);
    if (compare_record_sets(std::span(ours, 2), std::span(theirs, n)) < 0) renamed = yield_locked(&s) || renamed;
  }
  return renamed;
}

bool host_claim_locked(const message_view& msg, const record_view& rec, const sender_info* from) {
  if (rec.ttl == 0 || !from_responder_port_locked(from)) return false;  // a goodbye claims nothing
  const host_identity& host = host_identity_locked();
  if (g_host_probing) {
    if (g_host_rename_due || host_data_is_ours_locked(msg, rec, host)) return false;
    return yield_locked(nullptr);
  }
  // A name we hold: only another address in an A record claims it.
  if (rec.type != kTypeA || host_data_is_ours_locked(msg, rec, host)) return false;
  const rr_bytes theirs{rec.rclass, rec.type, msg.msg + rec.rdata, rec.rdlength};
  if (host.has_addr4 && compare_rr(rr_bytes{kClassIn, kTypeA, host.addr4.data(), 4}, theirs) > 0) {
    packet_buffer pb;
    record_set_writer set(host, {}, true, false, kLiveTtls);  // the host's records alone
    const std::uint64_t len = set.next(&pb);
    if (!defend_locked(&g_host_defended_ms, pb.data, len)) return false;
  }
  return yield_locked(nullptr);
}

bool service_claim_locked(const message_view& msg, const record_view& rec, int index, const sender_info* from) {
  if (index < 0 || index >= g_service_count) return false;
  if (rec.ttl == 0 || !from_responder_port_locked(from) || sent_by_us_locked(from)) return false;
  if (rec.type != kTypeSrv && rec.type != kTypeTxt) return false;
  service_entry& s = g_services[index];
  const host_identity& host = host_identity_locked();
  std::uint8_t scratch[kMaxRdata];
  std::uint8_t srv[kMaxRdata];
  rr_bytes theirs;
  if (!received_rr(msg, rec, scratch, &theirs)) return false;
  const rr_bytes ours = rec.type == kTypeSrv ? own_srv(s, host, srv) : own_txt(s);
  const int order = compare_rr(ours, theirs);
  if (order == 0) return false;
  if (s.probing) return !s.rename_due && yield_locked(&s);
  if (order > 0) {
    packet_buffer pb;
    const std::uint64_t len = build_service_packet(&pb, host, s, false, kLiveTtls);
    if (!defend_locked(&s.defended_ms, pb.data, len)) return false;
  }
  return yield_locked(&s);
}

}  // namespace qmdns
