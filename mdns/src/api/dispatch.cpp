// SPDX-License-Identifier: MIT
// One parse of a datagram, then the query half (answer.h) or the response
// half (conflict.h, and capture.h while browsing). Datagrams that are
// neither (a query without questions, a response without answers) are read
// and dropped.
#include "api/dispatch.h"

#include <netinet/in.h>

#include "browser/capture.h"
#include "browser/querier.h"
#include "net/source_check.h"
#include "responder/answer.h"
#include "responder/conflict.h"
#include "wire/wire.h"

namespace qmdns {

namespace {

bool from_loopback(const sender_info& from) {
  if (from.family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from.address);
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&from.address);
  return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

void process_incoming(context& c, const std::uint8_t* msg, std::size_t len, const sender_info* from,
                      bool to_group) {
  if (msg == nullptr || len < kHeaderSize) return;
  message_view view;  // filled only as far as the datagram goes
  parse_message(msg, len, &view);
  lock_hold hold;
  // The link it came from decides what is said back and where (RFC 6762,
  // 6.2). A datagram of a link the library does not run on is dropped; one
  // that names no interface (handed in by a test) or comes from this host
  // itself is taken without a link.
  link_state* l = from != nullptr ? arrival_link_locked(c.links, *from, to_group) : nullptr;
  if (l == nullptr && from != nullptr && from->ifindex != 0 && !from_loopback(*from)) return;
  responder& r = c.responder;
  if (view.is_response()) {
    if (view.ancount == 0) return;
    bool renamed = false;
    const std::uint16_t read = process_claims_locked(r, l, view, from, &renamed);
    answer_heard_response_locked(r, l, view);
    capture_response_locked(c.browser, view, from, l, host_identity_locked(r.host).full, c.sockets.port, read,
                            !renamed && read == view.answer_count());
    return;
  }
  // A probe (RFC 6762, 8.2) for a name we are probing too is weighed before
  // it is answered.
  if (view.nscount != 0) probe_check_query_locked(r, l, view, from);
  if (view.qdcount != 0 || view.ancount != 0) answer_query_locked(r, l, view, from, to_group);
  if (l != nullptr && to_group) querier_heard_query_locked(c.browser.questions, view, l->index);
}

void dispatch_batch(context& c, receive_batch& b, int n) {
  send_batch_begin(c.sends);
  for (int i = 0; i < n; ++i)
    if (datagram_heard(&b.from[i], b.to_group[i]))
      process_incoming(c, b.data[i], b.msgs[i].msg_len, &b.from[i], b.to_group[i]);
  send_batch_end();
}

watch_result serve_datagrams(void* self, int fd, short) {
  context& c = *static_cast<context*>(self);
  const int n = receive_datagrams(fd, &c.batch, false);
  if (n <= 0) return watch_result::idle;
  dispatch_batch(c, c.batch, n);
  return watch_result::busy;
}

}  // namespace qmdns
