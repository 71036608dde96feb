// quenlith browse: listen for what other hosts publish and show it, live on
// a terminal, or as the browse results document at the end; optionally only
// what belongs to some service types.
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "mdns.h"
#include "services_view.h"
#include "support.h"

namespace quenlith {

namespace {

// Keys of the types to show; empty shows everything.
using type_keys = std::vector<std::string>;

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
  if (!options.types.empty()) {
    frame += " of type";
    for (const auto& t : options.types) frame += " " + t;
  }
  frame += options.duration ? "\n" : " (Ctrl-C stops)\n";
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

}  // namespace

int run_browse(const browse_options& options) {
  auto types = check_types(options.types);
  if (!types) return kExitUsage;
  bool terminal = isatty(STDOUT_FILENO) == 1;
  bool live = terminal && !options.json;
  hold_stop_signals();
  if (mdns_browse_start() < 0) return library_failure();

  run_clock clock(options.duration);
  for (;;) {
    if (live) redraw(options, *types);
    if (clock.over() || wait_for_stop(clock.next_wait(std::chrono::milliseconds(1000)))) break;
  }
  mdns_browse_stop();

  if (live)
    redraw(options, *types);
  else if (options.text)
    std::fputs(view_text(*types).c_str(), stdout);
  else if (types->empty())
    std::printf("%s\n", mdns_browse_results());
  else
    std::printf("%s\n", filter_document(mdns_browse_results(), *types).c_str());
  std::fflush(stdout);
  warn_if_cut(mdns_browse_results());
  return 0;
}

}  // namespace quenlith
