// quenlith publish: configure the host and its services, run the responder
// until a stop signal or the duration, then stop it with goodbyes.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "mdns.h"
#include "service_file.h"
#include "support.h"

namespace quenlith {

namespace {

std::optional<service_entry> service_from_args(const std::vector<std::string>& values) {
  service_entry s;
  s.type = values.at(0);
  s.name = values.at(1);
  s.origin = "--service " + s.type + " " + s.name;
  auto port = parse_port(values.at(2));
  std::string why = service_problem(s.type, s.name);
  if (why.empty() && !port) why = "port must be a number from 1 to 65535, got '" + values.at(2) + "'";
  if (why.empty() && values.size() > 3) {
    s.txt = normalize_txt(values[3], &why);
    if (s.txt) why.clear();
  }
  if (!why.empty()) {
    complain(s.origin + ": " + why);
    return std::nullopt;
  }
  s.port = *port;
  return s;
}

// The services of --service and then of --file, all checked before any
// reaches the library, so that a fault publishes nothing.
std::optional<std::vector<service_entry>> check_services(const publish_options& options) {
  std::vector<service_entry> out;
  for (const auto& values : options.services) {
    auto s = service_from_args(values);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  if (options.file) {
    std::string why;
    auto from_file = read_service_file(*options.file, &why);
    if (!from_file) {
      complain(why);
      return std::nullopt;
    }
    out.insert(out.end(), from_file->begin(), from_file->end());
  }
  if (auto why = service_list_problem(out); !why.empty()) {
    complain(why);
    return std::nullopt;
  }
  return out;
}

// "auto" asks the library to choose the address from the adapters.
const char* address_or_auto(const std::string& text) { return text == "auto" ? nullptr : text.c_str(); }

int configure(const publish_options& options, const std::vector<service_entry>& services) {
  if (options.hostname && mdns_set_hostname(options.hostname->c_str()) < 0) return library_failure();
  {
    warning_watch watch;
    if (mdns_set_addr(address_or_auto(options.addr)) < 0) return library_failure();
    watch.report();
  }
  if (options.addr6 && mdns_set_addr6(address_or_auto(*options.addr6)) < 0) return library_failure();
  if (options.interface && mdns_set_interface(options.interface->c_str()) < 0) return library_failure();
  if (options.domain) {
    const std::int32_t rc = options.key_file ? mdns_set_wide_area_key_file(options.domain->c_str(),
                                                                          options.server->c_str(),
                                                                          options.key_file->c_str())
                                             : mdns_set_wide_area(options.domain->c_str(), options.server->c_str(),
                                                                  nullptr);
    if (rc < 0) return library_failure();
    if (options.browse_domain) mdns_set_wide_area_browse_domain(1);
  }
  for (const auto& s : services) {
    if (mdns_add_service(s.type.c_str(), s.name.c_str(), s.port, s.txt ? s.txt->c_str() : nullptr) < 0)
      return library_failure();
  }
  return 0;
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
  int port = stats.is_object() ? stats.value("port", options.port) : options.port;

  std::printf("quenlith %s publishing on UDP port %d\n", mdns_version(), port);
  std::printf("  host     %s  A %s%s%s\n", host.c_str(), addr.c_str(), addr6.empty() ? "" : "  AAAA ",
              addr6.c_str());
  for (const auto& s : services) {
    std::printf("  service  %s.%s.local  port %d  txt %s\n", s.name.c_str(), s.type.c_str(), s.port,
                s.txt.value_or("{}").c_str());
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

std::string current_hostname() {
  auto stats = nlohmann::json::parse(mdns_stats(), nullptr, false);
  if (!stats.is_object() || !stats.contains("hostname") || !stats["hostname"].is_string()) return "";
  return stats["hostname"].get<std::string>();
}

}  // namespace

int run_publish(const publish_options& options) {
  auto services = check_services(options);
  if (!services) return kExitUsage;
  // Before any library thread exists, so that all of them inherit the mask.
  hold_stop_signals();
  if (int rc = configure(options, *services); rc != 0) return rc;

  {
    warning_watch watch;
    if (mdns_start(options.port) < 0) return library_failure();
    watch.report();
  }
  print_published(options, *services);

  using std::chrono::milliseconds;
  run_clock clock(options.duration);
  auto stats_every = std::max(milliseconds(1), milliseconds(static_cast<long long>(options.stats_interval * 1000)));
  auto next_stats = std::chrono::steady_clock::now();
  std::string hostname = current_hostname();
  std::string wide_shown;
  for (;;) {
    report_wide_area(&wide_shown);
    auto now = std::chrono::steady_clock::now();
    if (options.stats && now >= next_stats) {
      std::printf("%s\n", mdns_stats());
      std::fflush(stdout);
      next_stats = now + stats_every;
    }
    // A host that answers for our name makes the library rename us.
    if (std::string h = current_hostname(); !h.empty() && h != hostname) {
      std::printf("another host uses the name; now publishing as %s.local\n", h.c_str());
      std::fflush(stdout);
      hostname = h;
    }
    if (clock.over()) break;
    auto wait = clock.next_wait(milliseconds(1000));
    if (options.stats)
      wait = std::min(wait, std::max(milliseconds(0), std::chrono::ceil<milliseconds>(
                                                          next_stats - std::chrono::steady_clock::now())));
    if (wait_for_stop(wait)) break;
  }

  mdns_stop();
  report_wide_area(&wide_shown);
  std::printf("stopped; goodbyes sent\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace quenlith
