// SPDX-License-Identifier: MIT
/* Built against the installed library with pkg-config; opens no socket. */
#include <mdns.h>
#include <stdio.h>
#include <string.h>

// Runs its checks in a chain: the first that fails writes its reason and the library's last-error
// text to stderr and makes the exit code 1. Order matters, since the status report at the end must
// show the host name and the one service set before it.
static int fail(const char *what) {
  fprintf(stderr, "c consumer: %s (last error: %s)\n", what, mdns_last_error());
  return 1;
}

int main(void) {
  if (strcmp(mdns_version(), QMDNS_VERSION_TEXT) != 0) return fail("the library and its header differ in version");
  if (mdns_status() != 0) return fail("the responder runs before any start");
  if (mdns_set_hostname("printer.local") != -1 || strstr(mdns_last_error(), "dots") == NULL)
    return fail("a dotted label was accepted");
  if (mdns_set_hostname("printer") != 0) return fail("a plain label was refused");
  // Success here is slot index 0, as for a first service.
  if (mdns_add_service("_ipp._tcp", "Consumer", 631, "{\"rp\":\"ipp/print\"}") != 0)
    return fail("registering a service failed");
  if (strstr(mdns_stats(), "\"hostname\":\"printer\"") == NULL ||
      strstr(mdns_stats(), "\"services_count\":1") == NULL)
    return fail("the status report does not show the settings");
  puts("c consumer: ok");
  return 0;
}
