// One parse of a datagram, then the query half (answer.h) or the response
// half (conflict.h, and capture.h while browsing). Datagrams that are
// neither (a query without questions, a response without answers) are read
// and dropped.
#include "api/dispatch.h"

#include "browser/capture.h"
#include "net/source_check.h"
#include "responder/answer.h"
#include "responder/conflict.h"
#include "wire/wire.h"

namespace qmdns {

void process_incoming(context& c, const std::uint8_t* msg, std::size_t len, const sender_info* from) {
  if (msg == nullptr || len < kHeaderSize) return;
  message_view view;  // filled only as far as the datagram goes
  parse_message(msg, len, &view);
  lock_hold hold;
  responder& r = c.responder;
  if (view.is_response()) {
    if (view.ancount == 0) return;
    bool renamed = false;
    const std::uint16_t read = process_claims_locked(r, view, from, &renamed);
    capture_response_locked(c.browser, view, from, host_identity_locked(r.host).full, c.sockets.port, read,
                            !renamed && read == view.answer_count());
    return;
  }
  // A probe (RFC 6762, 8.2) for a name we are probing too is weighed before
  // it is answered.
  if (view.nscount != 0) probe_check_query_locked(r, view, from);
  if (view.qdcount != 0) answer_query_locked(r, view, from);
}

void dispatch_batch(context& c, receive_batch& b, int n) {
  send_batch_begin(c.sends);
  for (int i = 0; i < n; ++i)
    if (datagram_heard(&b.from[i], b.to_group[i])) process_incoming(c, b.data[i], b.msgs[i].msg_len, &b.from[i]);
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
