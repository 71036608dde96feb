// SPDX-License-Identifier: MIT
// Claiming unique names (RFC 6762, sections 8 and 9). Every name that is not
// ours yet (the host name at start, after a rename or a new label; a new
// service's instance name) waits in one probe round: a random 0-250 ms, then
// three probes 250 ms apart, each asking for all such names with the records
// we propose in the authority section. 250 ms after the third, with nobody
// objecting, the names are ours and the whole record set is announced three
// times, 100 ms apart. The round and the announcement are jobs of the loop.
#include "responder/probe.h"

#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "responder/tiebreak.h"

namespace qmdns {

namespace {

constexpr std::uint64_t kStepOwner = 0;      // the round's next step
constexpr std::uint64_t kAnnounceOwner = 1;  // the announcement after it
constexpr std::uint16_t kQuestionUnicast = 0x8000;

void probe_step(void* self, std::uint64_t);
void announce_step(void* self, std::uint64_t);

bool any_rename_due_locked(const probe_state& p) REQUIRES(g_lock) {
  if (p.host_rename_due) return true;
  for (const service_entry& s : live_services_locked(*p.services))
    if (s.rename_due) return true;
  return false;
}

void schedule_step_locked(probe_state& p, std::uint64_t due) REQUIRES(g_lock) {
  loop_cancel(*p.loop, job_kind::probe, kStepOwner);
  loop_schedule(*p.loop, job{job_kind::probe, probe_step, &p, kStepOwner, due, 0, 0});
}

std::uint64_t next_rename_allowed_locked(const probe_state& p, std::uint64_t now) REQUIRES(g_lock) {
  if (!p.round.backing_off) return now;
  return std::max(now, p.round.last_rename_ms + kBackoffPauseMs);
}

// (Re)starts the round for every name marked probing: the random delay of
// RFC 6762, 8.1 keeps hosts that start together from probing in step.
void start_round_locked(probe_state& p, std::uint64_t delay_ms = 0) REQUIRES(g_lock) {
  if (!responder_live(*p.sockets)) return;
  const std::uint64_t now = mono_ms();
  p.round.active = true;
  p.round.sent = 0;
  loop_cancel(*p.loop, job_kind::probe, kAnnounceOwner);
  // A rename waiting out the back-off keeps its later step, which probes.
  if (any_rename_due_locked(p) && loop_job_due(*p.loop, job_kind::probe, kStepOwner, nullptr)) return;
  schedule_step_locked(p, now + delay_ms + random_below(kProbeMaxDelayMs + 1));
}

// A name's question: every type, the answer asked by unicast (RFC 6762, 8.1).
void put_question(wire_writer& w, const wire_name& name) {
  w.name(name);
  w.u16(kTypeAny);
  w.u16(kQuestionUnicast | kClassIn);
}

// The records of a probe as published, but without the cache-flush bit:
// they claim nothing yet.
constexpr record_ttls kProposed{kLiveTtls.a, kLiveTtls.aaaa, kLiveTtls.ptr, kLiveTtls.srv, kLiveTtls.txt,
                                flush_bit::clear};

int put_proposed(wire_writer& w, const host_identity& host, std::span<const service_entry> services, record_key key) {
  return write_record(w, host, services, key, kProposed);
}

// A name's question and its proposed records, written at the ends of the
// questions (q) and of the authority section (auth); false, with both left
// as they were, when they do not fit.
template <class Records>
bool put_name_locked(wire_writer& q, wire_writer& auth, const wire_name& name, Records records, int* count) {
  const wire_writer::mark q_mark = q.here(), a_mark = auth.here();
  int written = 0;
  put_question(q, name);
  if (q.ok() && records(auth, &written)) {
    *count += written;
    return true;
  }
  q.rewind(q_mark);
  auth.rewind(a_mark);
  return false;
}

// The probe message for one link that begins at name *next (0 the host, i +
// 1 service i) among those under probing there (every name on a fresh
// link), holding each name whole with the records proposed on that link, and
// no more than one Ethernet frame's payload where a name fits (RFC 6762,
// 17); *next moves past the names it holds. Its length, or 0 when no name
// is left.
std::uint64_t build_probe_locked(probe_state& p, link_state& l, packet_buffer* pb, int* next) REQUIRES(g_lock) {
  const host_identity& host = link_identity_locked(*p.host, *p.links, l);
  const std::span<const service_entry> services = live_services_locked(*p.services);
  wire_writer w(pb->data);
  w.header(0, 0);
  packet_buffer auth_buf;
  wire_writer auth(auth_buf.data);
  int questions = 0, records = 0;
  const int names = static_cast<int>(services.size()) + 1;
  for (; *next < names; ++*next) {
    const int at = *next;
    if (!l.fresh && (at == 0 ? !p.host_probing : !services[at - 1].probing)) continue;
    const wire_writer::mark q_mark = w.here(), a_mark = auth.here();
    const int r_mark = records;
    bool fits;
    if (at == 0) {
      fits = put_name_locked(w, auth, host.wire, [&](wire_writer& a, int* n) {
        for (const record_key key : {kKeyHostA, kKeyHostAaaa}) {
          const int written = put_proposed(a, host, services, key);
          if (written == 0 && (key == kKeyHostA ? host.has_addr4() : host.has_addr6())) return false;
          *n += written;
        }
        return true;
      }, &records);
    } else {
      const std::size_t index = static_cast<std::size_t>(at - 1);
      const service_entry& s = services[index];
      fits = put_name_locked(w, auth, s.full_instance, [&](wire_writer& a, int* n) {
        const bool ok = put_proposed(a, host, services, service_key(index, service_record::srv)) != 0 &&
                        put_proposed(a, host, services, service_key(index, service_record::txt)) != 0;
        if (ok) *n += 2;
        return ok;
      }, &records);
    }
    const bool room = w.size() + auth.size() <= (questions == 0 ? kMaxMessage : kRecordMessageTarget);
    if (fits && room) {
      ++questions;
      continue;
    }
    w.rewind(q_mark);
    auth.rewind(a_mark);
    records = r_mark;
    if (questions == 0) continue;  // a name that fits no message is passed over
    break;
  }
  if (questions == 0) return 0;
  w.bytes({auth_buf.data, auth.size()});
  w.set_u16(kQdcountOffset, static_cast<std::uint16_t>(questions));
  w.set_u16(kNscountOffset, static_cast<std::uint16_t>(records));
  pb->cursor = w.size();
  return pb->cursor;
}

void rename_host_locked(probe_state& p) REQUIRES(g_lock) {
  // Saturates rather than overflows: a host on the link that keeps claiming
  // our name could otherwise run the count past INT32_MAX.
  if (p.conflict_count < INT32_MAX - 1) ++p.conflict_count;
  char label[kLabelText];
  next_host_label(p.host->hostname, label);
  copy_text(p.host->hostname, label);
  event_host_renamed_locked(*p.events, p.host->hostname);
  p.host->on_change();  // the zone follows the link's name
  p.host_defended_ms = 0;
}

void rename_service_locked(probe_state& p, service_entry& s) REQUIRES(g_lock) {
  char name[kLabelText];
  next_instance_name(s.name, name);
  // Never onto another of our own services of the same type.
  for (int i = 0; i < kMaxServices && published_taken_locked(*p.services, s, name); ++i) {
    char again[kLabelText];
    next_instance_name(name, again);
    copy_text(name, again);
  }
  rename_service_entry(s, name);  // the same service, still found by the name asked for
  s.defended_ms = 0;
  event_service_renamed_locked(*p.events, s.type, s.asked, s.name);
}

// Renames the names whose rename waited out the back-off. True when one did.
bool apply_due_renames_locked(probe_state& p, std::uint64_t now) REQUIRES(g_lock) {
  bool any = false;
  if (p.host_rename_due) {
    p.host_rename_due = false;
    rename_host_locked(p);
    any = true;
  }
  registry& r = *p.services;
  for (int i = 0; i < r.count && i < kMaxServices; ++i) {
    service_entry& s = r.services[i];
    if (!s.rename_due) continue;
    s.rename_due = false;
    rename_service_locked(p, s);
    any = true;
  }
  if (any) p.round.last_rename_ms = now;
  return any;
}

// Whether some name is not ours yet on any link (not only on fresh ones).
bool any_name_probing_locked(const probe_state& p) REQUIRES(g_lock) {
  if (p.host_probing) return true;
  for (const service_entry& s : live_services_locked(*p.services))
    if (s.probing) return true;
  return false;
}

// The names are ours: on every link when some name was new, else on the
// fresh links, announced there, and on the links a change during the round
// concerned.
// The whole set goes where the host's name or the link is new; where only
// services were new, their records alone.
void claim_all_locked(probe_state& p) REQUIRES(g_lock) {
  link_set announce = p.announce_after;
  announce_scope what{p.host_probing || p.announce_after != 0, 0};
  for_each_link(*p.links, p.links->live, [&](link_state& l) REQUIRES(g_lock) {
    if (l.fresh) {
      announce |= link_bit(link_slot(*p.links, l));
      what.whole = true;
    }
    l.fresh = false;
  });
  const std::span<const service_entry> services = live_services_locked(*p.services);
  for (std::size_t i = 0; i < services.size(); ++i)
    if (services[i].probing) what.services |= std::uint64_t{1} << i;
  if (any_name_probing_locked(p)) announce = p.links->live;
  p.announce_links = announce;
  p.announce_what = what;
  p.announce_after = 0;
  p.host_probing = false;
  registry& r = *p.services;
  for (int i = 0; i < r.count && i < kMaxServices; ++i) r.services[i].probing = false;
  p.round.active = false;
  loop_cancel(*p.loop, job_kind::probe, kAnnounceOwner);
  loop_schedule(*p.loop, job{job_kind::probe, announce_step, &p, kAnnounceOwner, mono_ms(), kAnnounceCopies - 1,
                             kAnnouncePauseMs});
}

void probe_step(void* self, std::uint64_t) {
  probe_state& p = *static_cast<probe_state*>(self);
  lock_hold hold;
  if (!responder_live(*p.sockets) || !p.round.active) return;
  const std::uint64_t now = mono_ms();
  if (any_rename_due_locked(p)) {
    if (next_rename_allowed_locked(p, now) > now) {
      schedule_step_locked(p, next_rename_allowed_locked(p, now));
      return;
    }
    apply_due_renames_locked(p, now);
    p.round.sent = 0;
  }
  if (p.round.sent < kProbeCount) {
    packet_buffer pb;
    int messages = 0;
    for_each_link(*p.links, p.links->live, [&](link_state& l) REQUIRES(g_lock) {
      int next = 0;
      for (std::uint64_t len; (len = build_probe_locked(p, l, &pb, &next)) > 0; ++messages)
        send_multicast_locked(*p.bursts, l, pb.data, len);
    });
    if (messages == 0) {
      p.round.active = false;
      return;
    }
    ++p.round.sent;
    schedule_step_locked(p, now + kProbeIntervalMs);
    return;
  }
  claim_all_locked(p);
}

void announce_step(void* self, std::uint64_t) {
  probe_state& p = *static_cast<probe_state*>(self);
  lock_hold hold;
  if (!responder_live(*p.sockets) || p.round.active) return;  // a new round announces when it ends
  announce_copy_locked(*p.bursts, p.announce_links, p.announce_what);
}

// The back-off begins with the 15th conflict within 10 s and lasts until
// 10 s pass without one: slowed down to one rename per 5 s, a claimant that
// never yields would otherwise fall below the rate that began it, and the
// quick renames would start over.
void note_conflict_locked(probe_state& p, std::uint64_t now) REQUIRES(g_lock) {
  round_state& r = p.round;
  if (r.conflicts_seen > 0 && now - r.conflicts[(r.conflicts_seen - 1) % kBackoffConflicts] >= kBackoffWindowMs)
    r.backing_off = false;
  r.conflicts[r.conflicts_seen % kBackoffConflicts] = now;
  ++r.conflicts_seen;
  if (r.conflicts_seen >= 2 * kBackoffConflicts) r.conflicts_seen -= kBackoffConflicts;
  // The oldest of the ring is the slot the next conflict overwrites.
  const std::uint64_t oldest = r.conflicts[r.conflicts_seen % kBackoffConflicts];
  if (r.conflicts_seen >= kBackoffConflicts && now - oldest < kBackoffWindowMs) r.backing_off = true;
}

}  // namespace

std::uint32_t random_below(std::uint32_t n) {
  std::uint32_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
    r = static_cast<std::uint32_t>(mono_ms() * 2654435761u);
  return n == 0 ? 0 : r % n;
}

bool responder_live(const socket_set& s) { return s.running.load() != 0 && s.sock4.load() >= 0; }

void probe_host_locked(probe_state& p, std::uint64_t delay_ms) {
  if (!responder_live(*p.sockets)) return;
  p.host_probing = true;
  start_round_locked(p, delay_ms);
}

void probe_service_locked(probe_state& p, int index) {
  registry& r = *p.services;
  if (index < 0 || index >= r.count || !responder_live(*p.sockets)) return;
  r.services[index].probing = true;
  start_round_locked(p);
}

void probe_again_locked(probe_state& p, std::uint64_t delay_ms) { start_round_locked(p, delay_ms); }

void probe_all_locked(probe_state& p) {
  if (!responder_live(*p.sockets)) return;
  p.host_probing = true;
  registry& r = *p.services;
  for (int i = 0; i < r.count && i < kMaxServices; ++i) r.services[i].probing = true;
  start_round_locked(p);
}

void probe_links_locked(probe_state& p) {
  if (!responder_live(*p.sockets)) return;
  start_round_locked(p);
}

void probe_cancel_locked(probe_state& p) {
  loop_cancel(*p.loop, job_kind::probe, kStepOwner);
  loop_cancel(*p.loop, job_kind::probe, kAnnounceOwner);
  p.announce_links = 0;
  p.announce_after = 0;
  // A stopped responder claims nothing; a start begins its conflict count anew.
  p.round = round_state{};
  p.host_probing = false;
  p.host_rename_due = false;
  registry& r = *p.services;
  for (int i = 0; i < kMaxServices; ++i) {
    r.services[i].probing = false;
    r.services[i].rename_due = false;
  }
}

void avoid_own_names_locked(probe_state& p, int index) {
  registry& r = *p.services;
  if (index < 0 || index >= r.count) return;
  service_entry& s = r.services[index];
  if (published_taken_locked(r, s, s.name)) rename_service_locked(p, s);
}

bool probe_host_pending_locked(const probe_state& p) { return p.host_probing; }

bool probe_settled_locked(probe_state& p) {
  return !p.round.active && !loop_job_due(*p.loop, job_kind::probe, kAnnounceOwner, nullptr);
}

void announce_change_locked(probe_state& p, std::uint64_t delay_ms, announce_scope what) {
  if (!responder_live(*p.sockets)) return;
  if (p.round.active) {
    p.announce_after = p.links->live;
    return;
  }
  announce_locked(*p.bursts, p.links->live, delay_ms, what);
}

void announce_links_locked(probe_state& p, link_set set) {
  if (!responder_live(*p.sockets)) return;
  if (p.round.active) {
    p.announce_after |= set;
    return;
  }
  announce_locked(*p.bursts, set);
}

bool yield_locked(probe_state& p, service_entry* s) {
  bool& probing = s != nullptr ? s->probing : p.host_probing;
  bool& due = s != nullptr ? s->rename_due : p.host_rename_due;
  const bool live = responder_live(*p.sockets);
  const std::uint64_t now = mono_ms();
  if (live) note_conflict_locked(p, now);
  if (live && next_rename_allowed_locked(p, now) > now) {
    probing = true;
    due = true;
    p.round.active = true;
    p.round.sent = 0;
    loop_cancel(*p.loop, job_kind::probe, kAnnounceOwner);
    schedule_step_locked(p, next_rename_allowed_locked(p, now));
    return false;
  }
  if (s != nullptr)
    rename_service_locked(p, *s);
  else
    rename_host_locked(p);
  p.round.last_rename_ms = now;
  if (live) {
    probing = true;
    start_round_locked(p);
  }
  return true;
}

}  // namespace qmdns
