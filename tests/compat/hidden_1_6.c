// SPDX-License-Identifier: MIT
/* With QMDNS_API_1_5 defined, mdns.h declares the interface of 1.5 and no
 * more: this file defines its own function under the name that 1.6 added,
 * with another type, and compiles only while the header keeps that name
 * hidden, and the names of 1.5 shown. */
#define QMDNS_API_1_5
#include <mdns.h>

static double mdns_set_interfaces = 1.6;

int qmdns_hidden_1_6(void) { return (int)mdns_set_interfaces + (mdns_remove_service("", "") < 0); }
