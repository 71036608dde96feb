// The entry of every received datagram, and the query half of it: reading the
// questions, building one reply, and sending it to the asker and the groups.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "bursts.h"
#include "responder.h"
#include "socket.h"

namespace qmdns {

namespace {

constexpr std::size_t kHeaderSize = 12;

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A question name folded to lower case once, so that each comparison folds
// only the stored side, with its length, so that most services are passed
// over by length alone: every question is checked against every service.
struct question_name {
  char lower[kNameText];
  std::size_t len;
  bool local;  // ends in ".local", as every service name does
};

void fold_question(const char* qname, question_name* q) {
  std::size_t n = 0;
  for (; qname[n] != '\0'; ++n) q->lower[n] = ascii_lower(qname[n]);
  q->lower[n] = '\0';
  q->len = n;
  q->local = n >= 6 && std::memcmp(q->lower + n - 6, ".local", 6) == 0;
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

// Names go in from their wire forms, made once per change of the host label
// or of a service (codec.h), instead of being formatted for every reply.
void add_host_records(reply_builder& r, const wire_name& host, std::uint16_t qtype) {
  if (asks_for(qtype, kTypeA)) r.answer([&](packet_buffer* pb) { return dns_add_a_record(pb, host, kTtlHost); });
  if (asks_for(qtype, kTypeAaaa) && g_addr6[0] != '\0')
    r.answer([&](packet_buffer* pb) { return dns_add_aaaa_record(pb, host, g_addr6, kTtlHost); });
}

// One PTR per service, not per type: two services of one type give two.
void add_enumeration_records(reply_builder& r, int services) {
  const wire_name& owner = enumeration_wire_name();
  for (int i = 0; i < services; ++i) {
    const wire_name& type = service_names_locked(i).full_type;
    r.answer([&](packet_buffer* pb) { return dns_add_ptr_record(pb, owner, type, kTtlShared); });
  }
}

void add_type_records(reply_builder& r, int index, const wire_name& host) {
  const service_entry& s = g_services[index];
  const service_names& n = service_names_locked(index);
  r.answer([&](packet_buffer* pb) { return dns_add_ptr_record(pb, n.full_type, n.full_instance, kTtlShared); });
  r.additional([&](packet_buffer* pb) { return dns_add_srv_record(pb, n.full_instance, s.port, host, kTtlHost); });
  r.additional(
      [&](packet_buffer* pb) { return dns_add_txt_record(pb, n.full_instance, s.txt_wire, s.txt_len, kTtlShared); });
  r.additional([&](packet_buffer* pb) { return dns_add_a_record(pb, host, kTtlHost); });
  if (g_addr6[0] != '\0')
    r.additional([&](packet_buffer* pb) { return dns_add_aaaa_record(pb, host, g_addr6, kTtlHost); });
}

void add_instance_records(reply_builder& r, int index, const wire_name& host, std::uint16_t qtype) {
  const service_entry& s = g_services[index];
  const wire_name& instance = service_names_locked(index).full_instance;
  if (asks_for(qtype, kTypeSrv))
    r.answer([&](packet_buffer* pb) { return dns_add_srv_record(pb, instance, s.port, host, kTtlHost); });
  if (asks_for(qtype, kTypeTxt))
    r.answer([&](packet_buffer* pb) { return dns_add_txt_record(pb, instance, s.txt_wire, s.txt_len, kTtlShared); });
  r.additional([&](packet_buffer* pb) { return dns_add_a_record(pb, host, kTtlHost); });
}

int live_services() {
  if (g_service_count < 0) return 0;
  return g_service_count < kMaxServices ? g_service_count : kMaxServices;
}

// The first kind of name that matches decides; a service name may match
// several services, and each of them adds its records.
void match_question(reply_builder& r, const question_name& qname, std::uint16_t qtype, const host_names& host) {
  if (same_name(qname, host.full)) {
    add_host_records(r, host.wire, qtype);
    return;
  }
  const int services = live_services();
  if (same_name(qname, kEnumName)) {
    if (asks_for(qtype, kTypePtr)) add_enumeration_records(r, services);
    return;
  }
  if (!qname.local) return;
  for (int i = 0; i < services; ++i) {
    const service_entry& s = g_services[i];
    const std::size_t type_len = stored_len(s.type);
    if (is_full_type(qname, s, type_len)) {
      if (asks_for(qtype, kTypePtr)) add_type_records(r, i, host.wire);
    } else if (is_full_instance(qname, s, type_len)) {
      add_instance_records(r, i, host.wire, qtype);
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
bool send_unicast_locked(const sender_info* from, const std::uint8_t* bytes, std::size_t n) {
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
void send_reply_locked(const std::uint8_t* query, std::size_t query_len, const sender_info* from,
                       const query_reply& reply) {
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
  const std::size_t legacy_n = legacy_asker ? build_legacy_reply(query, query_len, reply, &legacy) : 0;
  const bool sent = legacy_asker ? send_unicast_locked(from, legacy.data, legacy_n) : send_unicast_locked(from, bytes, n);
  if (!sent) return;
  if (reply.unicast_response) return;  // RFC 6762, section 5.4: the asker wants it for itself
  send_multicast_locked(bytes, n);
}

void answer_query_locked(const std::uint8_t* msg, std::size_t len, const sender_info* from) {
  query_reply reply;
  const bool answered = build_query_reply_locked(msg, len, &reply);
  ++g_queries_received;
  if (!answered) return;
  ++g_answers_sent;
  send_reply_locked(msg, len, from, reply);
}

}  // namespace

bool build_query_reply_locked(const std::uint8_t* msg, std::size_t len, query_reply* out) {
  out->answers = 0;
  out->additionals = 0;
  out->unicast_response = false;
  if (len < kHeaderSize) {
    out->pb.cursor = 0;
    return false;
  }
  dns_write_header(&out->pb, msg[0], msg[1], kFlagsResponse);
  if (len == kHeaderSize) return false;

  reply_builder r(out);
  const host_names& host = host_names_locked(g_hostname);
  const std::uint16_t qdcount = read_u16(msg + 4);
  std::uint64_t pos = kHeaderSize;
  for (unsigned q = 0; q < qdcount; ++q) {
    char qname[kNameText];
    // A question that cannot be read ends the reading; what came before stands.
    if (dns_read_name(msg, len, &pos, qname) == 0) break;
    if (pos > len || len - pos < 4) break;
    const std::uint16_t qtype = read_u16(msg + pos);
    if ((msg[pos + 2] & 0x80) != 0) out->unicast_response = true;
    pos += 4;
    question_name folded;
    fold_question(qname, &folded);
    match_question(r, folded, qtype, host);
    if (pos >= len) break;
  }
  return r.finish();
}

void process_incoming(const std::uint8_t* msg, std::size_t len, const sender_info* from) {
  if (msg == nullptr || len < kHeaderSize) return;
  const bool response = (msg[2] & 0x80) != 0;
  const std::uint16_t qdcount = read_u16(msg + 4);
  const std::uint16_t ancount = read_u16(msg + 6);
  lock();
  if (response && ancount != 0) {
    process_response_locked(msg, len, qdcount, ancount, from);  // releases g_lock
    return;
  }
  if (!response && qdcount != 0) answer_query_locked(msg, len, from);
  unlock();
}

}  // namespace qmdns
