// SPDX-License-Identifier: MIT
// The wide-area setting: a domain, a server and a key. Each change withdraws
// what the old setting published, with the loop halted, before the new one
// takes its place.
#include "api/context.h"
#include "api/lifecycle.h"
#include "mdns.h"

using namespace qmdns;

namespace {

bool turned_off(const char* domain) { return domain == nullptr || domain[0] == '\0'; }

}  // namespace

#if QMDNS_WIDE_AREA

namespace {

// With the lifecycle lock held: replaces the setting with the one checked
// into next (turned off when !on).
std::int32_t apply_setting(context& c, bool on) {
  loop_halt(c.loop);
  wide_apply_setting(c.wide, on);
  context_resume_loop(c);
  pthread_mutex_unlock(&c.lifecycle);
  wide_link_changed(&c.wide);
  wide_link_browse_started(c.wide);
  return 0;
}

}  // namespace

extern "C" int32_t mdns_set_wide_area(const char* domain, const char* server, const char* key) {
  lock_frame();
  context& c = g_ctx;
  pthread_mutex_lock(&c.lifecycle);
  if (turned_off(domain)) return apply_setting(c, false);
  if (!wide_check_setting(c.wide, domain, server, key)) {
    pthread_mutex_unlock(&c.lifecycle);
    return -1;
  }
  return apply_setting(c, true);
}

extern "C" int32_t mdns_set_wide_area_key_file(const char* domain, const char* server, const char* path) {
  lock_frame();
  context& c = g_ctx;
  pthread_mutex_lock(&c.lifecycle);
  if (turned_off(domain)) return apply_setting(c, false);
  if (!wide_check_key_file(c.wide, domain, server, path)) {
    pthread_mutex_unlock(&c.lifecycle);
    return -1;
  }
  return apply_setting(c, true);
}

extern "C" int32_t mdns_set_wide_area_browse_domain(int32_t enable) {
  lock_frame();
  context& c = g_ctx;
  pthread_mutex_lock(&c.lifecycle);
  loop_halt(c.loop);
  wide_set_browse_domain(c.wide, enable != 0);
  context_resume_loop(c);
  pthread_mutex_unlock(&c.lifecycle);
  wide_link_changed(&c.wide);
  return 0;
}

#else

extern "C" int32_t mdns_set_wide_area(const char* domain, const char*, const char*) {
  lock_frame();
  if (turned_off(domain)) return 0;
  return wide_check_setting(g_ctx.wide, domain, nullptr, nullptr) ? 0 : -1;
}

extern "C" int32_t mdns_set_wide_area_key_file(const char* domain, const char*, const char*) {
  return mdns_set_wide_area(domain, nullptr, nullptr);
}

extern "C" int32_t mdns_set_wide_area_browse_domain(int32_t) { return 0; }

#endif
