// SPDX-License-Identifier: MIT
/* A C consumer of the public header: it must compile as C and link against the
 * shared library. It calls every function; the two that open sockets are only
 * called when asked for (never by the suite outside a network namespace). */
#include <mdns.h>
#include <stdio.h>
#include <string.h>

// Prints the failed condition and returns 1 from main, so the calls below form one sequence in
// which later checks rely on the state earlier ones left. The do/while (0) wrapper makes the macro
// a single statement.
#define CHECK(cond)                                        \
  do {                                                     \
    if (!(cond)) {                                         \
      fprintf(stderr, "check failed: %s\n", #cond);        \
      return 1;                                            \
    }                                                      \
  } while (0)

int main(int argc, char **argv) {
  CHECK(strcmp(mdns_version(), "1.5.0") == 0);
  CHECK(mdns_last_error() != NULL);
  CHECK(mdns_status() == 0);
  CHECK(mdns_set_hostname("capi") == 0);
  CHECK(mdns_set_hostname("bad.label") == -1);
  CHECK(mdns_set_addr("10.9.8.7") == 0);
  CHECK(mdns_set_addr6("") == 0);
  CHECK(mdns_set_interface("") == 0);
  CHECK(mdns_set_interfaces("eth0, wlan0") == 0);
  CHECK(strstr(mdns_stats(), "\"interfaces\":[\"eth0\",\"wlan0\"]") != NULL);
  // An empty item between commas is refused, while the space after the comma two checks earlier
  // was accepted and dropped.
  CHECK(mdns_set_interfaces("eth0,,wlan0") == -1);
  CHECK(mdns_set_interfaces(NULL) == 0);
  CHECK(mdns_add_service("_http._tcp", "C API", 8080, "{\"path\":\"/\"}") == 0);
  CHECK(strstr(mdns_stats(), "\"hostname\":\"capi\"") != NULL);
  CHECK(mdns_interfaces()[0] == '[');
  CHECK(strcmp(mdns_browse_results(), "[]") == 0);
  CHECK(mdns_browse_clear() == 0);
  CHECK(mdns_browse_stop() == 0);
  CHECK(mdns_add_service("_ipp._tcp", "C API", 631, NULL) == 1);
  CHECK(mdns_remove_service("_http._tcp", "C API") == 0);
  CHECK(mdns_remove_service("_http._tcp", "C API") == -1);
  // This gets 0, the number the removed _http._tcp service had, although _ipp._tcp is still
  // registered: a freed number is handed out again.
  CHECK(mdns_add_service("_ftp._tcp", "C API", 21, NULL) == 0);
  CHECK(mdns_event_fd() >= 0);
  CHECK(strcmp(mdns_events(), "[]") == 0);
  CHECK(strcmp(mdns_resolved_services(), "[]") == 0);
  CHECK(mdns_query("capi.local", 1) == -1);
  {
    char buf[16];
    // The return value is the length of the whole text, not of the part that fitted, and the cut
    // copy still ends in a null. The cast keeps the comparison signed, so a return of -1 cannot
    // pass as a huge unsigned number.
    CHECK(mdns_stats_copy(buf, sizeof buf) > (int32_t)sizeof buf && buf[sizeof buf - 1] == '\0');
    // A null buffer of size 0 only asks for the length, which is at least 2 for "[]".
    CHECK(mdns_interfaces_copy(NULL, 0) >= 2);
    CHECK(mdns_browse_results_copy(buf, sizeof buf) == 2 && strcmp(buf, "[]") == 0);
    CHECK(mdns_resolved_services_copy(buf, sizeof buf) == 2);
    CHECK(mdns_events_copy(buf, sizeof buf) == 2 && strcmp(buf, "[]") == 0);
  }
  CHECK(mdns_clear_services() == 0);
  CHECK(mdns_stop() == 0);
  if (argc > 1 && strcmp(argv[1], "--open-sockets") == 0) {
    CHECK(mdns_start(0) == 0);
    CHECK(mdns_browse_start() == 0);
    mdns_browse_stop();
    mdns_stop();
  }
  puts("C interface OK");
  return 0;
}
