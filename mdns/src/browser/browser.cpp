// SPDX-License-Identifier: MIT
// Browse control: sharing the running responder's sockets, or an own socket
// on 5353 read by the loop, with the service-enumeration query (RFC 6763,
// section 9) repeated as a timed job. Each datagram is read by one socket:
// a responder started on 5353 takes over from the own socket, and a
// responder that stops hands browsing a socket of its own again.
#include "browser/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "wire/codec.h"
#include "wire/names.h"

namespace qmdns {

namespace {

constexpr std::size_t kSeedBuffer = 256;
constexpr std::size_t kSeedLength = 46;
constexpr std::uint16_t kClassQu = 0x8001;  // IN with the unicast-response bit

bool send_query_sink(void* self, int link, const std::uint8_t* msg, std::size_t len) NO_THREAD_SAFETY_ANALYSIS {
  // The querier calls its sink with g_lock held.
  return browse_send_query_locked(*static_cast<browser*>(self), link, msg, len);
}

// Opens the own sockets into sockets->browse and browse6 and joins them on
// the live links. g_lock held; false with the error stored and *code set.
bool take_own_socket_locked(browser& b, std::int32_t* code) REQUIRES(g_lock) {
  const int fd = open_browse_socket_locked(code);
  if (fd < 0) return false;
  b.sockets->browse.store(fd);
  b.sockets->browse6.store(open_browse_socket6());
  links_join_socket_locked(*b.links, fd, kBrowse4);
  links_join_socket_locked(*b.links, b.sockets->browse6.load(), kBrowse6);
  return true;
}

own_sockets give_own_sockets_locked(browser& b) REQUIRES(g_lock) {
  links_socket_closed_locked(*b.links, kBrowse4);
  links_socket_closed_locked(*b.links, kBrowse6);
  return {b.sockets->browse.exchange(-1), b.sockets->browse6.exchange(-1)};
}

bool query_type_ok(std::int32_t rrtype) {
  return rrtype == kTypeA || rrtype == kTypePtr || rrtype == kTypeTxt || rrtype == kTypeAaaa || rrtype == kTypeSrv;
}

}  // namespace

void browser_wire(browser& b, socket_set& sockets, link_table& links, scheduler& loop, event_queue& events) {
  b.sockets = &sockets;
  b.links = &links;
  b.loop = &loop;
  b.cache.events = &events;
  b.cache.loop = &loop;
  b.questions.cache = &b.cache;
  b.questions.links = &links;
  b.questions.loop = &loop;
  b.questions.sink = send_query_sink;
  b.questions.sink_self = &b;
}

void browser_take_locked(browser& b, const char* name, std::uint16_t rrtype, const char* ip, std::int32_t port,
                         const char* target, txt_bytes txt, const char* from, std::uint32_t ttl, bool cache_flush,
                         const heard_on& on, sender_limit limit) {
  const browse_entry* e = browse_upsert(b.cache, name, rrtype, ip, port, target, txt, from, ttl, cache_flush, on, limit);
  if (e != nullptr) browse_learned_locked(b.questions, *e);
}

std::size_t browse_build_question(std::uint8_t* buf, std::size_t cap, const char* name, std::uint16_t type,
                                  bool unicast) {
  if (buf == nullptr) return 0;
  wire_name name_wire;
  if (!escaped_wire_name(name, &name_wire)) return 0;
  wire_writer w({buf, cap});
  w.header(0, 0);
  w.set_u16(kQdcountOffset, 1);
  w.name(name_wire);
  w.u16(type);
  w.u16(unicast ? kClassQu : kClassIn);
  return w.ok() ? w.size() : 0;
}

std::size_t browse_build_seed(std::uint8_t* buf, std::size_t cap) {
  return cap < kSeedLength ? 0 : browse_build_question(buf, cap, kEnumName, kTypePtr, true);
}

void browse_send_seed(browser& b) {
  std::uint8_t seed[kSeedBuffer];
  const std::size_t len = browse_build_seed(seed, sizeof seed);
  if (len == 0) return;
  lock_hold hold;
  browse_send_query_locked(b, -1, seed, len);
}

void browse_links_added(void* self, link_set added) NO_THREAD_SAFETY_ANALYSIS {  // the follow holds g_lock
  browser& b = *static_cast<browser*>(self);
  if (b.browsing.load() == 0) return;
  std::uint8_t seed[kSeedBuffer];
  const std::size_t len = browse_build_seed(seed, sizeof seed);
  for (int slot = 0; slot < kMaxLinks && len > 0; ++slot)
    if ((added & link_bit(slot)) != 0) browse_send_query_locked(b, slot, seed, len);
  querier_ask_again_locked(b.questions);
}

bool browse_send_query_locked(browser& b, int link, const std::uint8_t* msg, std::size_t len) {
  // Under g_lock, so that the descriptors read here cannot be closed by a
  // concurrent stop before they are used; the sends never block.
  const socket_set& s = *b.sockets;
  const bool shared = s.running.load() != 0 && s.sock4.load() >= 0;
  if (!shared && s.browse.load() < 0) return false;
  const link_sender who = shared ? link_sender::responder : link_sender::browser;
  const int port = shared ? s.port : kDefaultPort;
  const link_set set = link < 0 ? b.links->live : link_bit(link);
  for_each_link(*b.links, set, [&](const link_state& l) { send_on_link(s, who, l, port, msg, len); });
  return true;
}

bool check_query(const char* name, std::int32_t rrtype) {
  if (name == nullptr || name[0] == '\0') {
    store_error("Query name cannot be empty");
    return false;
  }
  wire_name w;
  if (!escaped_wire_name(name, &w)) {
    store_error("Query name must be labels of 1 to 63 bytes, at most 255 bytes in all");
    return false;
  }
  if (!query_type_ok(rrtype)) {
    store_errorf("Record type %d is not one of 1 (A), 12 (PTR), 16 (TXT), 28 (AAAA), 33 (SRV)", static_cast<int>(rrtype));
    return false;
  }
  return true;
}

void close_own_sockets(const own_sockets& s) {
  if (s.fd4 >= 0) close(s.fd4);
  if (s.fd6 >= 0) close(s.fd6);
}

bool browse_begin_locked(browser& b, std::int32_t* code) {
  const socket_set& s = *b.sockets;
  const bool shared = s.running.load() != 0 && s.sock4.load() >= 0;
  return shared || take_own_socket_locked(b, code);
}

void browse_go_locked(browser& b) {
  b.browsing.store(1);
  querier_start_locked(b.questions);
}

own_sockets browse_end_locked(browser& b) {
  b.browsing.store(0);
  querier_stop_locked(b.questions);
  return give_own_sockets_locked(b);
}

own_sockets browse_yield_own_socket_locked(browser& b) {
  if (b.browsing.load() == 0) return {};
  return give_own_sockets_locked(b);
}

void browse_restore_own_socket_locked(browser& b, const own_sockets& s) {
  if (s.fd4 < 0) return;
  b.sockets->browse.store(s.fd4);
  b.sockets->browse6.store(s.fd6);
  links_join_socket_locked(*b.links, s.fd4, kBrowse4);
  links_join_socket_locked(*b.links, s.fd6, kBrowse6);
}

void browse_after_responder_stopped_locked(browser& b) {
  if (b.browsing.load() == 0 || b.sockets->browse.load() >= 0) return;
  std::int32_t code = 0;
  if (!take_own_socket_locked(b, &code)) {
    // The error is stored; browsing that hears nothing would only mislead.
    b.browsing.store(0);
    querier_stop_locked(b.questions);
  }
}

}  // namespace qmdns
