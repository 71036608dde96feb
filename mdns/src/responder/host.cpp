// SPDX-License-Identifier: MIT
// The host's identity, kept from the texts it was last made from.
#include "responder/host.h"

#include <arpa/inet.h>

#include <cstring>

#include "net/adapters.h"

namespace qmdns {

namespace {

// Copies text into the kept copy; true when it differed. Whole arrays are
// compared, which is cheaper than a string comparison; bytes after the
// terminator that differ only cost a needless remake.
bool take_if_changed(char (&kept)[kLabelText], const char (&text)[kLabelText]) {
  if (std::memcmp(kept, text, kLabelText) == 0) return false;
  std::memcpy(kept, text, kLabelText);
  return true;
}

}  // namespace

const host_identity& host_identity_locked(host_state& h) {
  auto& c = h.kept;
  // No short cut: every changed text is copied, or it would count as changed again next time.
  bool changed = take_if_changed(c.label, h.hostname);
  changed = take_if_changed(c.addr4, h.addr) || changed;
  changed = take_if_changed(c.addr6, h.addr6) || changed;
  if (changed || !c.made) {
    make_host_identity(c.label, c.addr4, c.addr6, &c.identity);
    c.made = true;
  }
  return c.identity;
}

const host_identity& link_identity_locked(host_state& h, const link_table& t, link_state& l) {
  auto& c = l.kept;
  bool changed = take_if_changed(c.label, h.hostname);
  changed = take_if_changed(c.addr4, h.addr) || changed;
  changed = take_if_changed(c.addr6, h.addr6) || changed;
  if (!changed && c.made && c.auto4 == h.addr_auto && c.auto6 == h.addr6_auto && c.generation == t.generation)
    return c.identity;
  c.auto4 = h.addr_auto;
  c.auto6 = h.addr6_auto;
  c.generation = t.generation;
  c.made = true;
  host_identity& id = c.identity;
  make_host_name(c.label, &id);
  ipv4_address a4;
  if (h.addr_auto)
    for (int i = 0; i < l.addrs.count4; ++i) add_identity_addr4(&id, l.addrs.v4[i]);
  else if (inet_pton(AF_INET, c.addr4, a4.data()) == 1 && link_takes4_locked(t, l, a4))
    add_identity_addr4(&id, a4);
  ipv6_address a6;
  if (h.addr6_auto)
    for (int i = 0; i < l.addrs.count6; ++i) add_identity_addr6(&id, l.addrs.v6[i]);
  else if (inet_pton(AF_INET6, c.addr6, a6.data()) == 1 && link_takes6_locked(t, l, a6))
    add_identity_addr6(&id, a6);
  return id;
}

link_choice link_choice_locked(const host_state& h) { return {h.selected_if, h.interface_names}; }

void set_addr_locked(host_state& h, const char* addr) {
  if (std::strcmp(h.addr, addr ? addr : "") == 0) return;
  recent_addr& slot = h.recent[h.recent_next];
  h.recent_next = (h.recent_next + 1) % kRecentAddrs;
  copy_text(slot.text, h.addr);
  slot.until_ms = mono_ms() + kRecentAddrMs;
  copy_text(h.addr, addr);
  h.on_change();  // the zone's A record follows, automatic addresses included
}

bool addr_published_recently_locked(const host_state& h, const char* addr) {
  if (std::strcmp(h.addr, addr) == 0) return true;
  const std::uint64_t now = mono_ms();
  for (const recent_addr& r : h.recent)
    if (r.until_ms >= now && r.text[0] != '\0' && std::strcmp(r.text, addr) == 0) return true;
  return false;
}

void auto_detect_addresses_locked(host_state& h, bool four, bool six) {
  char chosen4[kLabelText];
  char chosen6[kLabelText];
  const bool found4 = choose_addresses(h.selected_if, chosen4, chosen6, h.interface_names);
  if (four && !found4) {
    store_error_locked("No non-loopback IPv4 adapter found; announcing on 127.0.0.1");
    copy_text(chosen4, "127.0.0.1");
  }
  if (four) set_addr_locked(h, chosen4);
  if (six) copy_text(h.addr6, chosen6);
}

}  // namespace qmdns
