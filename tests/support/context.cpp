// SPDX-License-Identifier: MIT
#include "context.h"

#include "api/context.h"

#include <cstring>

#include "mdns.h"
#include "netns.h"

namespace qtest {

void reset_context(const char* addr6) {
  qmdns::lock_frame();
  qmdns::lock_hold hold;
  qmdns::copy_text(qmdns::g_ctx.responder.host.hostname, "quenlith");
  qmdns::set_addr_locked(qmdns::g_ctx.responder.host, kAddr4);
  qmdns::copy_text(qmdns::g_ctx.responder.host.addr6, addr6);
  qmdns::g_ctx.responder.host.selected_if[0] = '\0';
  qmdns::g_ctx.responder.host.interface_names[0] = '\0';
  qmdns::g_ctx.responder.services.count = 0;
}

void reset_browsing_context() {
  qmdns::lock_frame();
  mdns_browse_clear();
  reset_context("");
}

// Scans the whole cache under the lock. The name must match byte for byte: strcmp tells upper from
// lower case, which DNS itself does not.
bool cached(const char* name, std::uint16_t type) {
  qmdns::lock_hold hold;
  for (int i = 0; i < qmdns::g_ctx.browser.cache.count; ++i)
    if (qmdns::g_ctx.browser.cache.entries[i].rrtype == type && std::strcmp(qmdns::g_ctx.browser.cache.entries[i].name, name) == 0) return true;
  return false;
}

// The burst slots, the announcement and the probe are read under one hold of the lock, so the
// answer describes a single moment. A slot with a nonzero id is still in use.
bool bursts_done() {
  qmdns::lock_hold hold;
  qmdns::burst_state& b = qmdns::g_ctx.responder.bursts;
  for (const qmdns::pending_burst& p : b.pending)
    if (p.id != 0) return false;
  return !qmdns::announcement_pending(b) && qmdns::probe_settled_locked(qmdns::g_ctx.responder.probe);
}

// The caller already holds g_lock. Unlike reset_context, this leaves the IPv6 address, the adapter
// choice and the services as they were.
void reset_host_locked(const char* addr4) REQUIRES(qmdns::g_lock) {
  qmdns::copy_text(qmdns::g_ctx.responder.host.hostname, qmdns::kDefaultHostname);
  qmdns::set_addr_locked(qmdns::g_ctx.responder.host, addr4);
  qmdns::g_ctx.responder.probe.conflict_count = 0;
}

void clear_browse_locked() REQUIRES(qmdns::g_lock) {
  qmdns::browse_clear_locked(qmdns::g_ctx.browser.cache);
}

void start_fed_browsing() {
  mdns_browse_clear();
  qmdns::lock_hold hold;
  qmdns::copy_text(qmdns::g_ctx.responder.host.hostname, qmdns::kDefaultHostname);
  // The flag is set directly, without mdns_browse_start, which is how a test gets browsing on
  // while it feeds the handler by hand.
  qmdns::g_ctx.browser.browsing.store(1);
  qmdns::events_reset_locked(qmdns::g_ctx.events);
}

void stop_fed_browsing() {
  mdns_browse_clear();
  qmdns::lock_hold hold;
  qmdns::g_ctx.browser.browsing.store(0);
  qmdns::events_reset_locked(qmdns::g_ctx.events);
}

std::vector<std::string> txt_strings(const qmdns::browse_entry& e) {
  std::vector<std::string> out;
  // Each string is a length byte followed by that many bytes: 3 "n=1" 0 is read at offsets 0 and 4
  // and gives "n=1" and "". The lengths must add up to txt_len, since only the start of a string
  // is compared with it.
  for (std::size_t at = 0; at < e.txt_len; at += 1 + e.txt[at])
    out.emplace_back(reinterpret_cast<const char*>(e.txt + at + 1), e.txt[at]);
  return out;
}

namespace {

std::string joined(const std::vector<std::string>& strings) {
  std::string out;
  // No separator is written while the result is still empty, so leading empty strings vanish: {"",
  // "a"} gives "a", but {"a", "", "b"} gives "a;;b".
  for (std::size_t i = 0; i < strings.size(); ++i) out += (i == 0 || out.empty() ? "" : ";") + strings[i];
  return out;
}

std::vector<std::string> chunks(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += 255) out.push_back(text.substr(at, 255));
  // Empty text still makes one empty string, so its RDATA is a single zero byte, whereas nullptr
  // gives no bytes.
  if (out.empty()) out.emplace_back();
  return out;
}

}  // namespace

std::string txt_joined(const qmdns::browse_entry& e) { return joined(txt_strings(e)); }

std::vector<std::uint8_t> txt_rdata_of(const char* text) {
  std::vector<std::uint8_t> out;
  if (text == nullptr) return out;
  for (const std::string& s : chunks(text)) {
    // The length fits its byte because chunks cuts at 255: 600 bytes of text become strings of
    // 255, 255 and 90.
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::string txt_joined_of(const std::string& text) { return joined(chunks(text)); }

}  // namespace qtest
