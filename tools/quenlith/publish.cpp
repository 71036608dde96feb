// SPDX-License-Identifier: MIT
// quenlith publish: configure the host and its services, run the responder
// until a stop signal or the duration, then stop it with goodbyes; SIGHUP
// reads the services file again.
#include <signal.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "json_fields.h"
#include "library_events.h"
#include "mdns.h"
#include "service_file.h"
#include "support.h"

namespace quenlith {

namespace {

// Those of --file, checked together with those of --service; nullopt with the reason in *why.
std::optional<std::vector<service_entry>> services_from_file(const publish_options& options, std::string* why) {
  std::vector<service_entry> out;
  if (options.file) {
    auto read = read_service_file(*options.file, why);
    if (!read) return std::nullopt;
    out = std::move(*read);
  }
  std::vector<service_entry> all = options.services;
  all.insert(all.end(), out.begin(), out.end());
  if (*why = service_list_problem(all); !why->empty()) return std::nullopt;
  return out;
}

// "auto" asks the library to choose the address from the adapters.
const char* address_or_auto(const std::string& text) { return text == "auto" ? nullptr : text.c_str(); }

bool add_service(const service_entry& s) {
  return mdns_add_service(s.type.c_str(), s.name.c_str(), s.port, s.txt ? s.txt->c_str() : nullptr) >= 0;
}

// A setting the library refuses is a mistake in the command line that only
// the library could see (an address no adapter has, a malformed key): the
// option is named with the library's reason, and the status is 2.
int refused(const char* option) {
  complain(std::string(option) + ": " + mdns_last_error());
  return kExitUsage;
}

int configure(const publish_options& options, const std::vector<service_entry>& services) {
  if (options.hostname && mdns_set_hostname(options.hostname->c_str()) < 0) return refused("--hostname");
  {
    warning_watch watch;
    if (mdns_set_addr(address_or_auto(options.addr)) < 0) return refused("--addr");
    watch.report();
  }
  if (options.addr6 && mdns_set_addr6(address_or_auto(*options.addr6)) < 0) return refused("--addr6");
  if (options.interface && !choose_interfaces(*options.interface)) return refused("--interface");
  if (options.domain) {
    const std::int32_t rc = options.key_file ? mdns_set_wide_area_key_file(options.domain->c_str(),
                                                                          options.server->c_str(),
                                                                          options.key_file->c_str())
                                             : mdns_set_wide_area(options.domain->c_str(), options.server->c_str(),
                                                                  nullptr);
    if (rc < 0) return refused(options.key_file ? "--domain, --server or --key-file" : "--domain or --server");
    if (options.browse_domain) mdns_set_wide_area_browse_domain(1);
  }
  for (const auto& s : services)
    if (!add_service(s)) return refused(s.origin.c_str());
  return 0;
}

// The full name of an instance, its label escaped (RFC 6763 section 4.3).
std::string instance_full_name(const std::string& name, const std::string& type) {
  return escape_label(name) + "." + base_type(type) + ".local";
}

std::string service_line(const service_entry& s) {
  return printable(instance_full_name(s.name, s.type)) + "  port " + std::to_string(s.port) + "  txt " +
         s.txt.value_or("{}");
}

// Reads the file again and brings the library to it: services no longer
// listed are withdrawn, new and changed ones (re)registered, and the rest,
// those of --service included, left alone, so that their peers see nothing.
// A faulty file changes nothing.
void reload(const publish_options& options, std::vector<service_entry>* from_file) {
  std::string why;
  auto fresh = services_from_file(options, &why);
  if (!fresh) {
    complain("reload: " + why + "; the file was not taken, the services published stay as they were");
    return;
  }
  std::map<std::string, const service_entry*> now, before;
  for (const auto& s : *fresh) now[service_key(s)] = &s;
  for (const auto& s : *from_file) before[service_key(s)] = &s;
  int withdrawn = 0, added = 0, changed = 0;
  for (const auto& [key, s] : before) {
    if (now.count(key)) continue;
    if (mdns_remove_service(base_type(s->type).c_str(), s->name.c_str()) < 0) {
      library_failure();
      continue;
    }
    std::printf("  withdrawn  %s\n", service_line(*s).c_str());
    ++withdrawn;
  }
  for (const auto& s : *fresh) {
    auto old = before.find(service_key(s));
    bool same = old != before.end() && old->second->type == s.type && old->second->name == s.name &&
                old->second->port == s.port && old->second->txt == s.txt;
    if (same) continue;
    if (!add_service(s)) {
      library_failure();
      continue;
    }
    std::printf("  %s  %s\n", old == before.end() ? "added    " : "changed  ", service_line(s).c_str());
    ++(old == before.end() ? added : changed);
  }
  std::printf("reloaded %s: %d withdrawn, %d added, %d changed\n", options.file->c_str(), withdrawn, added, changed);
  std::fflush(stdout);
  *from_file = std::move(*fresh);
}

// What the library says about our own host while it runs.
void report_events() {
  for (const auto& e : take_events()) {
    if (e.kind == "host_renamed")
      std::printf("another host uses the name; now publishing as %s.local\n", printable(e.value).c_str());
    else if (e.kind == "service_renamed")
      std::printf("another host uses the name %s; the service is now published as %s\n",
                  printable(instance_full_name(e.name, e.type)).c_str(),
                  printable(instance_full_name(e.published, e.type)).c_str());
    else if (e.kind == "address_changed")
      std::printf("the IPv%d address changed from %s to %s\n", e.family, e.before.empty() ? "none" : e.before.c_str(),
                  e.value.empty() ? "none" : e.value.c_str());
  }
  std::fflush(stdout);
}

// What the responder publishes, read back from the status report (the
// addresses may have been chosen by the library).
void print_published(const publish_options& options, const std::vector<service_entry>& services) {
  auto stats = nlohmann::json::parse(mdns_stats(), nullptr, false);
  auto field = [&](const char* key, const std::string& fallback) {
    return stats.is_object() && stats.contains(key) && stats[key].is_string() ? stats[key].get<std::string>()
                                                                              : fallback;
  };
  std::string host = field("hostname", options.hostname.value_or("?")) + ".local";
  std::string addr = field("addr", options.addr);
  std::string addr6 = field("addr6", "");
  int port = stats.is_object() ? static_cast<int>(number_of(stats, "port", options.port)) : options.port;

  std::printf("quenlith %s publishing on UDP port %d\n", mdns_version(), port);
  std::printf("  host     %s  A %s%s%s\n", host.c_str(), addr.c_str(), addr6.empty() ? "" : "  AAAA ",
              addr6.c_str());
  for (const auto& s : services) {
    std::string subtypes = s.type.size() > base_type(s.type).size() ? "  subtypes " + s.type.substr(base_type(s.type).size() + 1) : "";
    std::printf("  service  %s%s\n", service_line(s).c_str(), subtypes.c_str());
  }
  if (options.domain)
    std::printf("  zone     %s  through %s%s\n", options.domain->c_str(), options.server->c_str(),
                options.key_file ? ", signed" : ", unsigned");
  if (options.duration)
    std::printf("running for %g s; Ctrl-C stops earlier (goodbyes are sent)\n", *options.duration);
  else
    std::printf("running until Ctrl-C (goodbyes are sent)\n");
  std::fflush(stdout);
}

}  // namespace

int run_publish(const publish_options& options) {
  std::string why;
  auto from_file = services_from_file(options, &why);
  if (!from_file) {
    complain(why);
    return kExitUsage;
  }
  std::vector<service_entry> services = options.services;
  services.insert(services.end(), from_file->begin(), from_file->end());
  // Before any library thread exists, so that all of them inherit the mask.
  hold_stop_signals();
  int events_fd = mdns_event_fd();
  if (int rc = configure(options, services); rc != 0) return rc;

  {
    warning_watch watch;
    if (mdns_start(options.port) < 0) return library_failure();
    watch.report();
  }
  print_published(options, services);

  using std::chrono::milliseconds;
  run_clock clock(options.duration);
  auto stats_every = std::max(milliseconds(1), milliseconds(static_cast<long long>(options.stats_interval * 1000)));
  auto next_stats = std::chrono::steady_clock::now();
  std::string wide_shown;
  for (;;) {
    report_wide_area(&wide_shown);
    auto now = std::chrono::steady_clock::now();
    if (options.stats && now >= next_stats) {
      std::printf("%s\n", mdns_stats());
      std::fflush(stdout);
      next_stats = now + stats_every;
    }
    if (clock.over()) break;
    auto wait = clock.next_wait(milliseconds(1000));
    if (options.stats)
      wait = std::min(wait, std::max(milliseconds(0), std::chrono::ceil<milliseconds>(
                                                          next_stats - std::chrono::steady_clock::now())));
    wake w = wait_for_signal_or(events_fd, wait);
    if (w.readable) report_events();
    if (w.signal == SIGHUP && options.file)
      reload(options, &*from_file);
    else if (w.signal != 0)
      break;
  }

  mdns_stop();
  report_wide_area(&wide_shown);
  std::printf("stopped; goodbyes sent\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace quenlith
