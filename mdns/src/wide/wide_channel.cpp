// SPDX-License-Identifier: MIT
// An exchange in flight, stepped by the loop.
#include "wide/wide_channel.h"

#include <unistd.h>

namespace qmdns {

namespace {

// Carries one request at a time over a channel and hands its result to the channel's owner.
// Starting an exchange either completes it at once or leaves it pending, with a descriptor watch
// and a timed wake-up that both lead into the same step, repeated until the status is final.
// Ending it clears the busy flag, watch and wake-up before the answer is checked as an update or a
// query. The blocking variants use the same begin and end but wait in place and return the result
// instead of calling the done callback.
constexpr std::uint32_t kFirstBackoffMs = 1000;
constexpr std::uint32_t kLastBackoffMs = 15 * 60 * 1000;
constexpr std::uint32_t kSendOnlyTcpMs = 200;  // for a message sent without waiting that must go over TCP

// Exchange deadlines are on the wide_monotonic_ms clock and jobs on the mono_ms clock, so only the
// remaining time carries over: 5000 seen at 4800 is due in 200 ms, and a deadline already past is
// due now.
std::uint64_t loop_due_of(std::uint64_t wide_ms) {
  const std::uint64_t now = wide_monotonic_ms();
  return mono_ms() + (wide_ms > now ? wide_ms - now : 0);
}

void step_job(void* self, std::uint64_t);
watch_result readable(void* self, int fd, short revents);

void unwatch(wide_channel& ch) REQUIRES(g_loop_role) {
  if (ch.watched_fd >= 0) loop_unwatch(*ch.loop, ch.watched_fd);
  ch.watched_fd = -1;
}

// The descriptor and the wake-up time the exchange needs now.
void follow_exchange(wide_channel& ch) REQUIRES(g_loop_role) {
  const unicast_exchange& x = ch.pending.x;
  if (x.fd != ch.watched_fd) unwatch(ch);
  // If the watch is refused, watched_fd is not set to this descriptor, and the wake-up scheduled
  // below still steps the exchange.
  if (x.fd >= 0 && loop_watch(*ch.loop, x.fd, unicast_poll_events(x), readable, &ch)) ch.watched_fd = x.fd;
  loop_cancel(*ch.loop, job_kind::wide_step, ch.owner);
  loop_schedule_by(*ch.loop, job_kind::wide_step, ch.owner, step_job, &ch, loop_due_of(unicast_wake_ms(x)));
}

wide_result end_exchange(wide_channel& ch, exchange_status st) REQUIRES(g_loop_role) {
  // Cleared before the callback runs, because done may begin the next exchange on this same
  // channel, as the zone browser does.
  ch.busy = false;
  unwatch(ch);
  loop_cancel(*ch.loop, job_kind::wide_step, ch.owner);
  return ch.updates ? wide_exchange_end(*ch.cfg, &ch.scratch, &ch.pending, st)
                    : wide_query_end(&ch.scratch, &ch.pending.x, st);
}

void finish(wide_channel& ch, exchange_status st) REQUIRES(g_loop_role) {
  const wide_result r = end_exchange(ch, st);
  if (ch.done != nullptr) ch.done(ch.done_self, r);
}

// The updates' socket, opened the first time; -1 leaves each exchange to open its own.
int update_socket(wide_channel& ch) REQUIRES(g_loop_role) {
  if (ch.updates && ch.udp_fd < 0) ch.udp_fd = unicast_udp_socket(ch.cfg->server);
  return ch.updates ? ch.udp_fd : -1;
}

exchange_status begin_exchange(wide_channel& ch, std::size_t len, std::uint32_t timeout_ms) REQUIRES(g_loop_role) {
  ++ch.sent;
  ch.busy = true;
  return ch.updates ? wide_exchange_begin(*ch.cfg, &ch.scratch, len, &ch.pending, wide_monotonic_ms(), timeout_ms,
                                          update_socket(ch))
                    : wide_query_begin(*ch.cfg, &ch.scratch, len, &ch.pending.x, wide_monotonic_ms());
}

void advance(wide_channel& ch, short revents) REQUIRES(g_loop_role) {
  const exchange_status st = unicast_step(&ch.pending.x, revents, wide_monotonic_ms());
  if (st == exchange_status::pending)
    follow_exchange(ch);
  else
    finish(ch, st);
}

void step_job(void* self, std::uint64_t) {
  loop_role_held();
  wide_channel& ch = *static_cast<wide_channel*>(self);
  if (ch.busy) advance(ch, 0);
}

watch_result readable(void* self, int, short revents) {
  loop_role_held();
  wide_channel& ch = *static_cast<wide_channel*>(self);
  if (ch.busy) advance(ch, revents);
  return watch_result::idle;
}

}  // namespace

// The channel must be idle, since its scratch and pending state are reused. A length of 0 means no
// message was built and is reported as failed; done can therefore run before this returns.
void channel_begin(wide_channel& ch, std::size_t len) {
  if (len == 0) {
    finish(ch, exchange_status::failed);
    return;
  }
  const exchange_status st = begin_exchange(ch, len, ch.cfg->timeout_ms);
  if (st == exchange_status::pending)
    follow_exchange(ch);
  else
    finish(ch, st);
}

// Returns the wait to use now and stores the next: 1 s, 2 s and so on to 512 s, then 900 s from
// there on. A caller sets the value to 0 after success to start over.
std::uint32_t wide_next_backoff(std::uint32_t* backoff) {
  const std::uint32_t now = *backoff == 0 ? kFirstBackoffMs : *backoff;
  *backoff = now >= kLastBackoffMs / 2 ? kLastBackoffMs : now * 2;
  return now;
}

void wide_report_failure(const wide_config& cfg, const char* what, const wide_result& r) {
  char text[kErrorText - 32];
  wide_describe(r, cfg, text, sizeof text);
  store_errorf("wide-area %s: %s", what, text);
}

// Drops the exchange without calling done, and wipes its signing state. The updates' socket stays
// open for reuse until channel_close.
void channel_abort(wide_channel& ch) {
  loop_cancel(*ch.loop, job_kind::wide_step, ch.owner);
  if (!ch.busy) return;
  unwatch(ch);
  unicast_end(&ch.pending.x);
  wide_wipe(&ch.pending.tsig, sizeof ch.pending.tsig);
  ch.busy = false;
}

void channel_close(wide_channel& ch) {
  channel_abort(ch);
  if (ch.udp_fd >= 0) close(ch.udp_fd);
  ch.udp_fd = -1;
}

wide_result channel_finish_blocking(wide_channel& ch, std::uint32_t timeout_ms) {
  if (!ch.busy) return wide_result{};
  unicast_exchange& x = ch.pending.x;
  const std::uint64_t by = wide_monotonic_ms() + timeout_ms;
  // The deadline is only ever brought closer: with 3000 ms left and a timeout of 1000, the wait is
  // 1000.
  if (x.deadline_ms > by) x.deadline_ms = by;
  unwatch(ch);
  return end_exchange(ch, unicast_wait(&x, exchange_status::pending));
}

wide_result channel_run_blocking(wide_channel& ch, std::size_t len, std::uint32_t timeout_ms) {
  if (len == 0) return end_exchange(ch, exchange_status::failed);
  exchange_status st = begin_exchange(ch, len, timeout_ms == 0 ? kSendOnlyTcpMs : timeout_ms);
  // A timeout of 0 means send without waiting: a datagram still pending is reported as timed_out,
  // while TCP needs the short wait to connect and write.
  if (timeout_ms == 0 && st == exchange_status::pending && ch.pending.x.state == unicast_exchange::phase::udp)
    st = exchange_status::timed_out;  // the datagram is out: not waited for
  else
    st = unicast_wait(&ch.pending.x, st);
  return end_exchange(ch, st);
}

}  // namespace qmdns
