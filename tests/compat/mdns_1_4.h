// SPDX-License-Identifier: MIT
/* The public header of release 1.4.0, kept verbatim: the 1.4 consumer is built
 * against it, as a program built before 1.5 was. Do not edit. */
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
 * stays valid until the next call of the same function.
 */
#ifndef QUENLITH_MDNS_H
#define QUENLITH_MDNS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MDNS_API __attribute__((visibility("default")))
#else
#define MDNS_API
#endif

/* Library version text, always "1.4.0"; takes no lock. */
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
/* Choose the adapter (by its IPv4 address) for multicast; NULL or "" clears; restarts a running responder: 0 or -1. */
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

#ifdef __cplusplus
}
#endif

#endif /* QUENLITH_MDNS_H */
