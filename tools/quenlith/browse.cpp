// quenlith browse: listen for what other hosts publish and show it, live on
// a terminal, as one line per change for scripts, or as the browse results
// document at the end; optionally only what belongs to some service types.
#include <unistd.h>

#include <cstdio>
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

// Keys of the types to show; empty shows everything.
using type_keys = std::vector<std::string>;

// With --terminate, the time without news after which the link has told
// what it has to tell: responders answer within half a second, and the
// browser's own follow-up queries go out within the first second.
constexpr std::chrono::milliseconds kQuietEnd(2000);
constexpr std::chrono::milliseconds kRedrawTick(1000);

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

// Home the cursor and clear the screen, then draw the whole view again.
void redraw(const browse_options& options, const type_keys& types) {
  std::string frame = "\033[H\033[2J";
  frame += "quenlith browse: services heard on the local link";
  if (options.domain) frame += " and in " + *options.domain;
  if (!options.types.empty()) {
    frame += " of type";
    for (const auto& t : options.types) frame += " " + t;
  }
  frame += options.duration || options.terminate ? "\n" : " (Ctrl-C stops)\n";
  frame += "\n" + view_text(types);
  std::fputs(frame.c_str(), stdout);
  std::fflush(stdout);
}

std::optional<type_keys> check_types(const std::vector<std::string>& given) {
  type_keys keys;
  for (const auto& text : given) {
    auto key = service_type_key(text);
    if (!key) {
      complain("browse: '" + text +
               "' is not a service type; write it as _name._tcp or _name._udp (for example _http._tcp), "
               "or a subtype as _sub-name._sub._name._tcp");
      return std::nullopt;
    }
    keys.push_back(*key);
  }
  return keys;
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

// The parsable lines print the instances of the types shown, one line per
// change, from the library's events:
//   +;INSTANCE;TYPE;DOMAIN                              a PTR record named it
//   =;INSTANCE;TYPE;DOMAIN;HOST;ADDRESSES;PORT;TXT      resolved (SRV, TXT and an address heard), or changed
//   -;INSTANCE;TYPE;DOMAIN                              its PTR record said goodbye or expired
// The lists (addresses, TXT strings) are joined with ","; a "\", ";" or ","
// inside a value, and control characters, are written \DDD (the byte in
// decimal), as DNS master files write them, so that cut -d';' and awk -F';'
// split the fields right.
class event_lines {
 public:
  // Quiet, it only follows the link (the questions it asks, the news for
  // --terminate) and prints nothing.
  event_lines(const type_keys& types, bool quiet) : types_(types), quiet_(quiet) {}

  // Prints what the events tell; true when any of them was news.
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
  // their next announcement.
  void ask_types() {
    for (const auto& t : types_) ask_type(t);
  }

 private:
  struct known {
    std::string instance, type, domain;
    std::string resolved_line;  // the last "=" line printed
  };

  static std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      auto byte = static_cast<unsigned char>(c);
      if (c == '\\' || c == ';' || c == ',' || byte < 0x20 || byte == 0x7f) {
        char code[5];
        std::snprintf(code, sizeof code, "\\%03u", byte);
        out += code;
      } else {
        out += c;
      }
    }
    return out;
  }
  static std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + escape(items[i]);
    return out;
  }
  void put(const std::string& line) const {
    if (quiet_) return;
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  static std::string head_of(char mark, const known& k) {
    return std::string(1, mark) + ";" + escape(k.instance) + ";" + escape(k.type) + ";" + escape(k.domain);
  }

  void ask(const std::string& name, int rrtype) {
    if (asked_.insert(std::to_string(rrtype) + " " + fold(name)).second) mdns_query(name.c_str(), rrtype);
  }
  void ask_type(const std::string& type) { ask(type, kTypePtr); }
  // An instance learnt from its PTR record alone is resolved by asking for
  // the rest, once each, as a browser that resolves does.
  void ask_for_rest(const resolved_service& s) {
    if (s.port == 0) ask(s.name, kTypeSrv);
    if (s.txt.empty()) ask(s.name, kTypeTxt);
    if (s.port != 0 && s.addresses.empty() && !s.host.empty()) {
      ask(s.host, kTypeA);
      ask(s.host, kTypeAaaa);
    }
  }

  bool browse_event(const library_event& e, std::set<std::string>* touched) {
    const cache_row& row = e.row;
    std::string owner = fold(row.name);
    if (row.rrtype == kTypePtr && owner == kEnumerationName) {
      // Every type of the link is shown: ask for the instances of one just heard of.
      if (!types_.empty() || e.kind == "browse_removed") return false;
      ask_type(row.target);
      return true;
    }
    if (row.rrtype == kTypePtr) {
      if (!names_type(row.name, types_) || row.target.empty()) return false;
      std::string key = fold(row.target);
      if (e.kind == "browse_removed") return forget(key);
      if (!known_.count(key)) appear(row.target, row.name);
      touched->insert(key);
      return true;
    }
    if (row.rrtype == kTypeSrv || row.rrtype == kTypeTxt) {
      if (!known_.count(owner)) return false;
      touched->insert(owner);
      return true;
    }
    if (row.rrtype == kTypeA || row.rrtype == kTypeAaaa) {
      // Which instances point to the host shows in the resolved report.
      for (const auto& [key, k] : known_) touched->insert(key);
      return false;
    }
    return false;
  }

  void appear(const std::string& full, const std::string& ptr_owner) {
    known k;
    std::string type;
    split_instance(full, ptr_owner.find("._sub.") == std::string::npos ? ptr_owner : "", &k.instance, &type);
    auto dot = type.rfind('.');
    k.type = dot == std::string::npos ? type : type.substr(0, dot);
    k.domain = dot == std::string::npos ? "" : type.substr(dot + 1);
    put(head_of('+', k));
    known_.emplace(fold(full), std::move(k));
  }

  bool forget(const std::string& key) {
    auto it = known_.find(key);
    if (it == known_.end()) return false;
    put(head_of('-', it->second));
    known_.erase(it);
    return true;
  }

  // After lost events: what the cache holds now decides.
  void resynchronize(std::set<std::string>* touched) {
    std::string why;
    auto rows = parse_rows(mdns_browse_results(), &why);
    if (!rows) return;
    std::map<std::string, const cache_row*> present;
    for (const auto& row : *rows)
      if (row.rrtype == kTypePtr && fold(row.name) != kEnumerationName && names_type(row.name, types_) &&
          !row.target.empty())
        present.emplace(fold(row.target), &row);
    std::vector<std::string> gone;
    for (const auto& [key, k] : known_)
      if (!present.count(key)) gone.push_back(key);
    for (const auto& key : gone) forget(key);
    for (const auto& [key, row] : present) {
      if (!known_.count(key)) appear(row->target, row->name);
      touched->insert(key);
    }
  }

  // An instance is shown resolved once its SRV, TXT and an address are
  // heard, so that a script gets one whole line rather than a line per record.
  bool refresh(const std::set<std::string>& touched) {
    bool printed = false;
    auto services = resolved_services();
    std::set<std::string> with_txt;
    std::string why;
    for (const auto& row : parse_rows(mdns_browse_results(), &why).value_or(std::vector<cache_row>{}))
      if (row.rrtype == kTypeTxt) with_txt.insert(fold(row.name));
    for (const auto& key : touched) {
      auto it = known_.find(key);
      const resolved_service* s = it == known_.end() ? nullptr : find_instance(services, key);
      if (s == nullptr) continue;
      ask_for_rest(*s);
      if (s->port == 0 || s->addresses.empty() || !with_txt.count(key)) continue;
      std::string line = head_of('=', it->second) + ";" + escape(s->host) + ";" + joined(s->addresses) + ";" +
                         std::to_string(s->port) + ";" + joined(s->txt);
      if (line == it->second.resolved_line) continue;
      put(line);
      it->second.resolved_line = line;
      printed = true;
    }
    return printed;
  }

  const type_keys& types_;
  bool quiet_;
  std::map<std::string, known> known_;  // folded instance name -> what was printed
  std::set<std::string> asked_;
};

}  // namespace

int run_browse(const browse_options& options) {
  auto types = check_types(options.types);
  if (!types) return kExitUsage;
  bool terminal = isatty(STDOUT_FILENO) == 1;
  bool live = terminal && !options.json && !options.parsable;
  hold_stop_signals();
  if (options.domain && mdns_set_wide_area(options.domain->c_str(), options.server->c_str(), nullptr) < 0)
    return library_failure();
  int events_fd = mdns_event_fd();
  if (events_fd < 0) return library_failure();
  if (mdns_browse_start() < 0) return library_failure();

  event_lines lines(*types, !options.parsable);
  lines.ask_types();
  run_clock clock(options.duration);
  using clock_t = std::chrono::steady_clock;
  auto last_news = clock_t::now();
  auto next_redraw = clock_t::now();
  std::string wide_shown;
  for (;;) {
    report_wide_area(&wide_shown);
    auto now = clock_t::now();
    if (live && now >= next_redraw) {
      redraw(options, *types);
      next_redraw = now + kRedrawTick;
    }
    if (clock.over() || (options.terminate && now - last_news >= kQuietEnd)) break;
    auto wait = clock.next_wait(kRedrawTick);
    if (options.terminate)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(last_news + kQuietEnd - now));
    wake w = wait_for_signal_or(events_fd, std::max(wait, std::chrono::milliseconds(0)));
    if (w.signal != 0) break;
    if (!w.readable) continue;
    if (lines.take(take_events())) last_news = clock_t::now();
  }
  mdns_browse_stop();

  if (options.parsable) {
    // Nothing more: every line was printed as it happened.
  } else if (live) {
    redraw(options, *types);
  } else if (options.text) {
    std::fputs(view_text(*types).c_str(), stdout);
  } else if (types->empty()) {
    std::printf("%s\n", mdns_browse_results());
  } else {
    std::printf("%s\n", filter_document(mdns_browse_results(), *types).c_str());
  }
  std::fflush(stdout);
  if (!options.parsable) warn_if_cut(mdns_browse_results());  // the lines come from the events, not the document
  return 0;
}

}  // namespace quenlith
