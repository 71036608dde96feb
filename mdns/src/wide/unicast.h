// SPDX-License-Identifier: MIT
// One request and its response with a DNS server over UDP, falling back to
// TCP when the answer is truncated (RFC 7766). The exchange is a small state
// machine over a non-blocking socket, so a receive loop can poll its
// descriptor next to its own; unicast_run drives it to the end for callers
// that may block. Buffers are the caller's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wide/wide_wire.h"

namespace qmdns {

inline constexpr std::uint16_t kDnsPort = 53;
inline constexpr std::uint32_t kUdpRetryMs = 1000;  // resend over UDP while no answer came

struct unicast_server {
  sockaddr_storage addr;
  socklen_t len;
};

// "192.0.2.1", "192.0.2.1:5300", "2001:db8::1", "[2001:db8::1]:5300"; false on anything else.
bool unicast_parse_server(std::string_view text, std::uint16_t default_port, unicast_server* out);
// The server as text, in the same forms; cut at cap - 1.
std::size_t unicast_server_text(const unicast_server& s, char* out, std::size_t cap);

enum class exchange_status : std::uint8_t {
  pending,
  answered,     // a response with our ID, QR set and our opcode is in the buffer
  timed_out,    // no answer before the deadline
  unreachable,  // the server's host or port refused (ICMP, or TCP RST)
  failed,       // a socket error, or a response larger than the buffer
};

struct unicast_exchange {
  enum class phase : std::uint8_t { idle, udp, tcp_connect, tcp_send, tcp_recv } state = phase::idle;
  int fd = -1;
  int kept_fd = -1;  // the caller's UDP socket it runs on, left open at the end; -1: one of its own
  unicast_server server{};
  std::span<const std::uint8_t> request;
  std::span<std::uint8_t> response;
  std::size_t response_len = 0;
  std::size_t done = 0;            // bytes sent or received in the TCP phase, length prefix included
  std::uint16_t expect_length = 0;  // of the TCP response, once its prefix is in
  std::uint64_t deadline_ms = 0, resend_ms = 0;
  bool used_tcp = false;
  int error = 0;  // errno of a failure
};

// Monotonic milliseconds, the clock of every deadline here.
std::uint64_t wide_monotonic_ms();

// A UDP socket connected to the server, non-blocking, for exchanges that
// must all leave from one port (see unicast_begin); -1 on failure.
int unicast_udp_socket(const unicast_server& server);

// Starts the exchange; the request must already carry its ID (and TSIG).
// Requests over kEdnsPayload bytes go straight to TCP. With udp_fd (from
// unicast_udp_socket) the datagrams go from that socket, which stays open:
// a server that spreads its clients over several sockets and threads
// (SO_REUSEPORT) then reads every message of this one in the order sent;
// answers to earlier exchanges still in it are read and dropped.
exchange_status unicast_begin(unicast_exchange* x, const unicast_server& server, std::span<const std::uint8_t> request,
                              std::span<std::uint8_t> response, std::uint64_t now_ms, std::uint32_t timeout_ms,
                              int udp_fd = -1);
// What to poll the descriptor for, and when to step without an event.
short unicast_poll_events(const unicast_exchange& x);
std::uint64_t unicast_wake_ms(const unicast_exchange& x);
// Advances after poll; revents may be 0 when only the time moved.
exchange_status unicast_step(unicast_exchange* x, short revents, std::uint64_t now_ms);
void unicast_end(unicast_exchange* x);
// Polls and steps a begun exchange (s: what begin returned) until it ends.
exchange_status unicast_wait(unicast_exchange* x, exchange_status s);
// begin, then wait; the socket is closed at the end.
exchange_status unicast_run(unicast_exchange* x, const unicast_server& server, std::span<const std::uint8_t> request,
                            std::span<std::uint8_t> response, std::uint32_t timeout_ms);

const char* exchange_status_text(exchange_status s);

// A standard query for one name and type. RD is clear for the server's own
// zone, where it is authoritative, and set where a name of another zone is
// asked of it, so that a server that also resolves for its clients may.
std::size_t build_query(std::span<std::uint8_t> buf, std::uint16_t id, const wire_name& name, std::uint16_t type,
                        bool recursion_desired = false);

// One record of a response, decoded for the types DNS-SD uses.
struct wide_record {
  wire_name owner;
  std::uint16_t type;
  std::uint32_t ttl;
  wire_name target;           // PTR and SRV
  std::uint16_t priority, weight, port;  // SRV
  std::uint8_t addr[16];      // A (4 bytes) and AAAA
  std::size_t txt_at, txt_len;  // TXT RDATA, as offsets into the message
};
// Decodes one record of a response of the types DNS-SD uses (PTR, SRV, TXT,
// A, AAAA, class IN) from the answer or additional section into out; false
// for any other, and false with *bad set when its RDATA does not read.
bool wide_decode_record(std::span<const std::uint8_t> msg, const wide_rr_head& rr, wire_section section,
                        wide_record* out, bool* bad);

// Calls take(record) for each such record of a response, however many it
// holds; false when the message is malformed (take may have seen the records
// before the fault: check the message first where that matters).
template <class Take>
bool wide_each_record(std::span<const std::uint8_t> msg, Take take) {
  bool bad = false;
  wide_record rec;
  const bool read = wide_each_rr(msg, [&](const wide_rr_head& rr, wire_section section) {
    if (wide_decode_record(msg, rr, section, &rec, &bad)) take(static_cast<const wide_record&>(rec));
    return !bad;
  });
  return read && !bad;
}

// The same records stored into out, as many as fit; returns how many were
// stored, or -1 when the message is malformed.
int wide_parse_records(std::span<const std::uint8_t> msg, std::span<wide_record> out);

}  // namespace qmdns
