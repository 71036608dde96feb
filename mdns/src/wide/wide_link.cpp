// SPDX-License-Identifier: MIT
// The wide-area setting and the hooks through which the zone follows the
// registry: see wide_link.h.
#include "wide/wide_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qmdns {

// Each key starts with a comma, so this must follow an earlier member of the same object. It reads
// the text copies under g_lock, since cfg belongs to the loop role.
void wide_link_stats_locked(const wide_link& w, json_out& doc) {
  doc.raw(",\"wide_domain\":");
  doc.str(w.domain);
  doc.raw(",\"wide_server\":");
  doc.str(w.server);
}

#if QMDNS_WIDE_AREA

namespace {

// Copies the setting under g_lock, so that a status report never has to touch cfg; when off, both
// texts become empty.
void show_setting(wide_link& w, bool on) REQUIRES(g_loop_role) {
  lock_hold hold;
  if (!on) {
    w.domain[0] = w.server[0] = '\0';
    return;
  }
  copy_text(w.domain, w.cfg.domain_text);
  unicast_server_text(w.cfg.server, w.server, sizeof w.server);
}

// The file's text in file_text (wiped after use); false with the error stored.
bool read_key_file(wide_link& w, const char* path) {
  if (path == nullptr || path[0] == '\0') {
    store_error("Invalid wide-area setting: no key file given");
    return false;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    store_errorf("Cannot open the key file %s: %s", path, std::strerror(errno));
    return false;
  }
  std::size_t len = 0;
  ssize_t n;
  while ((n = read(fd, w.file_text + len, sizeof w.file_text - 1 - len)) > 0) len += static_cast<std::size_t>(n);
  close(fd);
  w.file_text[len] = '\0';
  // The loop ends with n at 0 both at the end of the file and when no room is left, so a full
  // buffer counts as too large: 8190 bytes pass, 8191 are refused.
  if (n < 0 || len == sizeof w.file_text - 1) {
    wide_wipe(w.file_text, sizeof w.file_text);
    store_errorf("Cannot read the key file %s: %s", path, n < 0 ? std::strerror(errno) : "too large for a key");
    return false;
  }
  return true;
}

}  // namespace

// Only the places of the parts are taken, at construction.
void wide_link_wire(wide_link& w, responder& r, browser& b, scheduler& loop) NO_THREAD_SAFETY_ANALYSIS {
  w.publishing.cfg = &w.cfg;
  w.publishing.loop = &loop;
  w.publishing.owner = 0;
  w.browsing.cfg = &w.cfg;
  w.browsing.loop = &loop;
  w.browsing.owner = 1;
  // The publisher keeps the addresses of cfg and on, so a setting replaced in place reaches it
  // without wiring again.
  publisher_wire(w.publisher, w.publishing, w.cfg, w.on, r, loop);
  zone_browser_wire(w.zone, w.browsing, w.cfg, w.on, b, loop);
  r.host.on_change = change_hook{wide_link_changed, &w};
}

// Only schedules a step, and not even that while no domain is set; the registry is read later, in
// the loop thread.
void wide_link_changed(void* self) {
  wide_link& w = *static_cast<wide_link*>(self);
  publish_soon(w.publisher);
}

void wide_link_browse_started(wide_link& w) { sweep_soon(w.zone); }

void wide_link_query_locked(wide_link& w, const char* name, std::uint16_t type) { zone_ask_locked(w.zone, name, type); }

void wide_link_stopping(wide_link& w) { withdraw_blocking(w.publisher); }

bool wide_check_setting(wide_link& w, const char* domain, const char* server, const char* key) {
  const char* why = nullptr;
  // An empty key counts as none. The result goes into next, so a refused setting leaves the one in
  // use untouched.
  if (wide_config_set(&w.next, domain, server, key != nullptr && key[0] != '\0' ? key : nullptr, &why)) return true;
  store_errorf("Invalid wide-area setting: %s", why);
  return false;
}

bool wide_check_key_file(wide_link& w, const char* domain, const char* server, const char* path) {
  if (!read_key_file(w, path)) return false;
  const char* why = nullptr;
  const bool parsed = tsig_parse_key_file(w.file_text, &w.file_key, &why);
  // Wiped before the result is looked at, so that neither way out leaves the secret in the buffer.
  wide_wipe(w.file_text, sizeof w.file_text);
  if (!parsed) {
    store_errorf("Invalid key file %s: %s", path, why);
    return false;
  }
  const bool checked = wide_check_setting(w, domain, server, nullptr);
  // The check was given no key, so the parsed one is added only once domain and server have
  // passed.
  if (checked) {
    w.next.key = w.file_key;
    w.next.have_key = true;
  }
  tsig_key_wipe(&w.file_key);
  return checked;
}

void wide_apply_setting(wide_link& w, bool on) {
  // wide_set_browse_domain writes this choice to cfg alone, so it is carried over by hand into the
  // new setting.
  const bool browse_ptr = w.cfg.zone.browse_domain_ptr;
  // Must run while cfg and on still hold the old setting: the deletions are built from cfg, and
  // with on false the publisher would just forget its records without deleting them.
  withdraw_blocking(w.publisher);
  channel_close(w.publishing);  // the server may change
  stop_sweeping(w.zone);
  wide_config_wipe(&w.cfg);
  w.on.store(false);
  if (on) {
    w.cfg = w.next;
    w.cfg.zone.browse_domain_ptr = browse_ptr;
    // Raised only once cfg is complete, since other threads act on this flag.
    w.on.store(true);
  }
  wide_config_wipe(&w.next);
  show_setting(w, on);
}

void wide_set_browse_domain(wide_link& w, bool enable) {
  w.cfg.zone.browse_domain_ptr = enable;
  // Clears the mark left by a refused removal, so the next step tries it again.
  browse_domain_changed(w.publisher);
}

#else  // built without the wide-area component

void wide_link_wire(wide_link&, responder&, browser&, scheduler&) {}
void wide_link_changed(void*) {}
void wide_link_browse_started(wide_link&) {}
void wide_link_query_locked(wide_link&, const char*, std::uint16_t) {}
void wide_link_stopping(wide_link&) {}
bool wide_check_setting(wide_link&, const char*, const char*, const char*) {
  store_error("This library was built without wide-area DNS-SD (it needs nettle)");
  return false;
}
// Ends in the same stored error; the path is never opened.
bool wide_check_key_file(wide_link& w, const char* domain, const char* server, const char*) {
  return wide_check_setting(w, domain, server, nullptr);
}
void wide_apply_setting(wide_link&, bool) {}
void wide_set_browse_domain(wide_link&, bool) {}

#endif

}  // namespace qmdns
