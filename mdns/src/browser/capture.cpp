// SPDX-License-Identifier: MIT
// Capturing other hosts' answers into the browse cache.
#include "browser/capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>

#include "net/source_check.h"
#include "wire/codec.h"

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

// Our host name as the cache spells names. Its label holds no dot (the
// setter refuses one) and ".local" no backslash, so escaping the backslashes
// of the whole text escapes the label.
void escaped_host_text(const char* own_host, char (&out)[kNameText]) {
  std::size_t n = 0;
  for (const char* p = own_host; *p != '\0' && n + 2 < sizeof out; ++p) {
    if (*p == '\\') out[n++] = '\\';
    out[n++] = *p;
  }
  out[n] = '\0';
}

void dotted_text(const std::uint8_t* four, char (&out)[kLabelText]) {
  std::memset(out, 0, sizeof out);
  inet_ntop(AF_INET, four, out, sizeof out);
}

}  // namespace

namespace {

// Stores one record for another name by its type; other types, and records
// whose data cannot be read, are passed over.
void capture_locked(browser& b, const message_view& msg, const char* owner, const record_view& rec, const char* sender,
                    const heard_on& on) REQUIRES(g_lock) {
  const std::uint8_t* rdata = msg.msg + rec.rdata;
  switch (rec.type) {
    case kTypeA: {
      if (rec.rdlength != 4) return;
      char ip[kLabelText];
      dotted_text(rdata, ip);
      browser_take_locked(b, owner, kTypeA, ip, 0, nullptr, nullptr, sender, rec.ttl, rec.cache_flush, on);
      return;
    }
    case kTypeAaaa: {
      if (rec.rdlength != 16) return;
      char ip[kLabelText] = "";
      inet_ntop(AF_INET6, rdata, ip, sizeof ip);
      browser_take_locked(b, owner, kTypeAaaa, ip, 0, nullptr, nullptr, sender, rec.ttl, rec.cache_flush, on);
      return;
    }
    case kTypePtr: {
      // A name in RDATA may point anywhere in the message, so it is bounded
      // by the message and not by RDLENGTH.
      char target[kNameText];
      if (!view_name_escaped(msg, rec.rdata, target)) return;
      browser_take_locked(b, owner, kTypePtr, nullptr, 0, target, nullptr, sender, rec.ttl, rec.cache_flush, on);
      return;
    }
    case kTypeSrv: {
      if (rec.rdlength < kSrvFixed) return;
      wire_cursor c(msg.msg, msg.len, rec.rdata + 4);  // past priority and weight
      const std::uint16_t port = c.u16();
      char target[kNameText];
      c.name_escaped(target);
      if (!c.ok()) return;
      browser_take_locked(b, owner, kTypeSrv, nullptr, port, target, nullptr, sender, rec.ttl, rec.cache_flush, on);
      return;
    }
    case kTypeTxt:
      browser_take_locked(b, owner, kTypeTxt, nullptr, 0, nullptr, txt_bytes(rdata, rec.rdlength), sender, rec.ttl,
                          rec.cache_flush, on);
      return;
    default:
      return;
  }
}

// The additional records (RFC 6762, section 6.3: responders add the SRV, TXT
// and address records a PTR answer leads to, to spare the follow-up
// queries), captured like answers, in order, up to the first that cannot be
// read. Records for our own host name are never captured.
void capture_additional_locked(browser& b, const message_view& response, const char* host, const char* sender,
                               const heard_on& on) REQUIRES(g_lock) {
  const std::size_t first = std::size_t{response.section_records[0]} + response.section_records[1];
  for (std::size_t i = first; i < first + response.section_records[2]; ++i) {
    const record_view& rec = response.records[i];
    char owner[kNameText];
    if (!view_name_escaped(response, rec.owner, owner)) return;
    if (strcasecmp(owner, host) != 0) capture_locked(b, response, owner, rec, sender, on);
  }
}

}  // namespace

void capture_response_locked(browser& b, const message_view& response, const sender_info* from, const link_state* l,
                             const char* own_host, int own_port, std::uint16_t answers, bool additionals) {
  if (b.browsing.load() == 0 || from == nullptr) return;
  const std::uint16_t port = sender_port(*from);
  if (port != kDefaultPort && port != own_port) return;
  const int opcode = (response.flags >> 11) & 0xF;
  const int rcode = response.flags & 0xF;
  if (opcode != 0 || rcode != 0) return;
  char sender[kLabelText];
  sender_text(from, sender);
  char host[kNameText];
  escaped_host_text(own_host, host);
  heard_on on;
  on.family = from->family == AF_INET6 ? 6 : 4;
  if (l != nullptr) {
    on.ifindex = l->index;
    copy_text(on.ifname, l->name);
  }
  const record_view* records = response.answers();
  for (std::uint16_t i = 0; i < answers && i < response.answer_count(); ++i) {
    char owner[kNameText];
    if (!view_name_escaped(response, records[i].owner, owner)) return;
    if (strcasecmp(owner, host) != 0) capture_locked(b, response, owner, records[i], sender, on);
  }
  if (additionals) capture_additional_locked(b, response, host, sender, on);
}

}  // namespace qmdns
