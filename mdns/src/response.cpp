// The response half of process_incoming: defending the host name against
// other hosts' claims (RFC 6762, section 9) and, while browsing, capturing
// other hosts' answers into the browse cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "browser.h"
#include "events.h"
#include "responder.h"

namespace qmdns {

namespace {

constexpr std::uint64_t kHeaderSize = 12;
constexpr std::uint64_t kQuestionTail = 4;     // QTYPE, QCLASS
constexpr std::uint64_t kRecordFixed = 10;     // TYPE, CLASS, TTL, RDLENGTH
constexpr std::uint16_t kSrvFixed = 6;         // priority, weight, port

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t read_u32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(read_u16(p)) << 16) | read_u16(p + 2);
}

// The fixed part of one answer record, and where its RDATA lies.
struct answer_record {
  std::uint16_t type;
  std::uint32_t ttl;
  std::uint64_t rdata;      // offset of the first RDATA byte
  std::uint16_t rdlength;
};

// The sender's address without port or IPv6 scope, as the cache shows it.
void sender_text(const sender_info* from, char (&out)[kLabelText]) {
  std::memset(out, 0, sizeof out);
  if (from == nullptr) return;
  if (from->family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from->address);
    inet_ntop(AF_INET6, &a->sin6_addr, out, sizeof out);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&from->address);
    inet_ntop(AF_INET, &a->sin_addr, out, sizeof out);
  }
}

void dotted_text(const std::uint8_t* four, char (&out)[kLabelText]) {
  std::memset(out, 0, sizeof out);
  inet_ntop(AF_INET, four, out, sizeof out);
}

// Moves *pos past qdcount questions; false when a question name is malformed.
// Whether each question's type and class are present is left to the answer
// walk, which stops on the overrun.
bool skip_questions(const std::uint8_t* msg, std::uint64_t len, std::uint16_t qdcount, std::uint64_t* pos) {
  char scratch[kNameText];
  for (std::uint16_t i = 0; i < qdcount && *pos < len; ++i) {
    if (dns_read_name(msg, len, pos, scratch) == 0) return false;
    *pos += kQuestionTail;
  }
  return true;
}

// Reads the owner name and fixed fields of the record at *pos and moves *pos
// to its RDATA; false when the record is malformed or runs past the message.
bool read_answer(const std::uint8_t* msg, std::uint64_t len, std::uint64_t* pos, char (&owner)[kNameText],
                 answer_record* rec) {
  if (*pos >= len) return false;
  if (dns_read_name(msg, len, pos, owner) == 0) return false;
  if (len - *pos < kRecordFixed) return false;
  const std::uint8_t* p = msg + *pos;
  rec->type = read_u16(p);
  rec->ttl = read_u32(p + 4);
  rec->rdlength = read_u16(p + 8);
  rec->rdata = *pos + kRecordFixed;
  return rec->rdata + rec->rdlength <= len;
}

// The TXT strings joined with ";" into at most kMaxTxtLen characters. Only
// strings lying wholly inside RDATA count; an empty string after a non-empty
// one still brings its separator, leading empty strings leave no mark.
void join_txt(const std::uint8_t* rdata, std::uint16_t rdlength, char (&out)[kTxtBytes]) {
  std::size_t n = 0;
  std::uint32_t at = 0;
  for (bool first = true; at < rdlength; first = false) {
    const std::uint32_t size = rdata[at];
    if (at + 1 + size > rdlength) break;
    if (!first && n > 0 && n < kMaxTxtLen) out[n++] = ';';
    for (std::uint32_t k = 0; k < size && n < kMaxTxtLen; ++k) out[n++] = static_cast<char>(rdata[at + 1 + k]);
    at += 1 + size;
  }
  out[n] = '\0';
}

// Stores one answer for another name by its type; other types, and records
// whose data cannot be read, are passed over.
void capture_locked(const std::uint8_t* msg, std::uint64_t len, const char* owner, const answer_record& rec,
                    const char* sender) {
  const std::uint8_t* rdata = msg + rec.rdata;
  switch (rec.type) {
    case kTypeA: {
      if (rec.rdlength != 4) return;
      char ip[kLabelText];
      dotted_text(rdata, ip);
      browse_upsert(owner, kTypeA, ip, 0, nullptr, nullptr, sender, rec.ttl);
      return;
    }
    case kTypeAaaa: {
      if (rec.rdlength != 16) return;
      char ip[kLabelText] = "";
      inet_ntop(AF_INET6, rdata, ip, sizeof ip);
      browse_upsert(owner, kTypeAaaa, ip, 0, nullptr, nullptr, sender, rec.ttl);
      return;
    }
    case kTypePtr: {
      // A name in RDATA may point anywhere in the message, so it is bounded
      // by the message and not by RDLENGTH.
      std::uint64_t at = rec.rdata;
      char target[kNameText];
      if (dns_read_name(msg, len, &at, target) == 0) return;
      browse_upsert(owner, kTypePtr, nullptr, 0, target, nullptr, sender, rec.ttl);
      return;
    }
    case kTypeSrv: {
      if (rec.rdlength < kSrvFixed) return;
      std::uint64_t at = rec.rdata + kSrvFixed;
      char target[kNameText];
      if (dns_read_name(msg, len, &at, target) == 0) return;
      browse_upsert(owner, kTypeSrv, nullptr, read_u16(rdata + 4), target, nullptr, sender, rec.ttl);
      return;
    }
    case kTypeTxt: {
      char text[kTxtBytes];
      join_txt(rdata, rec.rdlength, text);
      browse_upsert(owner, kTypeTxt, nullptr, 0, nullptr, text, sender, rec.ttl);
      return;
    }
    default:
      return;
  }
}

// An A record for our own full host name claims the name for its address.
// Addresses this library published itself, the current one and those it
// replaced a moment ago, are our own announcements heard back through
// multicast loopback; only another address is another host's claim.
bool is_conflict_locked(const std::uint8_t* four) {
  char addr[kLabelText];
  dotted_text(four, addr);
  return !addr_published_recently_locked(addr);
}

// Gives up the name for the next numbered default label and announces it.
// Entered with g_lock held; returns with it released.
void rename_and_announce_locked() {
  // Saturates rather than overflows: a host on the link that keeps claiming
  // our name could otherwise run the count, and the label's number, past
  // INT32_MAX.
  if (g_conflict_count < INT32_MAX - 1) ++g_conflict_count;
  format_text(g_hostname, sizeof g_hostname, "quenlith-%d", static_cast<int>(g_conflict_count + 1));
  event_host_renamed_locked(g_hostname);
  unlock();
  if (g_sock.load() >= 0) send_announcements();
}

}  // namespace

void process_response_locked(const std::uint8_t* msg, std::size_t len, std::uint16_t qdcount,
                             std::uint16_t ancount, const sender_info* from) {
  std::uint64_t pos = kHeaderSize;
  if (msg == nullptr || len < kHeaderSize || !skip_questions(msg, len, qdcount, &pos)) {
    unlock();
    return;
  }
  char host[kNameText];
  format_host_name(host, g_hostname);
  char sender[kLabelText];
  sender_text(from, sender);

  for (std::uint16_t i = 0; i < ancount; ++i) {
    char owner[kNameText];
    answer_record rec;
    if (!read_answer(msg, len, &pos, owner, &rec)) break;
    if (strcasecmp(owner, host) == 0) {
      if (rec.type == kTypeA && rec.rdlength == 4 && is_conflict_locked(msg + rec.rdata)) {
        rename_and_announce_locked();
        return;
      }
    } else if (g_browsing.load() != 0) {
      capture_locked(msg, len, owner, rec, sender);
    }
    pos = rec.rdata + rec.rdlength;
  }
  unlock();
}

}  // namespace qmdns
