// SPDX-License-Identifier: MIT
// The multicast sends, and the bursts of announcements and goodbyes: each
// copy of a record set goes out on every link with that link's addresses, as
// several messages when it does not fit in one, so that every service is
// announced and withdrawn.
#include "responder/bursts.h"

#include <unistd.h>

#include <cstring>

namespace qmdns {

namespace {

// Records sent with a time to live of zero tell the caches that hold them to drop them, so a
// writer given these builds goodbyes.
constexpr record_ttls kGoodbyeTtls{0, 0, 0, 0, 0};
// All announcements share this one owner, so a cancel by kind and owner finds whichever
// announcement is waiting.
constexpr std::uint64_t kAnnounceOwner = 0;

// A stored message is its length in two bytes, high byte first, then its link set, then the
// message itself at kStoredHead. A length of 300 is stored as 1, 44 and read back as 1 * 256 + 44.
std::uint16_t read_len(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// Copied bytewise because messages of odd length leave the next head at an unaligned address.
link_set read_set(const std::uint8_t* at) {
  link_set set;
  std::memcpy(&set, at + 2, sizeof set);
  return set;
}

void write_set(std::uint8_t* at, link_set set) { std::memcpy(at + 2, &set, sizeof set); }

// Calls f(at, len, set) for each message stored in [begin, end).
template <class F>
void for_each_stored(const burst_state& b, std::uint32_t begin, std::uint32_t end, F f) REQUIRES(g_lock) {
  for (std::uint32_t at = begin; at + kStoredHead <= end;) {
    const std::uint16_t len = read_len(b.bytes + at);
    f(at, len, read_set(b.bytes + at));
    // The step uses the length read before f ran; f may rewrite the link set in place but must not
    // move or resize what is stored.
    at += static_cast<std::uint32_t>(kStoredHead + len);
  }
}

void send_stored_locked(burst_state& b, const pending_burst& p) REQUIRES(g_lock) {
  for_each_stored(b, p.begin, p.end, [&](std::uint32_t at, std::uint16_t len, link_set set) REQUIRES(g_lock) {
    send_on_links_locked(b, set, b.bytes + at + kStoredHead, len);
  });
}

// Id 0 marks a free slot, so looking it up finds nothing.
pending_burst* find_pending_locked(burst_state& b, std::uint64_t id) REQUIRES(g_lock) {
  for (pending_burst& p : b.pending)
    if (p.id == id && id != 0) return &p;
  return nullptr;
}

// Gives the bytes of a finished burst back; the bursts stored after it move down.
void release_locked(burst_state& b, pending_burst& done) REQUIRES(g_lock) {
  // With done at 100-250 and 400 bytes used, 150 bytes move down and a burst at 250-400 becomes
  // 100-250. Offsets held outside the pending slots are not adjusted, so no builder may be in use
  // across this call.
  const std::uint32_t size = done.end - done.begin;
  std::memmove(b.bytes + done.begin, b.bytes + done.end, b.used - done.end);
  b.used -= size;
  for (pending_burst& p : b.pending)
    if (p.id != 0 && p.begin >= done.end) {
      p.begin -= size;
      p.end -= size;
    }
  done = pending_burst{};
}

// The job carries an id, not a pointer: a burst dropped before the job gets the lock is then not
// found, and nothing is sent.
void burst_job(void* self, std::uint64_t id) {
  burst_state& b = *static_cast<burst_state*>(self);
  lock_hold hold;
  pending_burst* p = find_pending_locked(b, id);
  if (p == nullptr) return;
  send_stored_locked(b, *p);
  if (--p->remaining <= 0) release_locked(b, *p);
}

// Each copy is written anew from the current tables, unlike a burst, which repeats stored bytes.
// Clearing the links after the last copy keeps a later announcement from inheriting them.
void announce_job(void* self, std::uint64_t) {
  burst_state& b = *static_cast<burst_state*>(self);
  lock_hold hold;
  announce_copy_locked(b, b.announce_links, b.announce_what);
  if (--b.announce_left <= 0) b.announce_links = 0;
}

// The messages of the record set on each link, in the builder. Goodbyes go
// to links still being probed too: their caches may hold what an earlier
// run of the responder announced there.
void add_set_locked(burst_state& b, burst_builder& burst, std::span<const service_entry> services,
                    bool include_host) REQUIRES(g_lock) {
  for_each_link(*b.links, b.links->live, [&](link_state& l) REQUIRES(g_lock) {
    record_set_writer writer(link_identity_locked(*b.host, *b.links, l), services, include_host, true, kGoodbyeTtls);
    burst.add_all(writer, link_bit(link_slot(*b.links, l)));
  });
}

}  // namespace

link_set claimed_links_locked(const burst_state& b) {
  link_set set = 0;
  for (int i = 0; i < kMaxLinks; ++i)
    if ((b.links->live & link_bit(i)) != 0 && !b.links->links[i].fresh) set |= link_bit(i);
  return set;
}

void send_multicast_locked(burst_state& b, const link_state& l, const std::uint8_t* msg, std::size_t len) {
  send_on_link(*b.sockets, link_sender::responder, l, b.sockets->port, msg, len);
}

void send_on_links_locked(burst_state& b, link_set set, const std::uint8_t* msg, std::size_t len) {
  for_each_link(*b.links, set, [&](const link_state& l) REQUIRES(g_lock) { send_multicast_locked(b, l, msg, len); });
}

burst_builder::burst_builder(burst_state& b) : b_(b), begin_(b.used) {}

// The same message for a second link is stored once, with both links in its set. False means that
// the length was out of range or that the builder is full, which it then stays.
bool burst_builder::add(const std::uint8_t* msg, std::size_t len, link_set set) {
  if (full_ || len == 0 || len > kMaxMessage) return false;
  bool merged = false;
  for_each_stored(b_, begin_, b_.used, [&](std::uint32_t at, std::uint16_t stored, link_set links) REQUIRES(g_lock) {
    if (merged || stored != len || std::memcmp(b_.bytes + at + kStoredHead, msg, len) != 0) return;
    write_set(b_.bytes + at, links | set);
    merged = true;
  });
  if (merged) return true;
  if (kBurstBytes - b_.used < kStoredHead + len) {
    // Only the first copy goes, sent from where it stands: what was stored
    // of it so far now, the rest as it comes.
    full_ = true;
    // The temporary burst takes no slot and has id 0; it only lends its range to the send before
    // those bytes are given up.
    send_stored_locked(b_, pending_burst{0, begin_, b_.used, 1});
    b_.used = begin_;
    return false;
  }
  std::uint8_t* at = b_.bytes + b_.used;
  at[0] = static_cast<std::uint8_t>(len >> 8);
  at[1] = static_cast<std::uint8_t>(len);
  write_set(at, set);
  std::memcpy(at + kStoredHead, msg, len);
  b_.used += static_cast<std::uint32_t>(kStoredHead + len);
  return true;
}

void burst_builder::add_all(record_set_writer& writer, link_set set) {
  packet_buffer pb;
  // Once the builder is full, the message that did not fit and those after it go straight out; one
  // refused for its length alone is skipped.
  for (std::uint64_t len; (len = writer.next(&pb)) > 0;)
    if (!add(pb.data, len, set) && full_) send_on_links_locked(b_, set, pb.data, len);
}

// With 3 copies and no delay, one goes now, 2 remain, and the job is given 1 repeat after its
// first run. With a delay all 3 are left to the job. After an overflow there is nothing stored to
// repeat.
void burst_builder::send_locked(int copies, std::uint32_t pause_ms, std::uint64_t delay_ms) {
  if (full_ || b_.used == begin_) return;
  pending_burst* slot = nullptr;
  for (pending_burst& p : b_.pending)
    if (p.id == 0 && slot == nullptr) slot = &p;
  const pending_burst burst{++b_.next_id, begin_, b_.used, delay_ms == 0 ? copies - 1 : copies};
  if (delay_ms == 0) send_stored_locked(b_, burst);
  // The slot is tested before scheduling, so no job is left without a burst. Filling the slot
  // afterwards is fine, as the job must wait for the lock held here.
  const bool later = burst.remaining > 0 && slot != nullptr &&
                     loop_schedule(*b_.loop, job{job_kind::burst, burst_job, &b_, burst.id,
                                                 mono_ms() + (delay_ms != 0 ? delay_ms : pause_ms),
                                                 burst.remaining - 1, pause_ms});
  if (later) {
    *slot = burst;
    return;
  }
  // Every slot taken (a flood of changes): the copies already sent are all.
  b_.used = begin_;
}

// The messages are stored as bytes, so the later copies do not depend on the services still being
// in the table.
void goodbye_set_locked(burst_state& b, std::span<const service_entry> services, bool include_host) {
  burst_builder burst(b);
  add_set_locked(b, burst, services, include_host);
  burst.send_locked(kGoodbyeCopies, kGoodbyePauseMs);
}

// Sends a single copy at once and stores nothing, so no later job needs this link.
void goodbye_link_locked(burst_state& b, link_state& l, std::span<const service_entry> services) {
  record_set_writer writer(link_identity_locked(*b.host, *b.links, l), services, true, true, kGoodbyeTtls);
  packet_buffer pb;
  while (writer.next(&pb) > 0) send_multicast_locked(b, l, pb.data, pb.cursor);
}

void goodbye_message_locked(burst_state& b, const std::uint8_t* msg, std::size_t len) {
  const link_set links = b.links->live;
  burst_builder burst(b);
  // A message that cannot be stored is still sent once, without repeats.
  if (!burst.add(msg, len, links)) {
    send_on_links_locked(b, links, msg, len);
    return;
  }
  burst.send_locked(kGoodbyeCopies, kGoodbyePauseMs);
}

void announce_copy_locked(burst_state& b, link_set set, const announce_scope& what) {
  if (b.sockets->sock4.load() < 0) return;
  const std::span<const service_entry> services = live_services_locked(*b.services);
  const std::uint64_t now = mono_ms();
  // Links whose names are still being claimed are left out here, at each copy, so a link that
  // finishes in between gets the remaining ones.
  for_each_link(*b.links, set & claimed_links_locked(b), [&](link_state& l) REQUIRES(g_lock) {
    record_set_writer writer(link_identity_locked(*b.host, *b.links, l), services, what.whole, false, kLiveTtls);
    writer.claimed_only(b.host_probing != nullptr && *b.host_probing);
    if (!what.whole) writer.only(what.services);
    packet_buffer pb;
    while (writer.next(&pb) > 0) send_multicast_locked(b, l, pb.data, pb.cursor);
    // The return leaves only the lambda; the next link follows.
    if (what.whole) {
      note_multicast_all_locked(l.multicast, static_cast<int>(services.size()), now);
      return;
    }
    // Bit i stands for the service at index i: a value of 5 notes services 0 and 2. The scope
    // therefore holds only while the table keeps its order.
    for (std::size_t i = 0; i < services.size(); ++i)
      if ((what.services >> i & 1u) != 0)
        for (int k = 0; k < kKeysPerService; ++k)
          note_multicast_locked(l.multicast, static_cast<record_key>(service_key(i, service_record::enumeration) + k),
                                now);
  });
}

void announce_locked(burst_state& b, link_set set, std::uint64_t delay_ms, announce_scope what) {
  loop_cancel(*b.loop, job_kind::announce, kAnnounceOwner);
  // Only one announcement is kept, so a new one takes over what the unfinished one still had to
  // say. Links and services are joined and the count starts afresh; every link then gets the
  // joined scope.
  if (b.announce_left > 0 && b.announce_links != 0) what.add(b.announce_what);
  b.announce_what = what;
  b.announce_links |= set;
  b.announce_left = kAnnounceCopies;
  const int later = delay_ms == 0 ? kAnnounceCopies - 1 : kAnnounceCopies;
  if (delay_ms == 0) {
    announce_copy_locked(b, b.announce_links, b.announce_what);
    --b.announce_left;
  }
  loop_schedule(*b.loop, job{job_kind::announce, announce_job, &b, kAnnounceOwner,
                             mono_ms() + (delay_ms != 0 ? delay_ms : kAnnouncePauseMs), later - 1, kAnnouncePauseMs});
}

// Sleeps between its two copies and takes the lock itself, so the caller must not hold it.
void send_final_goodbyes(burst_state& b) {
  std::uint64_t id = 0;
  {
    lock_hold hold;
    loop_cancel(*b.loop, job_kind::announce, kAnnounceOwner);
    // An announcement job already waiting for the lock then finds no links, and cannot announce
    // again after the goodbye.
    b.announce_links = 0;
    b.announce_left = 0;
    for (pending_burst& p : b.pending) {
      if (p.id == 0) continue;
      loop_cancel(*b.loop, job_kind::burst, p.id);
      // The copies still owed go out back to back, without their pauses, as no job will send them
      // any more.
      for (; p.remaining > 0; --p.remaining) send_stored_locked(b, p);
      release_locked(b, p);
    }
    if (b.sockets->sock4.load() < 0) return;
    const std::uint32_t begin = b.used;
    burst_builder burst(b);
    add_set_locked(b, burst, live_services_locked(*b.services), true);
    // Kept as a burst of its own (no job sends it) while the lock is let go
    // for the pause, so that what others store meanwhile stays apart from it.
    pending_burst* slot = nullptr;
    for (pending_burst& p : b.pending)
      if (p.id == 0 && slot == nullptr) slot = &p;
    // Nothing stored means nothing to withdraw, or an overflow whose first copy has already gone
    // out.
    if (slot == nullptr || b.used == begin) return;
    *slot = pending_burst{++b.next_id, begin, b.used, 1};
    id = slot->id;
    send_stored_locked(b, *slot);
  }
  usleep(kGoodbyePauseMs * 1000u);
  lock_hold hold;
  // Looked up again by id, since the slot may have been cleared or its bytes moved during the
  // pause.
  pending_burst* p = find_pending_locked(b, id);
  if (p == nullptr) return;
  // The socket may have closed meanwhile; the bytes are given back either way.
  if (b.sockets->sock4.load() >= 0) send_stored_locked(b, *p);
  release_locked(b, *p);
}

// Drops everything unsent. Slots and used are reset together, since a slot left behind would point
// at bytes that the next burst overwrites.
void bursts_cancel_pending_locked(burst_state& b) {
  loop_cancel(*b.loop, job_kind::announce, kAnnounceOwner);
  b.announce_links = 0;
  b.announce_left = 0;
  for (pending_burst& p : b.pending) {
    if (p.id != 0) loop_cancel(*b.loop, job_kind::burst, p.id);
    p = pending_burst{};
  }
  b.used = 0;
}

void bursts_forget_link_locked(burst_state& b, int slot) {
  // Stored messages carry the old link's addresses, so its bit is cleared before another link can
  // take the slot. A message left with an empty set goes nowhere, but keeps its bytes until its
  // burst ends.
  const link_set keep = ~link_bit(slot);
  b.announce_links &= keep;
  for (const pending_burst& p : b.pending)
    if (p.id != 0)
      for_each_stored(b, p.begin, p.end, [&](std::uint32_t at, std::uint16_t, link_set set) REQUIRES(g_lock) {
        write_set(b.bytes + at, set & keep);
      });
}

bool announcement_pending(burst_state& b) { return loop_job_due(*b.loop, job_kind::announce, kAnnounceOwner, nullptr); }

}  // namespace qmdns
