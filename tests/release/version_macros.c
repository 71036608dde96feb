// SPDX-License-Identifier: MIT
/* Prints the version as the installed header's macros give it, then as the
 * library it runs with says it: "MAJOR.MINOR.PATCH TEXT LIBRARY". */
#include <mdns.h>
#include <stdio.h>

int main(void) {
  printf("%d.%d.%d %s %s\n", QMDNS_VERSION_MAJOR, QMDNS_VERSION_MINOR, QMDNS_VERSION_PATCH, QMDNS_VERSION_TEXT,
         mdns_version());
  return 0;
}
