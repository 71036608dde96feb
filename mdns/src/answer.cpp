// The query half of a datagram: matching the questions of a parsed query,
// building one reply, and sending it to the asker and the groups.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "records.h"
#include "answer.h"
#include "names.h"
#include "legacy.h"
#include "bursts.h"
#include "socket.h"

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
// match. len 0 when they did not fit.
struct question_labels {
  std::uint8_t bytes[kWireName];
  std::size_t len;

  explicit question_labels(const question_name& q) {
    if (!view_labels_lower(*q.query, q.at, bytes, sizeof bytes, &len)) len = 0;
  }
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

// The question's labels from at on against a wire name of ours, whose
// letters may be in any case. Length bytes (at most 63) are no letters, so
// folding leaves them alone. A name of ours that could not be encoded
// (len 0) matches nothing.
bool labels_equal(const question_labels& q, std::size_t at, const wire_name& ours) {
  return ours.len > 0 && q.len == at + ours.len &&
         equal_folded(reinterpret_cast<const char*>(q.bytes) + at, reinterpret_cast<const char*>(ours.bytes), ours.len);
}

bool is_type_labels(const question_labels& q, const service_entry& s) { return labels_equal(q, 0, s.full_type); }

// The first label against the instance label, the rest against the type.
bool is_instance_labels(const question_labels& q, const service_entry& s) {
  return labels_equal(q, 0, s.full_instance);
}

// Index of the subtype of s that "<subtype>._sub.<type>.local" names, or -1.
int subtype_asked(const question_labels& q, const service_entry& s) {
  static constexpr char kSub[] = "\x04_sub";
  const std::size_t n = q.len > 0 ? q.bytes[0] : 0;
  if (s.subtype_count <= 0 || n == 0 || !labels_equal(q, 1 + n + 5, s.full_type) ||
      std::memcmp(q.bytes + 1 + n, kSub, 5) != 0)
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

// Collects the records of one reply. Answers go straight into the reply,
// additional records into a buffer of their own that is appended at the end,
// so all answers stand first however the two kinds are produced. A record is
// kept only when it fits whole together with everything kept before it.
class reply_builder {
 public:
  explicit reply_builder(query_reply* out) : out_(out) { extra_.cursor = 0; }  // extra_.data stays unwritten

  template <class Write>
  void answer(Write write) {
    if (keep(&out_->pb, write)) ++out_->answers;
  }
  template <class Write>
  void additional(Write write) {
    if (keep(&extra_, write)) ++out_->additionals;
  }

  bool finish() {
    packet_buffer& pb = out_->pb;
    std::memcpy(pb.data + pb.cursor, extra_.data, extra_.cursor);
    pb.cursor += extra_.cursor;
    dns_set_u16(&pb, 6, out_->answers);
    dns_set_u16(&pb, 10, out_->additionals);
    return out_->answers > 0;
  }

 private:
  template <class Write>
  bool keep(packet_buffer* pb, Write write) {
    const std::uint64_t mark = pb->cursor;
    if (write(pb) != 0 && out_->pb.cursor + extra_.cursor <= kMaxMessage) return true;
    pb->cursor = mark;
    return false;
  }

  query_reply* out_;
  packet_buffer extra_;
};

// Names go in from their wire forms, made once per change of the host
// identity or of a service entry, instead of being formatted for every reply.
void add_host_records(reply_builder& r, const host_identity& host, std::uint16_t qtype) {
  if (asks_for(qtype, kTypeA) && host.has_addr4)
    r.answer([&](packet_buffer* pb) { return dns_add_a_record(pb, host.wire, host.addr4, kTtlHost); });
  if (asks_for(qtype, kTypeAaaa) && host.has_addr6)
    r.answer([&](packet_buffer* pb) { return dns_add_aaaa_record(pb, host.wire, host.addr6, kTtlHost); });
}

// One PTR per service, not per type: two services of one type give two.
void add_enumeration_records(reply_builder& r, std::span<const service_entry> services) {
  const wire_name& owner = enumeration_wire_name();
  for (const service_entry& s : services)
    r.answer([&](packet_buffer* pb) { return dns_add_ptr_record(pb, owner, s.full_type, kTtlShared); });
}

void add_a_additional(reply_builder& r, const host_identity& host) {
  if (host.has_addr4)
    r.additional([&](packet_buffer* pb) { return dns_add_a_record(pb, host.wire, host.addr4, kTtlHost); });
}

// A PTR from owner (the type, or one of its subtypes) to the instance, with
// what resolving the instance takes as additional records.
void add_pointer_records(reply_builder& r, const wire_name& owner, const service_entry& s, const host_identity& host) {
  r.answer([&](packet_buffer* pb) { return dns_add_ptr_record(pb, owner, s.full_instance, kTtlShared); });
  r.additional(
      [&](packet_buffer* pb) { return dns_add_srv_record(pb, s.full_instance, s.port, host.wire, kTtlHost); });
  r.additional(
      [&](packet_buffer* pb) { return dns_add_txt_record(pb, s.full_instance, s.txt_wire, s.txt_len, kTtlShared); });
  add_a_additional(r, host);
  if (host.has_addr6)
    r.additional([&](packet_buffer* pb) { return dns_add_aaaa_record(pb, host.wire, host.addr6, kTtlHost); });
}

void add_type_records(reply_builder& r, const service_entry& s, const host_identity& host) {
  add_pointer_records(r, s.full_type, s, host);
}

void add_subtype_records(reply_builder& r, const service_entry& s, int subtype, const host_identity& host) {
  wire_name owner;
  if (subtype_wire_name(s.subtypes[subtype], s.type, &owner)) add_pointer_records(r, owner, s, host);
}

// RFC 6762, 6: the reverse mapping of a published address is ours alone to
// answer, and its name points at the host.
void add_reverse_records(reply_builder& r, const question_name& qname, const host_identity& host) {
  wire_name reverse;
  if (host.has_addr4 && ends_with(qname, ".in-addr.arpa"))
    reverse_wire_name(host.addr4, &reverse);
  else if (host.has_addr6 && ends_with(qname, ".ip6.arpa"))
    reverse_wire_name(host.addr6, &reverse);
  else
    return;
  if (labels_equal(question_labels(qname), 0, reverse))
    r.answer([&](packet_buffer* pb) { return dns_add_unique_ptr_record(pb, reverse, host.wire, kTtlHost); });
}

void add_instance_records(reply_builder& r, const service_entry& s, const host_identity& host, std::uint16_t qtype) {
  if (asks_for(qtype, kTypeSrv))
    r.answer([&](packet_buffer* pb) { return dns_add_srv_record(pb, s.full_instance, s.port, host.wire, kTtlHost); });
  if (asks_for(qtype, kTypeTxt))
    r.answer(
        [&](packet_buffer* pb) { return dns_add_txt_record(pb, s.full_instance, s.txt_wire, s.txt_len, kTtlShared); });
  add_a_additional(r, host);
}

// The first kind of name that matches decides; a service name may match
// several services, and each of them adds its records.
void match_question(reply_builder& r, const question_name& qname, std::uint16_t qtype, const host_identity& host,
                    std::span<const service_entry> services) {
  if (same_name(qname, host.full)) {
    add_host_records(r, host, qtype);
    return;
  }
  if (same_name(qname, kEnumName)) {
    if (asks_for(qtype, kTypePtr)) add_enumeration_records(r, services);
    return;
  }
  if (!qname.local) {
    if (asks_for(qtype, kTypePtr)) add_reverse_records(r, qname, host);
    return;
  }
  // Names of services are matched label by label: an instance label may
  // hold dots, so the text of a name cannot tell where its labels end.
  const question_labels labels(qname);
  for (const service_entry& s : services) {
    if (is_type_labels(labels, s)) {
      if (asks_for(qtype, kTypePtr)) add_type_records(r, s, host);
    } else if (is_instance_labels(labels, s)) {
      add_instance_records(r, s, host, qtype);
    } else if (asks_for(qtype, kTypePtr)) {
      const int subtype = subtype_asked(labels, s);
      if (subtype >= 0) add_subtype_records(r, s, subtype, host);
    }
  }
}

std::uint16_t sender_port(const sender_info* from) {
  if (from->family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(&from->address)->sin6_port;
  return reinterpret_cast<const sockaddr_in*>(&from->address)->sin_port;
}

void send_to(int fd, const std::uint8_t* bytes, std::size_t n, const sender_info* from, socklen_t addr_len) {
  send_datagram(fd, bytes, n, reinterpret_cast<const sockaddr*>(&from->address), addr_len);
}

// The copy for the asker. False when the asker's family has no socket and
// neither has IPv4, so that nothing at all goes out. A length of 0 sends
// nothing but still tells whether a socket was there.
bool send_unicast_locked(const sender_info* from, const std::uint8_t* bytes, std::size_t n) REQUIRES(g_lock) {
  const int s4 = g_sock.load();
  const int s6 = g_sock6.load();
  if (from != nullptr && from->family == AF_INET6) {
    if (s6 >= 0) {
      if (sender_port(from) != 0 && n > 0) send_to(s6, bytes, n, from, sizeof(sockaddr_in6));
      return true;
    }
    return s4 >= 0;
  }
  if (s4 < 0) return false;
  if (from != nullptr && sender_port(from) != 0 && n > 0) send_to(s4, bytes, n, from, sizeof(sockaddr_in));
  return true;
}

// The query travels with its reply because the asker's copy may have to be
// shaped after the query itself.
void send_reply_locked(const message_view& query, const sender_info* from, const query_reply& reply) REQUIRES(g_lock) {
  const std::uint8_t* bytes = reply.pb.data;
  const std::size_t n = reply.pb.cursor;
  // RFC 6762, section 6.7: an asker on another port than 5353 is a
  // conventional resolver and gets its copy as a plain DNS answer.
  // Such a resolver would take the multicast form for a wrong answer, so when
  // its form cannot be built (no answer fits beside the repeated questions)
  // it gets no copy of its own.
  packet_buffer legacy;
  const std::uint16_t port = from != nullptr ? ntohs(sender_port(from)) : 0;
  const bool legacy_asker = port != 0 && port != kDefaultPort;
  const std::size_t legacy_n = legacy_asker ? build_legacy_reply(query, reply, &legacy) : 0;
  const bool sent = legacy_asker ? send_unicast_locked(from, legacy.data, legacy_n) : send_unicast_locked(from, bytes, n);
  if (!sent) return;
  if (reply.unicast_response) return;  // RFC 6762, section 5.4: the asker wants it for itself
  send_multicast_locked(bytes, n);
}

}  // namespace

void answer_query_locked(const message_view& query, const sender_info* from) REQUIRES(g_lock) {
  query_reply reply;
  const bool answered = build_query_reply_locked(query, &reply);
  ++g_queries_received;
  if (!answered) return;
  ++g_answers_sent;
  send_reply_locked(query, from, reply);
}

bool build_query_reply_locked(const message_view& query, query_reply* out) REQUIRES(g_lock) {
  out->answers = 0;
  out->additionals = 0;
  out->unicast_response = false;
  if (!query.header_ok) {
    out->pb.cursor = 0;
    return false;
  }
  dns_write_header(&out->pb, static_cast<std::uint8_t>(query.id >> 8), static_cast<std::uint8_t>(query.id),
                   kFlagsResponse);
  if (query.question_count == 0) return false;

  reply_builder r(out);
  const host_identity& host = host_identity_locked();
  const std::span<const service_entry> services = live_services_locked();
  // The questions that could be read; one that could not ends the reading,
  // and what came before it stands.
  for (std::uint16_t i = 0; i < query.question_count; ++i) {
    const question_view& q = query.questions[i];
    question_name name;
    if (!read_question_name(query, q, &name)) break;
    if (q.unicast_response) out->unicast_response = true;
    match_question(r, name, q.qtype, host, services);
  }
  return r.finish();
}

}  // namespace qmdns
