// The response half of a datagram: other hosts' claims on the names we
// publish (RFC 6762, section 9; weighed in probe.cpp) and, while browsing, capturing
// other hosts' answers into the browse cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "browser/browser.h"
#include "base/core.h"
#include "responder/response.h"
#include "responder/bursts.h"
#include "events/events.h"
#include "responder/probe.h"
#include "records/records.h"

namespace qmdns {

namespace {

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

// RFC 6762, section 6: a response from a port other than 5353 is not a
// multicast DNS response (the responder's own port counts too, for a link of
// responders that all run on it); sections 18.3 and 18.11: one with an opcode
// or a response code other than 0 is silently ignored.
bool capture_accepted_locked(const message_view& response, const sender_info* from) REQUIRES(g_lock) {
  if (from == nullptr) return false;
  if (!from_responder_port_locked(from)) return false;
  const int opcode = (response.flags >> 11) & 0xF;
  const int rcode = response.flags & 0xF;
  return opcode == 0 && rcode == 0;
}

}  // namespace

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

namespace {

// Stores one record for another name by its type; other types, and records
// whose data cannot be read, are passed over.
void capture_locked(const message_view& msg, const char* owner, const record_view& rec, const char* sender) REQUIRES(g_lock) {
  const std::uint8_t* rdata = msg.msg + rec.rdata;
  switch (rec.type) {
    case kTypeA: {
      if (rec.rdlength != 4) return;
      char ip[kLabelText];
      dotted_text(rdata, ip);
      browse_upsert(owner, kTypeA, ip, 0, nullptr, nullptr, sender, rec.ttl, rec.cache_flush);
      return;
    }
    case kTypeAaaa: {
      if (rec.rdlength != 16) return;
      char ip[kLabelText] = "";
      inet_ntop(AF_INET6, rdata, ip, sizeof ip);
      browse_upsert(owner, kTypeAaaa, ip, 0, nullptr, nullptr, sender, rec.ttl, rec.cache_flush);
      return;
    }
    case kTypePtr: {
      // A name in RDATA may point anywhere in the message, so it is bounded
      // by the message and not by RDLENGTH.
      char target[kNameText];
      if (!view_name(msg, rec.rdata, target)) return;
      browse_upsert(owner, kTypePtr, nullptr, 0, target, nullptr, sender, rec.ttl, rec.cache_flush);
      return;
    }
    case kTypeSrv: {
      if (rec.rdlength < kSrvFixed) return;
      wire_cursor c(msg.msg, msg.len, rec.rdata + 4);  // past priority and weight
      const std::uint16_t port = c.u16();
      char target[kNameText];
      c.name(target);
      if (!c.ok()) return;
      browse_upsert(owner, kTypeSrv, nullptr, port, target, nullptr, sender, rec.ttl, rec.cache_flush);
      return;
    }
    case kTypeTxt: {
      char text[kTxtBytes];
      join_txt(rdata, rec.rdlength, text);
      browse_upsert(owner, kTypeTxt, nullptr, 0, nullptr, text, sender, rec.ttl, rec.cache_flush);
      return;
    }
    default:
      return;
  }
}

// Index of the service whose instance name is the owner at offset, in any
// letter case, or -1. Compared in wire form: an instance label may hold dots.
int own_instance_locked(const message_view& msg, std::size_t offset) REQUIRES(g_lock) {
  expanded_name owner;
  if (!expand_owner(msg, offset, &owner)) return -1;
  for (int i = 0; i < g_service_count && i < kMaxServices; ++i)
    if (same_wire_name(owner, g_services[i].full_instance)) return i;
  return -1;
}

// The additional records (RFC 6762, section 6.3: responders add the SRV, TXT
// and address records a PTR answer leads to, to spare the follow-up
// queries), captured like answers, in order, up to the first that cannot be
// read. Records for our own host name are never captured.
void capture_additional_locked(const message_view& response, const char* host, const char* sender)
    REQUIRES(g_lock) {
  const std::size_t first = std::size_t{response.section_records[0]} + response.section_records[1];
  for (std::size_t i = first; i < first + response.section_records[2]; ++i) {
    const record_view& rec = response.records[i];
    char owner[kNameText];
    if (!view_name(response, rec.owner, owner)) return;
    if (strcasecmp(owner, host) != 0) capture_locked(response, owner, rec, sender);
  }
}

}  // namespace

bool process_response_locked(const message_view& response, const sender_info* from) REQUIRES(g_lock) {
  const char* host = host_identity_locked().full;
  char sender[kLabelText];
  sender_text(from, sender);
  bool capturing = g_browsing.load() != 0 && capture_accepted_locked(response, from);

  // The answers that could be read, in order: the first that cannot be read
  // ends the walk, and none is read when a question before them could not be.
  const record_view* answers = response.answers();
  for (std::uint16_t i = 0; i < response.answer_count(); ++i) {
    const record_view& rec = answers[i];
    char owner[kNameText];
    if (!view_name(response, rec.owner, owner)) {
      capturing = false;  // nor is anything after it
      break;
    }
    if (strcasecmp(owner, host) == 0) {
      if (host_claim_locked(response, rec, from)) return true;  // the rest of the message is not read
      continue;
    }
    if (const int index = own_instance_locked(response, rec.owner); index >= 0 && service_claim_locked(response, rec, index, from))
      return true;
    if (capturing) capture_locked(response, owner, rec, sender);
  }
  if (capturing) capture_additional_locked(response, host, sender);
  return false;
}

}  // namespace qmdns
