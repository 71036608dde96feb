// SPDX-License-Identifier: MIT
// The query half of a datagram: matching the questions of a parsed query,
// choosing the records of its reply, packing them into messages, and sending
// them to the asker and the groups.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "net/socket.h"
#include "net/source_check.h"
#include "records/rate_limit.h"
#include "records/records.h"
#include "responder/answer.h"
#include "responder/bursts.h"
#include "responder/known.h"
#include "responder/legacy.h"
#include "responder/probe.h"
#include "wire/names.h"

namespace qmdns {

namespace {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A question name folded to lower case once, so that each comparison folds
// only the stored side, with its length, so that most services are passed
// over by length alone: every question is checked against every service.
struct question_name {
  char lower[kNameText];
  std::size_t len;
  bool local;  // ends in ".local", as every service name does
  const message_view* query;  // where the name stands, for reading its labels
  std::uint16_t at;
};

bool read_question_name(const message_view& query, const question_view& q, question_name* out) {
  if (!view_name_lower(query, q.name, out->lower, &out->len)) return false;
  out->local = out->len >= 6 && std::memcmp(out->lower + out->len - 6, ".local", 6) == 0;
  out->query = &query;
  out->at = q.name;
  return true;
}

// A question name as labels in lower case, for names whose labels may hold
// dots (service instances, RFC 6763 4.3); read only when such a name may
// match. len 0 when they did not fit. With the hashes the names of services
// are compared by (wire_fold_hash): of the whole name, and of what follows
// "<subtype>._sub" when the name has that shape.
struct question_labels {
  std::uint8_t bytes[kWireName];
  std::size_t len;
  std::size_t sub_at = 0;  // where the type follows "<subtype>._sub", 0 for none

  explicit question_labels(const question_name& q) {
    if (!view_labels_lower(*q.query, q.at, bytes, sizeof bytes, &len)) len = 0;
    static constexpr char kSub[] = "\x04_sub";
    const std::size_t n = len > 0 ? bytes[0] : 0;
    if (n > 0 && 1 + n + 5 < len && std::memcmp(bytes + 1 + n, kSub, 5) == 0) sub_at = 1 + n + 5;
    hash_ = lower_name_hash(bytes, len);
    if (sub_at != 0) sub_hash_ = lower_name_hash(bytes + sub_at, len - sub_at);
  }

  // The hash of the labels from at on (0 or sub_at).
  std::uint32_t hash_from(std::size_t at) const { return at == 0 ? hash_ : sub_hash_; }

 private:
  std::uint32_t hash_ = 0, sub_hash_ = 0;
};

// True when the n bytes of text, folded, equal the n bytes of lower.
bool equal_folded(const char* lower, const char* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (lower[i] != ascii_lower(text[i])) return false;
  return true;
}

bool same_name(const question_name& q, const char* name) {
  const std::size_t n = std::strlen(name);
  return q.len == n && equal_folded(q.lower, name, n);
}

// The question's labels from at on (0 or sub_at) against a wire name of ours
// with its hash, whose letters may be in any case. Length bytes (at most 63)
// are no letters, so folding leaves them alone. A name of ours that could not
// be encoded (len 0) matches nothing.
bool labels_equal(const question_labels& q, std::size_t at, const wire_name& ours, std::uint32_t ours_hash) {
  return q.hash_from(at) == ours_hash && ours.len > 0 && q.len == at + ours.len &&
         equal_folded(reinterpret_cast<const char*>(q.bytes) + at, reinterpret_cast<const char*>(ours.bytes), ours.len);
}

bool is_type_labels(const question_labels& q, const service_entry& s) {
  return labels_equal(q, 0, s.full_type, s.full_type_hash);
}

// The whole name against the instance's full name in wire form (its label,
// then the type's labels and "local"), by its hash first.
bool is_instance_labels(const question_labels& q, const service_entry& s) {
  return labels_equal(q, 0, s.full_instance, s.full_instance_hash);
}

// Index of the subtype of s that "<subtype>._sub.<type>.local" names, or -1.
int subtype_asked(const question_labels& q, const service_entry& s) {
  const std::size_t n = q.len > 0 ? q.bytes[0] : 0;
  if (s.subtype_count <= 0 || q.sub_at == 0 || !labels_equal(q, q.sub_at, s.full_type, s.full_type_hash))
    return -1;
  for (int i = 0; i < std::min(s.subtype_count, kMaxSubtypes); ++i)
    if (std::strlen(s.subtypes[i]) == n && equal_folded(reinterpret_cast<const char*>(q.bytes) + 1, s.subtypes[i], n))
      return i;
  return -1;
}

bool ends_with(const question_name& q, std::string_view suffix) {
  return q.len >= suffix.size() && std::memcmp(q.lower + q.len - suffix.size(), suffix.data(), suffix.size()) == 0;
}

bool asks_for(std::uint16_t qtype, std::uint16_t type) { return qtype == type || qtype == kTypeAny; }

// The records the asker lists as known answers with at least half their
// TTL (RFC 6762, 7.1): none of them is sent, as an answer or an additional
// record. Each record of ours is compared once.
class known_filter {
 public:
  known_filter(const listed_records& listed, const host_identity& host, std::span<const service_entry> services)
      : listed_(listed), host_(host), services_(services) {}
  bool known(record_key key) {
    if (listed_.count == 0) return false;
    if (!checked_.test(key)) {
      checked_.set(key);
      if (key_listed(listed_, host_, services_, key, kLiveTtls, listed_ttl::half)) known_.set(key);
    }
    return known_.test(key);
  }

 private:
  const listed_records& listed_;
  const host_identity& host_;
  std::span<const service_entry> services_;
  record_key_set checked_, known_;
};

// What answer() returns for an answer the asker knows: the additional
// records that would support it are left out with it.
constexpr std::uint16_t kKnownAnswer = 0xFFFE;

// Collects the records of one reply, each once: a record asked for again by
// a later question (or by two questions alike) keeps its first place, and an
// additional record that is also an answer is left to the answer.
class reply_collector {
 public:
  reply_collector(query_reply* out, known_filter& known) : out_(out), known_(known) {}

  // Adds an answer; returns its index among the answers, or kKnownAnswer.
  std::uint16_t answer(record_key key) {
    if (known_.known(key)) return kKnownAnswer;
    if (!answered_.test(key)) {
      answered_.set(key);
      position_[key] = out_->answer_count;
      out_->answer_keys[out_->answer_count++] = key;
    }
    return position_[key];
  }
  void extra(record_key key, std::uint16_t anchor) {
    if (anchor == kKnownAnswer || listed_.test(key) || known_.known(key)) return;
    listed_.set(key);
    out_->extras[out_->extra_count++] = reply_extra{key, anchor};
  }
  // Drops the additional records that became answers after they were listed.
  void finish() {
    std::uint16_t kept = 0;
    for (std::uint16_t i = 0; i < out_->extra_count; ++i)
      if (!answered_.test(out_->extras[i].key)) out_->extras[kept++] = out_->extras[i];
    out_->extra_count = kept;
  }

 private:
  query_reply* out_;
  known_filter& known_;
  record_key_set answered_;
  record_key_set listed_;
  std::uint16_t position_[kRecordKeys];  // read only where answered_ is set
};

void add_host_records(reply_collector& r, const host_identity& host, std::uint16_t qtype) {
  if (asks_for(qtype, kTypeA) && host.has_addr4()) r.answer(kKeyHostA);
  if (asks_for(qtype, kTypeAaaa) && host.has_addr6()) r.answer(kKeyHostAaaa);
}

// Each service type once (RFC 6763, 9), named by its first service.
void add_enumeration_records(reply_collector& r, std::span<const service_entry> services) {
  type_set seen;
  for (std::size_t i = 0; i < services.size(); ++i)
    if (!services[i].probing && seen.note(services, i)) r.answer(service_key(i, service_record::enumeration));
}

void add_address_extras(reply_collector& r, const host_identity& host, std::uint16_t anchor, bool with_aaaa) {
  if (host.has_addr4()) r.extra(kKeyHostA, anchor);
  if (with_aaaa && host.has_addr6()) r.extra(kKeyHostAaaa, anchor);
}

// A PTR to the instance, from its type or one of its subtypes, with what
// resolving the instance takes as additional records.
void add_pointer_records(reply_collector& r, record_key ptr, std::size_t index, const host_identity& host) {
  const std::uint16_t at = r.answer(ptr);
  r.extra(service_key(index, service_record::srv), at);
  r.extra(service_key(index, service_record::txt), at);
  add_address_extras(r, host, at, true);
}

void add_type_records(reply_collector& r, std::size_t index, const host_identity& host) {
  add_pointer_records(r, service_key(index, service_record::ptr), index, host);
}

// RFC 6762, 6: the reverse mapping of a published address is ours alone to
// answer, and its name points at the host.
void add_reverse_records(reply_collector& r, const question_name& qname, const host_identity& host) {
  const bool v4 = ends_with(qname, ".in-addr.arpa");
  if (!v4 && !ends_with(qname, ".ip6.arpa")) return;
  const question_labels labels(qname);
  const int count = v4 ? host.count4 : host.count6;
  for (int i = 0; i < count; ++i) {
    wire_name reverse;
    if (v4)
      reverse_wire_name(host.addr4[i], &reverse);
    else
      reverse_wire_name(host.addr6[i], &reverse);
    if (labels_equal(labels, 0, reverse, wire_fold_hash(reverse.bytes, reverse.len))) {
      r.answer(v4 ? reverse4_key(i) : reverse6_key(i));
      return;
    }
  }
}

// The address goes with the instance whatever the question type; without
// an answer to carry it, it is built and never sent.
void add_instance_records(reply_collector& r, std::size_t index, const host_identity& host, std::uint16_t qtype) {
  std::uint16_t at = kNoAnchor;
  if (asks_for(qtype, kTypeSrv)) at = r.answer(service_key(index, service_record::srv));
  if (asks_for(qtype, kTypeTxt)) {
    const std::uint16_t txt = r.answer(service_key(index, service_record::txt));
    if (at == kNoAnchor || at == kKnownAnswer) at = txt;
  }
  add_address_extras(r, host, at, false);
}

// The first kind of name that matches decides; a service name may match
// several services, and each of them adds its records.
// Names still being probed are not ours yet (RFC 6762, 8.1): they are not
// answered, and stand in no other answer either.
void match_question(reply_collector& r, const question_name& qname, std::uint16_t qtype, const host_identity& host,
                    std::span<const service_entry> services, bool host_pending) {
  if (same_name(qname, host.full)) {
    if (!host_pending) add_host_records(r, host, qtype);
    return;
  }
  if (same_name(qname, kEnumName)) {
    if (asks_for(qtype, kTypePtr)) add_enumeration_records(r, services);
    return;
  }
  if (!qname.local) {
    if (asks_for(qtype, kTypePtr) && !host_pending) add_reverse_records(r, qname, host);
    return;
  }
  // Names of services are matched label by label: an instance label may
  // hold dots, so the text of a name cannot tell where its labels end.
  const question_labels labels(qname);
  for (std::size_t i = 0; i < services.size(); ++i) {
    const service_entry& s = services[i];
    if (s.probing) continue;
    if (is_type_labels(labels, s)) {
      if (asks_for(qtype, kTypePtr)) add_type_records(r, i, host);
    } else if (is_instance_labels(labels, s)) {
      add_instance_records(r, i, host, qtype);
    } else if (asks_for(qtype, kTypePtr)) {
      const int subtype = subtype_asked(labels, s);
      if (subtype >= 0) add_pointer_records(r, subtype_key(i, subtype), i, host);
    }
  }
}

// The TTL a record key is published with, for the quarter-TTL rule of 5.4.
std::uint32_t key_ttl(record_key key) {
  if (key < kHostKeys) return kTtlHost;
  switch (key_record(key)) {
    case service_record::srv:
      return kTtlHost;
    default:
      return kTtlShared;
  }
}

// Which records a message of the reply may hold, and what else is done with
// each one written. By default every record: the asker's copy.
struct pack_policy {
  multicast_times* times = nullptr;
  std::uint64_t now = 0;
  std::uint32_t interval = 0;
  bool quarter_ttl = false;     // due: not multicast within a quarter of its TTL (RFC 6762, 5.4)
  bool only_due = false;        // only the records due for the groups (rate_limit.h)
  bool note_multicast = false;  // note each record written as multicast now
  const record_key_set* skip = nullptr;  // records found needless since the reply was built

  bool due(record_key key) const REQUIRES(g_lock) {
    return multicast_due_locked(*times, key, now, quarter_ttl ? key_ttl(key) * 250 : interval);
  }
  bool keep(record_key key) const REQUIRES(g_lock) {
    if (skip != nullptr && skip->test(key)) return false;
    return !only_due || due(key);
  }
  bool keep_due(record_key key) const REQUIRES(g_lock) { return (skip == nullptr || !skip->test(key)) && due(key); }
  void wrote(record_key key) const REQUIRES(g_lock) {
    if (note_multicast) note_multicast_locked(*times, key, now);
  }
};

// Packs one message: answers from at->next on while they fit, then in the
// room left the additional records of the answers written so far that have
// not gone yet. Every record fits a message alone, so a message holds at
// least one answer while answers are left.
std::uint16_t pack_message(const query_reply& reply, const host_identity& host, std::span<const service_entry> services,
                           reply_progress* at, packet_buffer* pb, std::uint16_t* additionals,
                           const pack_policy& policy) REQUIRES(g_lock) {
  wire_writer w(pb->data);
  name_table names;
  w.compress(names);
  w.header(reply.id, kFlagsResponse);
  std::uint16_t answers = 0;
  std::uint16_t i = at->next;
  for (; i < reply.answer_count; ++i) {
    const record_key key = reply.answer_keys[i];
    if (!policy.keep(key)) continue;
    const int written = write_record(w, host, services, key, reply.ttls);
    if (written == 0) {
      if (answers > 0) break;
      continue;  // a record that no message can hold; none is that large
    }
    at->answers_held.set(i);
    at->written.set(key);
    policy.wrote(key);
    answers = static_cast<std::uint16_t>(answers + written);
  }
  at->next = i;
  std::uint16_t extras = 0;
  for (std::uint16_t e = 0; e < reply.extra_count && answers > 0; ++e) {
    const reply_extra& x = reply.extras[e];
    if (at->written.test(x.key)) continue;
    if (x.anchor != kNoAnchor && !at->answers_held.test(x.anchor)) continue;
    if (!policy.keep(x.key)) continue;
    const int written = write_record(w, host, services, x.key, reply.ttls);
    if (written == 0) continue;  // a smaller one may still fit
    at->written.set(x.key);
    policy.wrote(x.key);
    extras = static_cast<std::uint16_t>(extras + written);
  }
  w.set_u16(kAncountOffset, answers);
  w.set_u16(kArcountOffset, extras);
  pb->cursor = w.size();
  *additionals = extras;
  return answers;
}

// Where the copies of one reply go.
struct reply_route {
  int unicast_fd = -1;       // the asker's copy, or -1
  bool legacy = false;       // ... as a conventional DNS answer
  bool groups = false;       // copies to the groups, of the records due
  bool quarter_ttl = false;  // ... due by the quarter-TTL rule
};

// False when no socket is open for this asker, IPv4 included: then nothing
// goes out, to the groups neither. The reply goes the way the question
// asked (RFC 6762, 5.4): a plain question is answered on the groups alone,
// where every cache on the link learns from it, and a unicast copy would
// only be one more packet (and, from a forged query, one aimed at a third
// party). A question with the unicast-response bit gets its own copy, and
// the groups get the records not multicast within a quarter of their TTL.
// Section 6.7: an asker on another port than 5353 is a conventional
// resolver and gets a plain DNS answer (the groups get theirs by the
// once-a-second rule, as for a plain question). A probe (8.1) that
// is defended gets the defence on the groups as well: another program on
// the prober's host may share its port and take the unicast copy. Section
// 5.5: a query sent to us alone is answered to its sender. Section
// 11: a unicast reply goes only to a sender on the local link; a query from
// elsewhere is answered on the groups alone. An asker on this host, with no
// link, gets its own copy only.
bool route_reply(const responder& r, const query_reply& reply, const sender_info* from, const link_state* l,
                 bool to_group, reply_route* out) REQUIRES(g_lock) {
  const int s4 = r.sockets->sock4.load();
  const int s6 = r.sockets->sock6.load();
  const bool v6 = from != nullptr && from->family == AF_INET6;
  if (s4 < 0 && (!v6 || s6 < 0)) return false;
  const int fd = v6 ? s6 : s4;
  const std::uint16_t port = from != nullptr ? sender_port(*from) : 0;
  const bool conventional = !from_responder_port_locked(r, from);
  if (fd >= 0 && port != 0 && source_on_link(from) && (conventional || reply.unicast_response || !to_group)) {
    out->unicast_fd = fd;
    out->legacy = conventional;
  }
  if (l == nullptr) return true;
  out->groups = true;
  out->quarter_ttl = out->unicast_fd >= 0 && !out->legacy && !reply.probe;
  return true;
}

// Back to the asker out of the link it asked on, so that a link without
// any route (not even its subnet's) is answered as well; an asker on this
// host itself (no link) by the kernel's route.
void send_unicast(int fd, const sender_info* from, const link_state* l, const packet_buffer& pb) {
  const socklen_t len = from->family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  send_datagram(fd, pb.data, pb.cursor, reinterpret_cast<const sockaddr*>(&from->address), len,
                l != nullptr ? l->index : 0);
}

// How many records of the reply are due for the groups: all, some or none.
enum class due_records : std::uint8_t { none, some, all };
due_records records_due(const query_reply& reply, const pack_policy& policy) REQUIRES(g_lock) {
  int due = 0, total = reply.answer_count + reply.extra_count;
  for (std::uint16_t i = 0; i < reply.answer_count; ++i) due += policy.keep_due(reply.answer_keys[i]) ? 1 : 0;
  for (std::uint16_t i = 0; i < reply.extra_count; ++i) due += policy.keep_due(reply.extras[i].key) ? 1 : 0;
  return due == 0 ? due_records::none : due == total ? due_records::all : due_records::some;
}

// Whether the reply answers with a record that other responders may hold
// too (a PTR of a type or of the enumeration): then its multicast waits
// (RFC 6762, 6).
bool holds_shared(const query_reply& reply) {
  for (std::uint16_t i = 0; i < reply.answer_count; ++i) {
    const record_key key = reply.answer_keys[i];
    if (key >= kHostKeys && key_record(key) != service_record::srv && key_record(key) != service_record::txt)
      return true;
  }
  return false;
}

// One reply on its way: what it is answered from, and where it goes.
struct reply_send {
  responder& r;
  const query_reply& reply;
  const sender_info* from;
  link_state* link;  // null: no copies to the groups
  reply_route route;
};

// Every message of the reply with all its records: to the asker (unless it
// takes the conventional form) and, when every record is due, to the groups.
void send_copies_locked(const reply_send& s, const packet_buffer& pb, bool to_asker, bool to_groups)
    REQUIRES(g_lock) {
  if (to_asker) send_unicast(s.route.unicast_fd, s.from, s.link, pb);
  if (to_groups) send_multicast_locked(s.r.bursts, *s.link, pb.data, pb.cursor);
}

void send_whole_reply_locked(const reply_send& s, bool to_asker, bool to_groups, std::uint64_t now) REQUIRES(g_lock) {
  send_copies_locked(s, s.reply.pb, to_asker, to_groups);
  pack_policy policy;
  if (to_groups) {
    policy.times = &s.link->multicast;
    for (std::size_t key = s.reply.first.written.next(0); key < kRecordKeys; key = s.reply.first.written.next(key + 1))
      note_multicast_locked(s.link->multicast, static_cast<record_key>(key), now);
  }
  policy.now = now;
  policy.note_multicast = to_groups;
  const std::span<const service_entry> services = live_services_locked(s.r.services);
  packet_buffer pb;
  reply_progress at = s.reply.first;
  std::uint16_t extras = 0;
  while (at.next < s.reply.answer_count && pack_message(s.reply, *s.reply.host, services, &at, &pb, &extras, policy) > 0)
    send_copies_locked(s, pb, to_asker, to_groups);
}

// The groups' copies of the records due, in as many messages as they take.
void send_due_records_locked(responder& r, link_state& l, const query_reply& reply, pack_policy due)
    REQUIRES(g_lock) {
  due.only_due = true;
  due.note_multicast = true;
  const std::span<const service_entry> services = live_services_locked(r.services);
  packet_buffer pb;
  reply_progress at;
  std::uint16_t extras = 0;
  while (at.next < reply.answer_count && pack_message(reply, *reply.host, services, &at, &pb, &extras, due) > 0)
    send_multicast_locked(r.bursts, l, pb.data, pb.cursor);
}

// ---- the replies held back ------------------------------------------------------

constexpr std::uint16_t kFlagTruncated = 0x0200;
constexpr std::uint32_t kSharedDelayMs = 20, kSharedDelaySpanMs = 100;     // 20-120 ms
constexpr std::uint32_t kKnownWaitMs = 400, kKnownWaitSpanMs = 100;        // 400-500 ms

std::size_t asker_bytes(const sender_info& from, const unsigned char** at) {
  if (from.family == AF_INET6) {
    *at = reinterpret_cast<const sockaddr_in6*>(&from.address)->sin6_addr.s6_addr;
    return 16;
  }
  *at = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&from.address)->sin_addr);
  return 4;
}

bool same_asker(const delayed_reply& d, const sender_info* from) {
  if (from == nullptr || d.asker_family != from->family) return false;
  const unsigned char* at = nullptr;
  const std::size_t n = asker_bytes(*from, &at);
  return std::memcmp(d.asker, at, n) == 0;
}

void delayed_job(void* self, std::uint64_t owner) {
  responder& r = *static_cast<responder*>(self);
  lock_hold hold;
  if (owner == 0 || owner > kMaxDelayedReplies) return;
  delayed_reply& d = r.delayed[owner - 1];
  if (!d.used) return;
  d.used = false;
  if ((r.links->live & link_bit(d.link)) == 0 || r.sockets->sock4.load() < 0) return;
  link_state& l = r.links->links[d.link];
  if (l.fresh) return;
  query_reply reply;
  reply.host = &link_identity_locked(r.host, *r.links, l);
  reply.id = d.id;
  std::memcpy(reply.answer_keys, d.answer_keys, d.answer_count * sizeof d.answer_keys[0]);
  reply.answer_count = d.answer_count;
  std::memcpy(reply.extras, d.extras, d.extra_count * sizeof d.extras[0]);
  reply.extra_count = d.extra_count;
  reply.ttls = kLiveTtls;
  pack_policy due;
  due.times = &l.multicast;
  due.now = mono_ms();
  due.interval = d.interval_ms;
  due.skip = &d.skip;
  send_due_records_locked(r, l, reply, due);
}

// Holds the groups' copy back; false when no slot is free (then it goes now).
bool delay_reply_locked(responder& r, const link_state& l, const message_view& query, const sender_info* from,
                        const query_reply& reply, std::uint32_t interval) REQUIRES(g_lock) {
  const bool wait_known = (query.flags & kFlagTruncated) != 0 && from != nullptr;
  const int link = link_slot(*r.links, l);
  int slot = 0;
  while (slot < kMaxDelayedReplies && r.delayed[slot].used) ++slot;
  if (slot == kMaxDelayedReplies) return false;
  delayed_reply& d = r.delayed[slot];
  d.wait_known = wait_known;
  d.link = link;
  d.due_ms = mono_ms() + (d.wait_known ? kKnownWaitMs + random_below(kKnownWaitSpanMs + 1)
                                       : kSharedDelayMs + random_below(kSharedDelaySpanMs + 1));
  d.interval_ms = interval;
  d.asker_family = from != nullptr ? from->family : 0;
  if (from != nullptr) {
    const unsigned char* at = nullptr;
    const std::size_t n = asker_bytes(*from, &at);
    std::memcpy(d.asker, at, n);
  }
  d.id = reply.id;
  std::memcpy(d.answer_keys, reply.answer_keys, reply.answer_count * sizeof reply.answer_keys[0]);
  d.answer_count = reply.answer_count;
  std::memcpy(d.extras, reply.extras, reply.extra_count * sizeof reply.extras[0]);
  d.extra_count = reply.extra_count;
  d.skip = record_key_set{};
  if (!loop_schedule(*r.loop, job{job_kind::reply, delayed_job, &r, static_cast<std::uint64_t>(slot + 1), d.due_ms, 0, 0}))
    return false;
  d.used = true;
  return true;
}

// Marks in every reply held for link l the records that listed holds.
void skip_listed_locked(responder& r, link_state& l, const listed_records& listed, listed_ttl need,
                        const sender_info* asker) REQUIRES(g_lock) {
  const int slot = link_slot(*r.links, l);
  const host_identity& host = link_identity_locked(r.host, *r.links, l);
  const std::span<const service_entry> services = live_services_locked(r.services);
  for (delayed_reply& d : r.delayed) {
    if (!d.used || d.link != slot || (asker != nullptr && (!d.wait_known || !same_asker(d, asker)))) continue;
    for (std::uint16_t i = 0; i < d.answer_count; ++i)
      if (key_listed(listed, host, services, d.answer_keys[i], kLiveTtls, need)) d.skip.set(d.answer_keys[i]);
    for (std::uint16_t i = 0; i < d.extra_count; ++i)
      if (key_listed(listed, host, services, d.extras[i].key, kLiveTtls, need)) d.skip.set(d.extras[i].key);
  }
}

// The records that the replies held for link l will multicast: a later
// query for them within the delay draws nothing more (RFC 6762, 6).
void held_records_locked(const responder& r, const link_state& l, record_key_set* out) REQUIRES(g_lock) {
  const int slot = link_slot(*r.links, l);
  for (const delayed_reply& d : r.delayed) {
    if (!d.used || d.link != slot) continue;
    for (std::uint16_t i = 0; i < d.answer_count; ++i)
      if (!d.skip.test(d.answer_keys[i])) out->set(d.answer_keys[i]);
    for (std::uint16_t i = 0; i < d.extra_count; ++i)
      if (!d.skip.test(d.extras[i].key)) out->set(d.extras[i].key);
  }
}

bool any_delayed_locked(const responder& r, const link_state& l, const sender_info* asker) REQUIRES(g_lock) {
  const int slot = link_slot(*r.links, l);
  for (const delayed_reply& d : r.delayed)
    if (d.used && d.link == slot && (asker == nullptr || (d.wait_known && same_asker(d, asker)))) return true;
  return false;
}

// The query travels with its reply because the asker's copy may have to be
// shaped after the query itself.
void send_reply_locked(responder& r, link_state* l, const message_view& query, const sender_info* from,
                       bool to_group, const query_reply& reply) REQUIRES(g_lock) {
  reply_send s{r, reply, from, l, {}};
  if (!route_reply(r, reply, from, l, to_group, &s.route)) return;
  pack_policy due;
  due.now = mono_ms();
  due.interval = reply.probe ? kProbeAnswerIntervalMs : kMulticastIntervalMs;
  due.quarter_ttl = s.route.quarter_ttl;
  // Mostly every record is due, or none is (under a flood of queries): then
  // the groups get the asker's messages or nothing, and each is packed once.
  due_records groups = due_records::none;
  record_key_set held;
  if (s.route.groups) {
    due.times = &l->multicast;
    held_records_locked(r, *l, &held);
    due.skip = &held;
    groups = records_due(reply, due);
    // A defence goes at once (8.1); shared answers and truncated known-answer
    // lists wait, unless there is no room to hold them.
    const bool wait = !reply.probe && (holds_shared(reply) || (query.flags & kFlagTruncated) != 0);
    if (groups != due_records::none && wait && !due.quarter_ttl &&
        delay_reply_locked(r, *l, query, from, reply, due.interval))
      groups = due_records::none;
  }
  if (s.route.unicast_fd >= 0 && s.route.legacy) {
    // Such a resolver would take the multicast form for a wrong answer, so
    // when its form cannot be built (no answer fits beside the repeated
    // questions) it gets no copy of its own.
    packet_buffer legacy;
    if (build_legacy_reply(query, reply, *reply.host, live_services_locked(r.services), &legacy) > 0)
      send_unicast(s.route.unicast_fd, from, l, legacy);
  }
  const bool asker_whole = s.route.unicast_fd >= 0 && !s.route.legacy;
  const bool groups_whole = groups == due_records::all;
  if (asker_whole || groups_whole) send_whole_reply_locked(s, asker_whole, groups_whole, due.now);
  if (groups == due_records::some) send_due_records_locked(r, *l, reply, due);
}

}  // namespace

void answer_query_locked(responder& r, link_state* l, const message_view& query, const sender_info* from,
                         bool to_group) REQUIRES(g_lock) {
  // RFC 6762, 7.2: the further known answers of a truncated query, from
  // its asker, take their records out of the reply held for it.
  if (l != nullptr && query.answer_count() > 0 && any_delayed_locked(r, *l, from)) {
    listed_records listed;
    list_records(query, false, &listed);
    skip_listed_locked(r, *l, listed, listed_ttl::half, from);
  }
  if (query.qdcount == 0) return;
  query_reply reply;
  const bool answered = build_query_reply_locked(r, l, query, &reply);
  if (!own_query(query.msg, query.len)) ++r.queries_received;
  if (!answered) return;
  ++r.answers_sent;
  send_reply_locked(r, l, query, from, to_group, reply);
}

void answer_heard_response_locked(responder& r, link_state* l, const message_view& response) {
  if (l == nullptr || !any_delayed_locked(r, *l, nullptr)) return;
  listed_records listed;
  list_records(response, true, &listed);
  skip_listed_locked(r, *l, listed, listed_ttl::full, nullptr);
}

void answer_forget_delayed_locked(responder& r) {
  for (int i = 0; i < kMaxDelayedReplies; ++i)
    if (r.delayed[i].used) {
      loop_cancel(*r.loop, job_kind::reply, static_cast<std::uint64_t>(i + 1));
      r.delayed[i].used = false;
    }
}
bool build_query_reply_locked(responder& r, link_state* l, const message_view& query, query_reply* out)
    REQUIRES(g_lock) {
  const host_identity& host = l != nullptr ? link_identity_locked(r.host, *r.links, *l) : host_identity_locked(r.host);
  out->host = &host;
  out->answer_count = 0;
  out->extra_count = 0;
  out->answers = 0;
  out->additionals = 0;
  out->first = reply_progress{};
  out->ttls = kLiveTtls;
  out->unicast_response = false;
  out->probe = false;
  out->id = query.id;
  if (!query.header_ok) {
    out->pb.cursor = 0;
    return false;
  }
  // No name is ours yet on a link we are still probing (RFC 6762, 8.1).
  if (query.question_count == 0 || (l != nullptr && l->fresh)) {
    wire_writer w(out->pb.data);
    w.header(query.id, kFlagsResponse);
    out->pb.cursor = w.size();
    return false;
  }
  out->probe = query.nscount > 0;

  const std::span<const service_entry> services = live_services_locked(r.services);
  listed_records listed;
  list_records(query, false, &listed);
  known_filter known(listed, host, services);
  reply_collector collect(out, known);
  const bool host_pending = probe_host_pending_locked(r.probe);
  // The questions that could be read; one that could not ends the reading,
  // and what came before it stands.
  for (std::uint16_t i = 0; i < query.question_count; ++i) {
    const question_view& q = query.questions[i];
    question_name name;
    if (!read_question_name(query, q, &name)) break;
    if (q.unicast_response) out->unicast_response = true;
    match_question(collect, name, q.qtype, host, services, host_pending);
  }
  collect.finish();
  out->answers = pack_message(*out, host, services, &out->first, &out->pb, &out->additionals, pack_policy{});
  return out->answer_count > 0;
}

std::uint16_t write_reply_message_locked(responder& r, const query_reply& reply, reply_progress* at, packet_buffer* pb,
                                         std::uint16_t* additionals) REQUIRES(g_lock) {
  *additionals = 0;
  if (at->next >= reply.answer_count) return 0;
  return pack_message(reply, *reply.host, live_services_locked(r.services), at, pb, additionals, pack_policy{});
}

}  // namespace qmdns
