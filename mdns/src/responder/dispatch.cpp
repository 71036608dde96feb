// One parse of a datagram, then the query half (answer.cpp) or the response
// half (response.cpp). Datagrams that are neither (a query without questions,
// a response without answers) are read and dropped.
#include "responder/dispatch.h"

#include "responder/answer.h"
#include "responder/probe.h"
#include "responder/response.h"
#include "wire/wire.h"

namespace qmdns {

void process_incoming(const std::uint8_t* msg, std::size_t len, const sender_info* from) {
  if (msg == nullptr || len < kHeaderSize) return;
  message_view view;  // filled only as far as the datagram goes
  parse_message(msg, len, &view);
  lock();
  if (view.is_response()) {
    if (view.ancount != 0) process_response_locked(view, from);
    unlock();
    return;
  }
  // A probe (RFC 6762, 8.2) for a name we are probing too is weighed before
  // it is answered.
  if (view.nscount != 0) probe_check_query_locked(view, from);
  if (view.qdcount != 0) answer_query_locked(view, from);
  unlock();
}

}  // namespace qmdns
