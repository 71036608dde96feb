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

// Collects the records of one reply, each once: a record asked for again by
// a later question (or by two questions alike) keeps its first place, and an
// additional record that is also an answer is left to the answer.
class reply_collector {
 public:
  explicit reply_collector(query_reply* out) : out_(out) {}

  // Adds an answer; returns its index among the answers.
  std::uint16_t answer(record_key key) {
    if (!answered_.test(key)) {
      answered_.set(key);
      position_[key] = out_->answer_count;
      out_->answer_keys[out_->answer_count++] = key;
    }
    return position_[key];
  }
  void extra(record_key key, std::uint16_t anchor) {
    if (listed_.test(key)) return;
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
    if (at == kNoAnchor) at = txt;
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

// Which records a message of the reply may hold, and what else is done with
// each one written. By default every record: the asker's copy.
struct pack_policy {
  multicast_times* times = nullptr;
  std::uint64_t now = 0;
  std::uint32_t interval = 0;
  bool only_due = false;        // only the records due for the groups (rate_limit.h)
  bool note_multicast = false;  // note each record written as multicast now

  bool keep(record_key key) const REQUIRES(g_lock) {
    return !only_due || multicast_due_locked(*times, key, now, interval);
  }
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
  int unicast_fd = -1;  // the asker's copy, or -1
  bool legacy = false;  // ... as a conventional DNS answer
  bool groups = false;  // copies to the groups, of the records due
};

// False when no socket is open for this asker, IPv4 included: then nothing
// goes out, to the groups neither. RFC 6762, section 11: a unicast reply goes
// only to a sender on the local link; a group query from elsewhere (a forged
// source, most likely, aiming the reply at a third party) is answered on the
// groups alone, which is all that a host on the link needs. Section 6.7: an
// asker on another port than 5353 is a conventional resolver and gets a plain
// DNS answer. The groups' copies go to the link the query came from; an
// asker on this host, with no link, gets its own copy only.
bool route_reply(const socket_set& sockets, const query_reply& reply, const sender_info* from, const link_state* l,
                 reply_route* out) {
  const int s4 = sockets.sock4.load();
  const int s6 = sockets.sock6.load();
  const bool v6 = from != nullptr && from->family == AF_INET6;
  if (s4 < 0 && (!v6 || s6 < 0)) return false;
  const int fd = v6 ? s6 : s4;
  const std::uint16_t port = from != nullptr ? sender_port(*from) : 0;
  if (fd >= 0 && port != 0 && source_on_link(from)) {
    out->unicast_fd = fd;
    out->legacy = port != kDefaultPort;
  }
  // Section 5.4: an asker that gets its own copy and wants it for itself
  // gets nothing on the groups.
  out->groups = l != nullptr && (!reply.unicast_response || out->unicast_fd < 0);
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

bool every_record_due(const multicast_times& times, const query_reply& reply, std::uint64_t now,
                      std::uint32_t interval) REQUIRES(g_lock) {
  for (std::uint16_t i = 0; i < reply.answer_count; ++i)
    if (!multicast_due_locked(times, reply.answer_keys[i], now, interval)) return false;
  for (std::uint16_t i = 0; i < reply.extra_count; ++i)
    if (!multicast_due_locked(times, reply.extras[i].key, now, interval)) return false;
  return true;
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

// The groups' copies of the records due, when some of the reply are not.
void send_due_records_locked(const reply_send& s, pack_policy due) REQUIRES(g_lock) {
  due.only_due = true;
  due.note_multicast = true;
  const std::span<const service_entry> services = live_services_locked(s.r.services);
  packet_buffer pb;
  reply_progress at;
  std::uint16_t extras = 0;
  while (at.next < s.reply.answer_count && pack_message(s.reply, *s.reply.host, services, &at, &pb, &extras, due) > 0)
    send_multicast_locked(s.r.bursts, *s.link, pb.data, pb.cursor);
}

// The query travels with its reply because the asker's copy may have to be
// shaped after the query itself.
void send_reply_locked(responder& r, link_state* l, const message_view& query, const sender_info* from,
                       const query_reply& reply) REQUIRES(g_lock) {
  reply_send s{r, reply, from, l, {}};
  if (!route_reply(*r.sockets, reply, from, l, &s.route)) return;
  pack_policy due;
  due.now = mono_ms();
  due.interval = reply.probe ? kProbeAnswerIntervalMs : kMulticastIntervalMs;
  // Mostly every record is due, or none is (under a flood of queries): then
  // the groups get the asker's messages or nothing, and each is packed once.
  bool groups_whole = false;
  if (s.route.groups) {
    due.times = &l->multicast;
    groups_whole = every_record_due(l->multicast, reply, due.now, due.interval);
  }
  const bool asker_whole = s.route.unicast_fd >= 0 && !s.route.legacy;
  if (s.route.unicast_fd >= 0 && s.route.legacy) {
    // Such a resolver would take the multicast form for a wrong answer, so
    // when its form cannot be built (no answer fits beside the repeated
    // questions) it gets no copy of its own.
    packet_buffer legacy;
    if (build_legacy_reply(query, reply, *reply.host, live_services_locked(r.services), &legacy) > 0)
      send_unicast(s.route.unicast_fd, from, l, legacy);
  }
  if (asker_whole || groups_whole) send_whole_reply_locked(s, asker_whole, groups_whole, due.now);
  if (s.route.groups && !groups_whole) send_due_records_locked(s, due);
}

}  // namespace

void answer_query_locked(responder& r, link_state* l, const message_view& query, const sender_info* from)
    REQUIRES(g_lock) {
  query_reply reply;
  const bool answered = build_query_reply_locked(r, l, query, &reply);
  ++r.queries_received;
  if (!answered) return;
  ++r.answers_sent;
  send_reply_locked(r, l, query, from, reply);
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

  reply_collector collect(out);
  const std::span<const service_entry> services = live_services_locked(r.services);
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
