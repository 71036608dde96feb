// SPDX-License-Identifier: MIT
/* A program as it was written and built against release 1.4: it knows only
 * the seventeen functions of that header and must run unchanged against the
 * current library. It calls every function; the two that open sockets only
 * when asked for (never by the suite outside a network namespace). */
#include <stdio.h>
#include <string.h>

#include "mdns_1_4.h"

#define CHECK(cond)                                 \
  do {                                              \
    if (!(cond)) {                                  \
      fprintf(stderr, "check failed: %s\n", #cond); \
      return 1;                                     \
    }                                               \
  } while (0)

int main(int argc, char **argv) {
  /* The version text grows; a 1.4 program reads it as a text of the form major.minor.patch. */
  CHECK(strncmp(mdns_version(), "1.", 2) == 0);
  CHECK(mdns_last_error() != NULL);
  CHECK(mdns_status() == 0);
  CHECK(mdns_set_hostname("compat") == 0);
  CHECK(mdns_set_hostname("") == -1);
  CHECK(strcmp(mdns_last_error(), "Hostname cannot be empty") == 0);
  CHECK(mdns_set_addr("10.9.8.7") == 0);
  CHECK(mdns_set_addr("10.9.8") == -1);
  CHECK(strcmp(mdns_last_error(), "Invalid IPv4 address format") == 0);
  CHECK(mdns_set_addr6("") == 0);
  CHECK(mdns_set_interface("") == 0);
  CHECK(mdns_add_service("_http._tcp", "One", 80, NULL) == 0);
  CHECK(mdns_add_service("_http._tcp", "Two", 81, "{\"a\":\"1\"}") == 1);
  CHECK(mdns_add_service("_http._tcp", "one", 82, NULL) == 0);
  CHECK(mdns_add_service("_http._tcp", "Three", 0, NULL) == -1);
  CHECK(strcmp(mdns_last_error(), "Port must be between 1 and 65535") == 0);
  CHECK(strstr(mdns_stats(), "\"services_count\":2") != NULL);
  CHECK(strstr(mdns_stats(), "\"hostname\":\"compat\"") != NULL);
  CHECK(mdns_interfaces()[0] == '[');
  CHECK(strcmp(mdns_browse_results(), "[]") == 0);
  CHECK(mdns_browse_clear() == 0);
  CHECK(mdns_browse_stop() == 0);
  CHECK(mdns_clear_services() == 0);
  CHECK(strstr(mdns_stats(), "\"services_count\":0") != NULL);
  CHECK(mdns_stop() == 0);
  if (argc > 1 && strcmp(argv[1], "--open-sockets") == 0) {
    CHECK(mdns_start(0) == 0);
    CHECK(mdns_browse_start() == 0);
    mdns_browse_stop();
    mdns_stop();
  }
  puts("1.4 consumer OK");
  return 0;
}
