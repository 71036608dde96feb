// SPDX-License-Identifier: MIT
/* With QMDNS_API_1_4 defined, mdns.h declares only the 1.4 interface: this
 * file defines its own functions under names that 1.5 added, with other
 * types, and compiles only while the header keeps those names hidden. */
#define QMDNS_API_1_4
#include <mdns.h>

static int mdns_query(void) { return 1; }
static int mdns_events(int unused) { return unused; }
static double mdns_remove_service = 1.5;

int qmdns_hidden_1_5(void) { return mdns_query() + mdns_events(0) + (int)mdns_remove_service + (mdns_status() == 0); }
