// quenlith browse: listen for what other hosts publish and show it, live on
// a terminal, or as the browse results document at the end.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "mdns.h"
#include "services_view.h"
#include "support.h"

namespace quenlith {

namespace {

std::string view_text() {
  std::string why;
  auto rows = parse_rows(mdns_browse_results(), &why);
  if (!rows) return "(" + why + ")\n";
  return render_view(group_rows(*rows));
}

// Home the cursor and clear the screen, then draw the whole view again.
void redraw(const browse_options& options) {
  std::string frame = "\033[H\033[2J";
  frame += "quenlith browse: services heard on the local link";
  frame += options.duration ? "\n" : " (Ctrl-C stops)\n";
  frame += "\n" + view_text();
  std::fputs(frame.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run_browse(const browse_options& options) {
  bool terminal = isatty(STDOUT_FILENO) == 1;
  bool live = terminal && !options.json;
  hold_stop_signals();
  if (mdns_browse_start() < 0) return library_failure();

  run_clock clock(options.duration);
  for (;;) {
    if (live) redraw(options);
    if (clock.over() || wait_for_stop(clock.next_wait(std::chrono::milliseconds(1000)))) break;
  }
  mdns_browse_stop();

  if (live)
    redraw(options);
  else if (options.text)
    std::fputs(view_text().c_str(), stdout);
  else
    std::printf("%s\n", mdns_browse_results());
  std::fflush(stdout);
  return 0;
}

}  // namespace quenlith
