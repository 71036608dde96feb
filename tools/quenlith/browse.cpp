// SPDX-License-Identifier: MIT
// quenlith browse: listen for what other hosts publish and show it as one
// line per change as it happens (for people, or --parsable for scripts), or
// as a document at the end; optionally only what belongs to some service
// types.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "library_events.h"
#include "mdns.h"
#include "services_view.h"
#include "support.h"

namespace quenlith {

namespace {

// Keys of the types to show under every domain browsed; empty shows everything.
using type_keys = std::vector<std::string>;

// With --terminate, the time without news after which the link has told
// what it has to tell: responders answer within half a second, and the
// browser's own follow-up queries go out within the first second.
constexpr std::chrono::milliseconds kQuietEnd(2000);
constexpr std::chrono::milliseconds kTick(1000);

// One change of a service instance on one link, as the lines show it.
struct change {
  enum kind_t { added, resolved, changed, removed } kind = added;
  std::string interface, protocol;  // where it was heard: "eth0" and "IPv4"; "" for a zone's
  std::string instance, type, domain;
  // Known once resolved.
  std::string host;
  std::vector<std::string> addresses, txt;
  int port = 0;
};

// What an instance heard on one link is known by: its folded name and the link.
std::string instance_key(const std::string& name, const std::string& interface) {
  return fold(name) + "\n" + interface;
}

// Follows the library's events and tells which instances of the types shown
// appeared on a link, were resolved there (SRV, TXT and an address heard),
// changed or left: an instance on two links is two of them.
class service_watch {
 public:
  using sink = std::function<void(const change&)>;
  service_watch(const type_keys& types, sink out) : types_(types), out_(std::move(out)) {}

  // Takes what the events tell; true when any of it was news.
  bool take(const std::vector<library_event>& events) {
    bool news = false, resync = false;
    std::set<std::string> touched;
    for (const auto& e : events) {
      if (e.kind == "overflow") {
        resync = news = true;
      } else if (e.kind.rfind("browse_", 0) == 0) {
        news |= browse_event(e, &touched);
      }
    }
    if (resync) resynchronize(&touched);
    if (!touched.empty()) news |= refresh(touched);
    return news;
  }

  // Asks for the instances of the given types now, instead of waiting for
  // their next announcement. A type under --domain is asked too: the library
  // asks the zone's server for names of its domain, and the sweep of the zone
  // never asks for a subtype.
  void ask_types() {
    for (const auto& t : types_) ask(t, kTypePtr);
  }

  bool any_shown() const { return shown_; }

 private:
  struct known {
    std::string full;             // its full name, as the records have it
    change last;                  // what was shown of it
    std::string resolved_as;      // its resolved fields as last shown, "" before
  };

  // Only the types asked for by name: what the link tells of them (the
  // types of the enumeration, the rest of an instance learnt from its PTR
  // record alone) the library's own querier asks for, once for every
  // program on the host.
  void ask(const std::string& name, int rrtype) {
    if (asked_.insert(std::to_string(rrtype) + " " + fold(name)).second) mdns_query(name.c_str(), rrtype);
  }

  void show(change c) {
    shown_ = true;
    out_(c);
  }

  bool browse_event(const library_event& e, std::set<std::string>* touched) {
    const cache_row& row = e.row;
    std::string owner = fold(row.name);
    if (row.rrtype == kTypePtr && is_enumeration_name(owner)) {
      // Every type is shown; the library asks for the instances of one just heard of.
      return types_.empty() && e.kind != "browse_removed";
    }
    if (row.rrtype == kTypePtr) {
      if (!names_type(row.name, types_) || row.target.empty()) return false;
      std::string key = instance_key(row.target, row.interface);
      if (e.kind == "browse_removed") return forget(key);
      if (!known_.count(key)) appear(row);
      touched->insert(key);
      return true;
    }
    if (row.rrtype == kTypeSrv || row.rrtype == kTypeTxt) {
      std::string key = instance_key(row.name, row.interface);
      if (!known_.count(key)) return false;
      touched->insert(key);
      return true;
    }
    if (row.rrtype == kTypeA || row.rrtype == kTypeAaaa) {
      // Which instances point to the host shows in the resolved report.
      for (const auto& [key, k] : known_) touched->insert(key);
      return false;
    }
    return false;
  }

  // An instance that a PTR row named, on the row's link.
  void appear(const cache_row& ptr) {
    change c;
    c.interface = ptr.interface;
    c.protocol = protocol_name(ptr.family);
    // The PTR record's owner names the type and the domain exactly; the
    // instance label may itself hold what looks like either.
    split_type_owner(ptr.name, &c.type, &c.domain);
    std::string type_and_domain;
    split_instance(ptr.target, c.type + "." + c.domain, &c.instance, &type_and_domain);
    known& k = known_[instance_key(ptr.target, ptr.interface)];
    k.full = ptr.target;
    k.last = c;
    show(c);
  }

  bool forget(const std::string& key) {
    auto it = known_.find(key);
    if (it == known_.end()) return false;
    change c = it->second.last;
    c.kind = change::removed;
    known_.erase(it);
    show(c);
    return true;
  }

  // After lost events: what the cache holds now decides.
  void resynchronize(std::set<std::string>* touched) {
    std::string why;
    auto rows = parse_rows(mdns_browse_results(), &why);
    if (!rows) return;
    std::map<std::string, const cache_row*> present;
    for (const auto& row : *rows)
      if (row.rrtype == kTypePtr && !is_enumeration_name(row.name) && names_type(row.name, types_) &&
          !row.target.empty())
        present.emplace(instance_key(row.target, row.interface), &row);
    std::vector<std::string> gone;
    for (const auto& [key, k] : known_)
      if (!present.count(key)) gone.push_back(key);
    for (const auto& key : gone) forget(key);
    for (const auto& [key, row] : present) {
      if (!known_.count(key)) appear(*row);
      touched->insert(key);
    }
  }

  // An instance is shown resolved once its SRV, TXT and an address are
  // heard, so that one whole line tells it rather than a line per record.
  bool refresh(const std::set<std::string>& touched) {
    bool printed = false;
    auto services = resolved_services();
    std::set<std::string> with_txt;
    std::string why;
    for (const auto& row : parse_rows(mdns_browse_results(), &why).value_or(std::vector<cache_row>{}))
      if (row.rrtype == kTypeTxt) with_txt.insert(instance_key(row.name, row.interface));
    for (const auto& key : touched) {
      auto it = known_.find(key);
      const resolved_service* s =
          it == known_.end() ? nullptr : find_instance(services, it->second.full, it->second.last.interface);
      if (s == nullptr) continue;
      if (s->port == 0 || s->addresses.empty() || !with_txt.count(key)) continue;
      std::string fields = s->host + "\n" + std::to_string(s->port);
      for (const auto& list : {s->addresses, s->txt})
        for (const auto& item : list) fields += "\n" + item;
      if (fields == it->second.resolved_as) continue;
      change& c = it->second.last;
      c.kind = it->second.resolved_as.empty() ? change::resolved : change::changed;
      c.host = s->host;
      c.addresses = s->addresses;
      c.txt = s->txt;
      c.port = s->port;
      it->second.resolved_as = fields;
      show(c);
      printed = true;
    }
    return printed;
  }

  const type_keys& types_;
  sink out_;
  std::map<std::string, known> known_;  // instance_key -> what was shown
  std::set<std::string> asked_;
  bool shown_ = false;
};

// The parsable lines, their fields where avahi-browse -p has its own, so a
// script written for one reads the other:
//   +;IFACE;PROTO;INSTANCE;TYPE;DOMAIN                           a PTR record named it on that link
//   =;IFACE;PROTO;INSTANCE;TYPE;DOMAIN;HOST;ADDRESSES;PORT;TXT   resolved (SRV, TXT and an address heard), or changed
//   -;IFACE;PROTO;INSTANCE;TYPE;DOMAIN                           its PTR record said goodbye or expired
// IFACE is the interface it was heard on and PROTO IPv4 or IPv6, the family
// its PTR record was first heard in: every line of one instance keeps the
// same two, so a script pairs its + = - lines by them (an instance heard over
// both families is one row of the link). Both are empty for what a DNS zone
// holds.
// The lists (addresses, TXT strings) are joined with ","; a "\", ";" or ","
// inside a value, and control characters, are written \DDD (the byte in
// decimal), as DNS master files write them, so that cut -d';' and awk -F';'
// split the fields right.
std::string escape_field(const std::string& text) { return escape_decimal(text, "\\;,"); }

std::string joined_fields(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + escape_field(items[i]);
  return out;
}

std::string parsable_line(const change& c) {
  static const char marks[] = {'+', '=', '=', '-'};
  std::string line = std::string(1, marks[c.kind]) + ";" + escape_field(c.interface) + ";" + c.protocol + ";" +
                     escape_field(c.instance) + ";" + escape_field(c.type) + ";" + escape_field(c.domain);
  if (c.kind == change::resolved || c.kind == change::changed)
    line += ";" + escape_field(c.host) + ";" + joined_fields(c.addresses) + ";" + std::to_string(c.port) + ";" +
            joined_fields(c.txt);
  return line;
}

// The lines for people: the time, what happened, the service and, once
// resolved, where it is; then the link it was heard on:
//   14:02:03  added     Office Printer  _ipp._tcp  local  (eth0 IPv4)
//   14:02:03  resolved  Office Printer  _ipp._tcp  local  printer.local:631  192.168.1.30  "rp=ipp/print"  (eth0 IPv4)
//   14:05:41  removed   Office Printer  _ipp._tcp  local  (eth0 IPv4)
std::string human_line(const change& c) {
  static const char* const words[] = {"added   ", "resolved", "changed ", "removed "};
  char clock[16] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string line = std::string(clock) + "  " + words[c.kind] + "  " + printable(c.instance) + "  " +
                     printable(c.type) + "  " + printable(c.domain);
  if (c.kind == change::resolved || c.kind == change::changed) {
    line += "  " + printable(c.host) + ":" + std::to_string(c.port) + "  ";
    for (std::size_t i = 0; i < c.addresses.size(); ++i) line += (i == 0 ? "" : ",") + c.addresses[i];
    for (const auto& entry : c.txt) line += "  \"" + printable(entry) + "\"";
  }
  if (!c.interface.empty()) line += "  (" + printable(c.interface) + " " + c.protocol + ")";
  return line;
}

// The terminal's width in columns, read again for every line so that a
// resized window is followed.
std::size_t terminal_columns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  const long from_env = columns != nullptr ? std::strtol(columns, nullptr, 10) : 0;
  return from_env > 0 ? static_cast<std::size_t>(from_env) : 80;
}

void put_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void print_heading(const browse_options& options) {
  std::string heading = "quenlith browse: services on the local link";
  if (options.domain) heading += " and in " + *options.domain;
  if (!options.types.empty()) {
    heading += " of type";
    for (const auto& t : options.types) heading += " " + t;
  }
  heading += options.duration || options.terminate ? "" : " (Ctrl-C stops)";
  put_line(fit_width(printable(heading), terminal_columns()));
}

// A document the library had to cut leaves "browse results hold N of M
// rows; ..." in the last error. The text stays until another replaces it, so
// it speaks for this document only when N is the number of rows it holds.
void warn_if_cut(const char* document) {
  const char* message = mdns_last_error();
  int held = 0, total = 0;
  if (std::sscanf(message, "browse results hold %d of %d rows", &held, &total) != 2 || held >= total) return;
  const auto doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_array() && static_cast<int>(doc.size()) == held) complain(std::string("warning: ") + message);
}

// A full cache that had to drop services says so in the stats ("browse_dropped").
void warn_if_dropped() {
  const auto stats = nlohmann::json::parse(mdns_stats(), nullptr, false);
  if (!stats.is_object() || !stats.contains("browse_dropped_services")) return;
  const auto services = stats["browse_dropped_services"].get<long long>();
  const auto records = stats["browse_dropped_records"].get<long long>();
  if (records == 0) return;
  complain("warning: the browse cache was full: " + std::to_string(services) + " services (" +
           std::to_string(records) + " records) were dropped; raise it with --cache N (now " +
           std::to_string(stats["browse_capacity"].get<long long>()) + ")");
}

std::string view_text(const type_keys& types) {
  std::string why;
  auto rows = parse_rows(mdns_browse_results(), &why);
  if (!rows) return "(" + why + ")\n";
  if (!types.empty()) {
    auto keep = rows_of_types(*rows, types);
    std::vector<cache_row> kept;
    for (std::size_t i = 0; i < rows->size(); ++i)
      if (keep[i]) kept.push_back(std::move((*rows)[i]));
    rows = std::move(kept);
  }
  return render_view(group_rows(*rows));
}

// What is printed once browsing ends: the document or the table asked for.
void print_at_end(const browse_options& options, const type_keys& types) {
  const std::string results = mdns_browse_results();
  if (options.text) {
    std::fputs(view_text(types).c_str(), stdout);
  } else if (options.services) {
    std::string why;
    const auto rows = parse_rows(results, &why).value_or(std::vector<cache_row>{});
    std::printf("%s\n", filter_services_document(mdns_resolved_services(), rows, types).c_str());
  } else if (options.json) {
    std::printf("%s\n", types.empty() ? results.c_str() : filter_document(results, types).c_str());
  }
  std::fflush(stdout);
  if (options.text || options.json) warn_if_cut(results.c_str());
}

}  // namespace

int run_browse(const browse_options& options) {
  std::vector<std::string> domains = {"local"};
  if (options.domain) domains.push_back(*options.domain);
  const type_keys types = domain_keys(options.type_keys, domains);
  const bool at_end = options.json || options.services || options.text;
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  hold_stop_signals();
  if (options.domain && mdns_set_wide_area(options.domain->c_str(), options.server->c_str(), nullptr) < 0) {
    complain("--domain or --server: " + std::string(mdns_last_error()));
    return kExitUsage;
  }
  if (options.interface && !choose_interfaces(*options.interface)) {
    complain("--interface: " + std::string(mdns_last_error()));
    return kExitUsage;
  }
  if (options.cache != 0 && mdns_set_capacity(options.cache, 0, 0, 0) < 0) {
    complain("--cache: " + std::string(mdns_last_error()));
    return kExitUsage;
  }
  int events_fd = mdns_event_fd();
  if (events_fd < 0) return library_failure();
  if (mdns_browse_start() < 0) return library_failure();

  service_watch watch(types, [&](const change& c) {
    if (at_end) return;  // it only follows the link (the questions it asks, the news for --terminate)
    if (options.parsable)
      put_line(parsable_line(c));
    else
      put_line(terminal ? fit_width(human_line(c), terminal_columns()) : human_line(c));
  });
  if (terminal && !at_end && !options.parsable) print_heading(options);
  watch.ask_types();
  run_clock clock(options.duration);
  using clock_t = std::chrono::steady_clock;
  auto last_news = clock_t::now();
  std::string wide_shown;
  for (;;) {
    report_wide_area(&wide_shown);
    auto now = clock_t::now();
    if (clock.over() || (options.terminate && now - last_news >= kQuietEnd)) break;
    auto wait = clock.next_wait(kTick);
    if (options.terminate)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(last_news + kQuietEnd - now));
    wake w = wait_for_signal_or(events_fd, std::max(wait, std::chrono::milliseconds(0)));
    if (w.signal != 0) break;
    if (!w.readable) continue;
    if (watch.take(take_events())) last_news = clock_t::now();
  }
  mdns_browse_stop();
  if (at_end) print_at_end(options, types);
  else if (terminal && !options.parsable && !watch.any_shown()) put_line("no services heard");
  warn_if_dropped();
  return 0;
}

}  // namespace quenlith
