// SPDX-License-Identifier: MIT
/*
 * quenlith-mdns: a Multicast DNS responder with DNS-SD service advertisement
 * and a browser, in one shared library.
 *
 * Every integer-returning function returns 0 on success (or a slot index for
 * mdns_add_service) and a negative code on failure:
 *   -1 invalid argument, or socket creation failed
 *   -2 binding the socket failed
 *   -3 thread creation failed
 *   -7 already running
 * The reason is kept as English text, read with mdns_last_error(); success
 * never clears it. Report functions return a pointer to a static text that
 * stays valid until the next call of the same function; their _copy forms
 * (since 1.5) write into the caller's buffer instead.
 */
#ifndef QUENLITH_MDNS_H
#define QUENLITH_MDNS_H

#include <stdint.h>

#include "mdns_version.h" /* QMDNS_VERSION_MAJOR, _MINOR, _PATCH and _TEXT */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MDNS_API __attribute__((visibility("default")))
#else
#define MDNS_API
#endif

/* The library's version text, "MAJOR.MINOR.PATCH" (QMDNS_VERSION_TEXT of the build); takes no lock. */
MDNS_API const char *mdns_version(void);
/* Text of the last failure or warning (empty before any); never NULL; takes no lock. */
MDNS_API const char *mdns_last_error(void);
/* 1 while the responder runs, else 0; takes no lock. */
MDNS_API int32_t mdns_status(void);

/* Start the responder on a UDP port (0 means 5353): 0, -1 bad port or socket, -2 bind, -3 thread, -7 running. */
MDNS_API int32_t mdns_start(int32_t port);
/* Send goodbyes and stop the responder; always 0. */
MDNS_API int32_t mdns_stop(void);

/* Set the host label (without ".local", at most 63 characters, no dot): 0 or -1. */
MDNS_API int32_t mdns_set_hostname(const char *label);
/* Set the published IPv4 address; NULL or "" auto-detects: 0 or -1 (bad address). */
MDNS_API int32_t mdns_set_addr(const char *ipv4);
/* Set the published IPv6 address; NULL auto-detects, "" clears, IPv4 text goes to mdns_set_addr: 0 or -1. */
MDNS_API int32_t mdns_set_addr6(const char *ipv6);
/* Run on one adapter only, the one with this IPv4 address; NULL or "" clears (every usable interface, as by
 * default); restarts a running responder: 0 or -1. */
MDNS_API int32_t mdns_set_interface(const char *ipv4);

/* Register or rewrite a service (TXT as a JSON object text, may be NULL): slot index 0..63, or -1. */
MDNS_API int32_t mdns_add_service(const char *type, const char *name, int32_t port, const char *txt_json);
/* Withdraw every service (goodbyes while running); always 0. */
MDNS_API int32_t mdns_clear_services(void);

/* Status report as a JSON object text. */
MDNS_API const char *mdns_stats(void);
/* Adapters report as a JSON array text. */
MDNS_API const char *mdns_interfaces(void);

/* Start browsing (shared with the responder, or on an own socket on port 5353): 0, -1, -2, -3 or -7. */
MDNS_API int32_t mdns_browse_start(void);
/* Stop browsing; the cache is kept; always 0. */
MDNS_API int32_t mdns_browse_stop(void);
/* Browse results as a JSON array text. */
MDNS_API const char *mdns_browse_results(void);
/* Empty the browse cache; always 0. */
MDNS_API int32_t mdns_browse_clear(void);

#ifndef QMDNS_API_1_4
/* ---- since 1.5 (symbol version QUENLITH_MDNS_1.5); define QMDNS_API_1_4 to hide them ---- */

/* Withdraw one service, matched as mdns_add_service matches (goodbyes for it alone while running): 0 or -1. */
MDNS_API int32_t mdns_remove_service(const char *type, const char *name);

/* Descriptor that turns readable while events are pending (non-blocking, close-on-exec, owned by the
 * library: never read or close it); -1 when it cannot be made. */
MDNS_API int32_t mdns_event_fd(void);
/* Pending events as a JSON array text, taken from the queue (as many as fit; the rest stay pending). */
MDNS_API const char *mdns_events(void);

/* Resolved services report: one object per service instance heard, as a JSON array text. */
MDNS_API const char *mdns_resolved_services(void);
/* Ask the link now for a name and record type (1 A, 12 PTR, 16 TXT, 28 AAAA, 33 SRV), and the zone's server
 * too for a name of the wide-area domain; the answers land in the browse cache and the events. Needs the
 * browser running: 0 or -1. */
MDNS_API int32_t mdns_query(const char *name, int32_t rrtype);

/* The reports copied into buf (size bytes, always terminated when size > 0). Each returns the length of the
 * whole report, as snprintf does: a result >= size means the copy was cut. -1 for a NULL buf with size > 0,
 * or a negative size. mdns_events_copy takes only the events that fit whole (the copy is then a complete
 * JSON array of them); the others stay pending. */
MDNS_API int32_t mdns_stats_copy(char *buf, int32_t size);
MDNS_API int32_t mdns_interfaces_copy(char *buf, int32_t size);
MDNS_API int32_t mdns_browse_results_copy(char *buf, int32_t size);
MDNS_API int32_t mdns_resolved_services_copy(char *buf, int32_t size);
MDNS_API int32_t mdns_events_copy(char *buf, int32_t size);

/* Also publish in, and browse, a unicast DNS zone by signed updates: domain ("example.com"; NULL or "" turns
 * it off and deletes what was published), server "ADDR[:PORT]" (port 53 by default), TSIG key
 * "[algorithm:]name:secret" as nsupdate -y and knsupdate -y take it, HMAC-SHA256 without an algorithm (NULL
 * or "" for unsigned updates): 0 or -1. */
MDNS_API int32_t mdns_set_wide_area(const char *domain, const char *server, const char *key);
/* The same with the key read from a file (a -y line, tsig-keygen's or keymgr -t's output): 0 or -1. */
MDNS_API int32_t mdns_set_wide_area_key_file(const char *domain, const char *server, const char *path);
/* Also register b._dns-sd._udp.DOMAIN PTR DOMAIN, so clients find the domain to browse (1) or not (0); it is
 * deleted when this host added it and no host lists services in the domain any more: 0. */
MDNS_API int32_t mdns_set_wide_area_browse_domain(int32_t enable);
#endif /* QMDNS_API_1_4 */

#if !defined(QMDNS_API_1_4) && !defined(QMDNS_API_1_5)
/* ---- since 1.6 (symbol version QUENLITH_MDNS_1.6); define QMDNS_API_1_5 to hide them ---- */

/* Run on the interfaces named in a comma-separated list ("eth0,wlan0"), whenever they are up with an address;
 * NULL or "" for every usable interface (the default). Replaces a choice made with mdns_set_interface, and takes
 * effect at once: interfaces left get goodbyes, new ones are joined, probed and announced. 0 or -1 (a name that
 * is empty, longer than 15 bytes or holds '/', ':' or white space). */
MDNS_API int32_t mdns_set_interfaces(const char *names);

/* Choose the room taken, in one allocation, for the browse cache's records (default 4096, 16 to 65536), the
 * service instances among them (default and at most the records), the events queued (default 1024,
 * 16 to 65536) and the names and types the browser's questions follow (default twice the records, 16 to 262144);
 * 0 keeps a default. Only while neither the responder nor browsing runs; what the cache and the queue held is
 * forgotten. 0, -1 (a capacity out of range, or no memory) or -7 (running). */
MDNS_API int32_t mdns_set_capacity(int32_t records, int32_t services, int32_t events, int32_t names);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUENLITH_MDNS_H */
