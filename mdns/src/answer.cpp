// The query half of a datagram: matching the questions of a parsed query,
// building one reply, and sending it to the asker and the groups.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "records.h"
#include "answer.h"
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
};

bool read_question_name(const message_view& query, const question_view& q, question_name* out) {
  if (!view_name_lower(query, q.name, out->lower, &out->len)) return false;
  out->local = out->len >= 6 && std::memcmp(out->lower + out->len - 6, ".local", 6) == 0;
  return true;
}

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

// Length of a stored type or name, cut at 63 as "%.63s" cuts it. A word at
// a time: the scan runs over every service for every question.
std::size_t stored_len(const char (&text)[kLabelText]) {
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i < kLabelText; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, text + i, sizeof v);
      // The lowest flagged byte is the first zero byte.
      const std::uint64_t zero = (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
      if (zero != 0) return std::min<std::size_t>(i + (std::countr_zero(zero) >> 3), kMaxLabel);
    }
    return kMaxLabel;
  } else {
    return strnlen(text, kMaxLabel);
  }
}

// These compare with the full type and full instance names ("%.63s.local",
// "%.63s.%.63s.local") without forming them; the caller has checked that
// the question ends in ".local". type_len is the type's length, cut at 63.
bool is_full_type(const question_name& q, const service_entry& s, std::size_t type_len) {
  return q.len == type_len + 6 && equal_folded(q.lower, s.type, type_len);
}

bool is_full_instance(const question_name& q, const service_entry& s, std::size_t type_len) {
  if (q.len < type_len + 7) return false;
  const std::size_t name_len = stored_len(s.name);
  return q.len == name_len + 1 + type_len + 6 && q.lower[name_len] == '.' &&
         equal_folded(q.lower, s.name, name_len) && equal_folded(q.lower + name_len + 1, s.type, type_len);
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

void add_type_records(reply_builder& r, const service_entry& s, const host_identity& host) {
  r.answer([&](packet_buffer* pb) { return dns_add_ptr_record(pb, s.full_type, s.full_instance, kTtlShared); });
  r.additional(
      [&](packet_buffer* pb) { return dns_add_srv_record(pb, s.full_instance, s.port, host.wire, kTtlHost); });
  r.additional(
      [&](packet_buffer* pb) { return dns_add_txt_record(pb, s.full_instance, s.txt_wire, s.txt_len, kTtlShared); });
  add_a_additional(r, host);
  if (host.has_addr6)
    r.additional([&](packet_buffer* pb) { return dns_add_aaaa_record(pb, host.wire, host.addr6, kTtlHost); });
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
  if (!qname.local) return;
  for (const service_entry& s : services) {
    const std::size_t type_len = stored_len(s.type);
    if (is_full_type(qname, s, type_len)) {
      if (asks_for(qtype, kTypePtr)) add_type_records(r, s, host);
    } else if (is_full_instance(qname, s, type_len)) {
      add_instance_records(r, s, host, qtype);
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
