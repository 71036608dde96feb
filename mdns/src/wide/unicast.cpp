// SPDX-License-Identifier: MIT
#include "wide/unicast.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/core.h"
#include "wide/update.h"

namespace qmdns {

namespace {

// Runs one DNS request and response with a server as a non-blocking state machine, and turns the
// records of a message into wide_record values. unicast_begin sends over UDP or, for a large
// request, opens TCP; unicast_step then reacts to poll events, resends and moves a truncated
// answer to TCP, until a status other than pending ends the exchange. unicast_wait drives those
// steps with poll for callers that may block. Exits with a final status go through finish, which
// records the error, releases the socket and sets the state to idle. The request and response
// buffers must stay valid until then.
constexpr std::size_t kUdpRequestMax = kEdnsPayload;

// The limit of five characters keeps v at 99999 or less, so the sum cannot overflow before the
// range test; "70000" is rejected there. Leading zeros pass within that limit, and *port is
// written on success alone.
bool parse_port(std::string_view text, std::uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}

// Accepts numeric addresses; no name is looked up. The text is copied because inet_pton needs a
// terminator, which a view lacks. The family is set after a successful parse, so it stays zero
// when neither form matches.
bool set_address(std::string_view host, std::uint16_t port, unicast_server* out) {
  char text[INET6_ADDRSTRLEN];
  if (host.empty() || host.size() >= sizeof text) return false;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  std::memset(out, 0, sizeof *out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out->addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->addr);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out->len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out->len = sizeof *v6;
    return true;
  }
  return false;
}

// Ends the exchange and hands back the status, so that callers can return it in one expression.
exchange_status finish(unicast_exchange* x, exchange_status s, int error = 0) {
  x->error = error;
  unicast_end(x);
  return s;
}

// EINPROGRESS is the normal result of a non-blocking TCP connect, whose outcome tcp_connected
// picks up later. A connected UDP socket receives from this server alone and reports an ICMP
// refusal as an error on send or recv.
int open_socket(const unicast_exchange& x, int type) {
  const int fd = socket(x.server.addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&x.server.addr), x.server.len) != 0 && errno != EINPROGRESS) {
    // close may change errno, which fail_errno reads after this returns.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool refused(int e) { return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN; }

exchange_status fail_errno(unicast_exchange* x) {
  // Saved first, since closing the socket in finish may overwrite it.
  const int e = errno;
  return finish(x, refused(e) ? exchange_status::unreachable : exchange_status::failed, e);
}

// Leaves the caller's own UDP socket open while dropping it from the exchange. With fd set to -1 a
// second call does nothing.
void release_socket(unicast_exchange* x) {
  if (x->fd >= 0 && x->fd != x->kept_fd) close(x->fd);
  x->fd = -1;
}

// The deadline is not renewed, so TCP gets what is left of the original timeout. The two counters
// are cleared because tcp_send and tcp_receive resume from them.
exchange_status start_tcp(unicast_exchange* x) {
  release_socket(x);
  x->fd = open_socket(*x, SOCK_STREAM);
  if (x->fd < 0) return fail_errno(x);
  x->state = unicast_exchange::phase::tcp_connect;
  x->used_tcp = true;
  x->done = 0;
  x->expect_length = 0;
  return exchange_status::pending;
}

// The response belongs to our request: same ID, a response, the same opcode.
bool matches(const unicast_exchange& x, std::span<const std::uint8_t> msg) {
  wide_header req, resp;
  return wide_read_header(x.request, &req) && wide_read_header(msg, &resp) && resp.id == req.id &&
         resp.response() && resp.opcode() == req.opcode();
}

exchange_status udp_send(unicast_exchange* x, std::uint64_t now_ms) {
  // EAGAIN counts as sent: the resend timer is set below and tries again. Each resend carries the
  // same bytes and ID, so an answer to an earlier send is accepted too.
  if (send(x->fd, x->request.data(), x->request.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) return fail_errno(x);
  x->resend_ms = now_ms + kUdpRetryMs;
  return exchange_status::pending;
}

// Reads until an answer matches or the socket is drained, so a stray datagram does not cost a trip
// through poll.
exchange_status udp_receive(unicast_exchange* x) {
  for (;;) {
    // With MSG_TRUNC recv returns the datagram's full length even when it was cut to fit. For 2000
    // bytes into a 1500-byte buffer n is 2000 and got is 1500; if the header matches, the answer
    // is fetched again over TCP.
    const ssize_t n = recv(x->fd, x->response.data(), x->response.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return exchange_status::pending;
      return fail_errno(x);
    }
    const std::size_t got = static_cast<std::size_t>(n) > x->response.size() ? x->response.size() : static_cast<std::size_t>(n);
    const auto msg = std::span<const std::uint8_t>(x->response.data(), got);
    if (!matches(*x, msg)) continue;  // late answers to earlier sends, or strays: read and drop
    wide_header h;
    wide_read_header(msg, &h);
    if (h.truncated() || static_cast<std::size_t>(n) > x->response.size()) return start_tcp(x);
    x->response_len = got;
    return finish(x, exchange_status::answered);
  }
}

// done counts the two length bytes and the body together, so a partial send resumes at the right
// place. For a 40-byte request the total is 42; after 12 bytes have gone, the prefix is skipped
// and the body continues at offset 10 with 30 left.
exchange_status tcp_send(unicast_exchange* x) {
  const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(x->request.size() >> 8),
                                  static_cast<std::uint8_t>(x->request.size())};
  iovec iov[2];
  int n = 0;
  if (x->done < 2) iov[n++] = {const_cast<std::uint8_t*>(prefix + x->done), 2 - x->done};
  const std::size_t body = x->done < 2 ? 0 : x->done - 2;
  iov[n++] = {const_cast<std::uint8_t*>(x->request.data() + body), x->request.size() - body};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = static_cast<std::size_t>(n);
  const ssize_t sent = sendmsg(x->fd, &mh, MSG_NOSIGNAL);
  if (sent < 0) return errno == EAGAIN || errno == EINTR ? exchange_status::pending : fail_errno(x);
  x->done += static_cast<std::size_t>(sent);
  if (x->done == x->request.size() + 2) {
    x->state = unicast_exchange::phase::tcp_recv;
    // The counter starts over for the receiving side, where it again includes the two prefix
    // bytes.
    x->done = 0;
  }
  return exchange_status::pending;
}

// Reads the two length bytes, then exactly that many body bytes, and can return pending at any
// point to resume from done. A connection closed before the body is complete fails with
// ECONNRESET.
exchange_status tcp_receive(unicast_exchange* x) {
  for (;;) {
    std::uint8_t prefix[2];
    const bool in_prefix = x->done < 2;
    std::uint8_t* at = in_prefix ? prefix + x->done : x->response.data() + (x->done - 2);
    const std::size_t want = in_prefix ? 2 - x->done : x->expect_length - (x->done - 2);
    // The prefix may arrive split; keep its first byte in expect_length meanwhile.
    const ssize_t n = recv(x->fd, at, want, 0);
    if (n == 0) return finish(x, exchange_status::failed, ECONNRESET);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? exchange_status::pending : fail_errno(x);
    if (in_prefix) {
      // Builds the length high byte first, across calls if need be: 0x01 followed by 0x2C gives
      // 0x012C, or 300.
      for (ssize_t i = 0; i < n; ++i) x->expect_length = static_cast<std::uint16_t>((x->expect_length << 8) | at[i]);
      x->done += static_cast<std::size_t>(n);
      // Must come before the first body read: the upper bound keeps recv inside the response
      // buffer, and the lower one rules out a read of zero bytes, whose result of 0 would look
      // like a closed connection.
      if (x->done == 2 && (x->expect_length < kWideHeader || x->expect_length > x->response.size()))
        return finish(x, exchange_status::failed, EMSGSIZE);
      continue;
    }
    x->done += static_cast<std::size_t>(n);
    if (x->done - 2 < x->expect_length) continue;
    x->response_len = x->expect_length;
    // A mismatch is final here, whereas UDP drops it and reads on.
    if (!matches(*x, {x->response.data(), x->response_len})) return finish(x, exchange_status::failed, EPROTO);
    return finish(x, exchange_status::answered);
  }
}

// Writability says that the connect has finished, not that it succeeded; SO_ERROR tells which. The
// result is put into errno so that fail_errno can sort it into unreachable or failed.
exchange_status tcp_connected(unicast_exchange* x) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(x->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    errno = err;
    return fail_errno(x);
  }
  x->state = unicast_exchange::phase::tcp_send;
  return tcp_send(x);
}

}  // namespace

// Tells the forms apart by brackets and colons. Brackets hold an IPv6 address with an optional
// port, exactly one colon separates an IPv4 address from its port, and otherwise the whole text is
// the address with the default port. An IPv6 address has at least two colons, so it cannot be
// taken for the middle form. *out may have been changed even when the result is false.
bool unicast_parse_server(std::string_view text, std::uint16_t default_port, unicast_server* out) {
  std::uint16_t port = default_port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !parse_port(rest.substr(1), &port))) return false;
    // The family test rejects an IPv4 address in brackets.
    return set_address(text.substr(1, close - 1), port, out) && out->addr.ss_family == AF_INET6;
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    if (!parse_port(text.substr(colon + 1), &port)) return false;
    return set_address(text.substr(0, colon), port, out) && out->addr.ss_family == AF_INET;
  }
  return set_address(text, port, out);
}

// Brackets keep an IPv6 address apart from its port, the form unicast_parse_server reads back. A
// family other than AF_INET6 is formatted as IPv4.
std::size_t unicast_server_text(const unicast_server& s, char* out, std::size_t cap) {
  char addr[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (s.addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&s.addr);
    inet_ntop(AF_INET6, &v6->sin6_addr, addr, sizeof addr);
    port = ntohs(v6->sin6_port);
    format_text(out, cap, "[%s]:%u", addr, port);
    // With no room there is no terminated text to measure.
    return cap == 0 ? 0 : std::strlen(out);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&s.addr);
  inet_ntop(AF_INET, &v4->sin_addr, addr, sizeof addr);
  port = ntohs(v4->sin_port);
  format_text(out, cap, "%s:%u", addr, port);
  return cap == 0 ? 0 : std::strlen(out);
}

// The monotonic clock keeps deadlines steady when the wall clock is set. Its values have no
// relation to the wall time that tsig_sign and tsig_verify take.
std::uint64_t wide_monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// The exchange here merely carries the address to open_socket. The caller owns the descriptor, may
// pass it to unicast_begin as udp_fd, and must close it; -1 means failure.
int unicast_udp_socket(const unicast_server& server) {
  unicast_exchange x;
  x.server = server;
  return open_socket(x, SOCK_DGRAM);
}

exchange_status unicast_begin(unicast_exchange* x, const unicast_server& server, std::span<const std::uint8_t> request,
                              std::span<std::uint8_t> response, std::uint64_t now_ms, std::uint32_t timeout_ms,
                              int udp_fd) {
  *x = unicast_exchange{};
  // Recorded before x->fd can hold the same descriptor, or an early failure would close the
  // caller's socket.
  x->kept_fd = udp_fd;
  x->server = server;
  x->request = request;
  x->response = response;
  x->deadline_ms = now_ms + timeout_ms;
  // The upper limit is what the 16-bit TCP length prefix can express; the lower ones guarantee
  // room for a DNS header.
  if (request.size() < kWideHeader || request.size() > 0xFFFF || response.size() < kWideHeader)
    return finish(x, exchange_status::failed, EINVAL);
  // Too large for the UDP limit, so TCP is used from the start and udp_fd stays unused.
  if (request.size() > kUdpRequestMax) return start_tcp(x);
  x->fd = udp_fd >= 0 ? udp_fd : open_socket(*x, SOCK_DGRAM);
  if (x->fd < 0) return fail_errno(x);
  x->state = unicast_exchange::phase::udp;
  return udp_send(x, now_ms);
}

short unicast_poll_events(const unicast_exchange& x) {
  using p = unicast_exchange::phase;
  return x.state == p::tcp_connect || x.state == p::tcp_send ? POLLOUT : x.state == p::idle ? 0 : POLLIN;
}

// The earlier of resend and deadline while on UDP; the TCP phases have no resend. With a resend
// due at 2000 and a deadline at 6000 the result is 2000.
std::uint64_t unicast_wake_ms(const unicast_exchange& x) {
  return x.state == unicast_exchange::phase::udp && x.resend_ms < x.deadline_ms ? x.resend_ms : x.deadline_ms;
}

// Events are handled before the clock, so an answer that is ready when the deadline passes still
// counts. Error events also reach the handlers, whose socket call then reports the cause. An
// exchange that has ended returns failed without being restarted.
exchange_status unicast_step(unicast_exchange* x, short revents, std::uint64_t now_ms) {
  using p = unicast_exchange::phase;
  if (x->state == p::idle) return exchange_status::failed;
  if (revents != 0) {
    exchange_status s = exchange_status::pending;
    switch (x->state) {
      case p::udp: s = udp_receive(x); break;
      case p::tcp_connect: s = tcp_connected(x); break;
      case p::tcp_send: s = tcp_send(x); break;
      case p::tcp_recv: s = tcp_receive(x); break;
      case p::idle: break;
    }
    if (s != exchange_status::pending) return s;
  }
  if (now_ms >= x->deadline_ms) return finish(x, exchange_status::timed_out, ETIMEDOUT);
  // The state is looked at again because udp_receive may just have switched to TCP, where nothing
  // is resent.
  if (x->state == p::udp && now_ms >= x->resend_ms) return udp_send(x, now_ms);
  return exchange_status::pending;
}

void unicast_end(unicast_exchange* x) {
  release_socket(x);
  x->state = unicast_exchange::phase::idle;
}

// Takes the status unicast_begin returned, so an exchange that ended there passes straight
// through.
exchange_status unicast_wait(unicast_exchange* x, exchange_status s) {
  while (s == exchange_status::pending) {
    const std::uint64_t now = wide_monotonic_ms();
    const std::uint64_t wake = unicast_wake_ms(*x);
    pollfd pfd{x->fd, unicast_poll_events(*x), 0};
    // A wake time already past gives a zero timeout; the unsigned difference would otherwise wrap
    // to a huge value.
    const int rc = poll(&pfd, 1, wake > now ? static_cast<int>(wake - now) : 0);
    if (rc < 0 && errno != EINTR) return finish(x, exchange_status::failed, errno);
    // The time is read again because poll may have slept. After a timeout or EINTR no events are
    // passed, which leaves the step to check the deadline and the resend.
    s = unicast_step(x, rc > 0 ? pfd.revents : 0, wide_monotonic_ms());
  }
  return s;
}

exchange_status unicast_run(unicast_exchange* x, const unicast_server& server, std::span<const std::uint8_t> request,
                            std::span<std::uint8_t> response, std::uint32_t timeout_ms) {
  return unicast_wait(x, unicast_begin(x, server, request, response, wide_monotonic_ms(), timeout_ms));
}

const char* exchange_status_text(exchange_status s) {
  switch (s) {
    case exchange_status::pending: return "pending";
    case exchange_status::answered: return "answered";
    case exchange_status::timed_out: return "no answer (timed out)";
    case exchange_status::unreachable: return "server unreachable";
    case exchange_status::failed: return "exchange failed";
  }
  return "unknown";
}

// Writes a header with one question and returns the length, or 0 when buf is too small. A name of
// 13 wire bytes gives 12 + 13 + 2 + 2 = 29.
std::size_t build_query(std::span<std::uint8_t> buf, std::uint16_t id, const wire_name& name, std::uint16_t type,
                        bool recursion_desired) {
  constexpr std::uint16_t kFlagRd = 0x0100;
  wire_writer w(buf);
  wide_write_header(w, {id, recursion_desired ? kFlagRd : std::uint16_t{0}, 1, 0, 0, 0});
  w.name(name);
  w.u16(type);
  w.u16(kClassIN);
  return w.ok() ? w.size() : 0;
}

// False has two meanings: a record of no interest leaves *bad alone, and one whose rdata does not
// read sets it. The caller must therefore clear *bad beforehand, and use *out only after true.
bool wide_decode_record(std::span<const std::uint8_t> msg, const wide_rr_head& rr, wire_section section,
                        wide_record* out, bool* bad) {
  if (section == wire_section::authority || rr.rclass != kClassIN) return false;
  wide_record& rec = *out;
  rec = wide_record{};
  rec.owner = rr.owner;
  rec.type = rr.type;
  rec.ttl = rr.ttl;
  // Starts at the beginning of the message so that compressed names can point back into it, and
  // ends with this record's rdata.
  wire_reader rd(msg.first(rr.rdata_at + rr.rdata_len), rr.rdata_at);
  switch (rr.type) {
    case kRrPtr: rd.name(&rec.target); break;
    case kRrSrv:
      rec.priority = rd.u16();
      rec.weight = rd.u16();
      rec.port = rd.u16();
      rd.name(&rec.target);
      break;
    case kRrA:
    case kRrAaaa: {
      const auto a = rd.bytes(rr.type == kRrA ? 4 : 16);
      if (!a.empty()) std::memcpy(rec.addr, a.data(), a.size());
      break;
    }
    case kRrTxt:
      // Stored as a position in msg, not as a copy, so the message must be kept for as long as the
      // text is needed. The skip satisfies the check for leftover bytes below.
      rec.txt_at = rr.rdata_at;
      rec.txt_len = rr.rdata_len;
      rd.skip(rr.rdata_len);
      break;
    default: return false;
  }
  // Rdata must be used up exactly: an A record with 5 bytes leaves one over and is bad, as is one
  // with 3.
  if (!rd.ok() || rd.remaining() != 0) {
    *bad = true;
    return false;
  }
  return true;
}

// Records beyond the size of out are dropped, yet the walk goes on, so damage further along still
// gives -1. A result equal to out.size() may therefore mean that more were present.
int wide_parse_records(std::span<const std::uint8_t> msg, std::span<wide_record> out) {
  std::size_t n = 0;
  const bool read = wide_each_record(msg, [&](const wide_record& rec) {
    if (n < out.size()) out[n++] = rec;
  });
  return read ? static_cast<int>(n) : -1;
}

}  // namespace qmdns
