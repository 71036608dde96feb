// SPDX-License-Identifier: MIT
/* Asks one question through the C library's stub resolver (res_nquery), with
 * the name server set to ADDR:PORT, and prints each answer as "TYPE CLASS TTL
 * DATA". The resolver itself checks that the reply matches the question.
 *   stub_resolve ADDR PORT NAME A|AAAA|PTR|SRV|TXT
 * Exits 0 with at least one answer, 1 otherwise. */
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns the command line into one resolver query and prints the answer section of the reply. The
// type word is mapped to its number first, so a bad one ends in the usage text before a resolver
// state exists. The reply stays in one buffer that the parsed message and its records point into,
// so record data is printed while that buffer is alive. Exit code 2 marks bad arguments, 1 a
// failed or empty lookup.
static int type_of(const char *text) {
  static const struct { const char *name; int type; } types[] = {
      {"A", ns_t_a}, {"AAAA", ns_t_aaaa}, {"PTR", ns_t_ptr}, {"SRV", ns_t_srv}, {"TXT", ns_t_txt}};
  for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
    if (strcmp(text, types[i].name) == 0) return types[i].type;
  return -1;
}

static void print_rdata(ns_msg *msg, ns_rr *rr) {
  const unsigned char *rd = ns_rr_rdata(*rr);
  char text[NS_MAXDNAME];
  switch (ns_rr_type(*rr)) {
    case ns_t_a:
      if (ns_rr_rdlen(*rr) == 4) printf("%s", inet_ntop(AF_INET, rd, text, sizeof text));
      break;
    case ns_t_aaaa:
      if (ns_rr_rdlen(*rr) == 16) printf("%s", inet_ntop(AF_INET6, rd, text, sizeof text));
      break;
    case ns_t_ptr:
      // The name may be compressed, with pointers to earlier parts of the reply, so expanding it
      // needs the bounds of the whole message and not just this record's data.
      if (ns_name_uncompress(ns_msg_base(*msg), ns_msg_end(*msg), rd, text, sizeof text) >= 0) printf("%s", text);
      break;
    case ns_t_srv:
      // Priority, weight and port take two bytes each, so the target name starts at offset 6.
      if (ns_rr_rdlen(*rr) >= 6 &&
          ns_name_uncompress(ns_msg_base(*msg), ns_msg_end(*msg), rd + 6, text, sizeof text) >= 0)
        printf("%u %u %u %s", ns_get16(rd), ns_get16(rd + 2), ns_get16(rd + 4), text);
      break;
    case ns_t_txt:
      // Each string is a length byte and that many bytes. For the data 03 "a=1" 00, of 5 bytes,
      // the first pass prints "a=1" and moves to 4, the second prints an empty string and moves to
      // 5, which ends the loop. A length that runs past the data ends it too.
      for (unsigned at = 0; at < ns_rr_rdlen(*rr) && at + 1 + rd[at] <= ns_rr_rdlen(*rr); at += 1u + rd[at])
        printf("%s\"%.*s\"", at ? " " : "", rd[at], (const char *)rd + at + 1);
      break;
    default:
      break;
  }
}

int main(int argc, char **argv) {
  if (argc != 5 || type_of(argv[4]) < 0) {
    fprintf(stderr, "usage: %s ADDR PORT NAME A|AAAA|PTR|SRV|TXT\n", argv[0]);
    return 2;
  }
  struct __res_state st;
  memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) {
    fprintf(stderr, "res_ninit failed\n");
    return 1;
  }
  // Replaces the servers that res_ninit took from the system's configuration, so that the question
  // goes to the given address alone.
  st.nscount = 1;
  memset(&st.nsaddr_list[0], 0, sizeof st.nsaddr_list[0]);
  st.nsaddr_list[0].sin_family = AF_INET;
  st.nsaddr_list[0].sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &st.nsaddr_list[0].sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  st.retrans = 2;
  st.retry = 2;

  unsigned char answer[4096];
  int n = res_nquery(&st, argv[3], ns_c_in, type_of(argv[4]), answer, sizeof answer);
  // A negative result also covers a reply without answers or with an error code such as NXDOMAIN,
  // not just a timeout.
  if (n < 0) {
    fprintf(stderr, "res_nquery failed: %s\n", hstrerror(st.res_h_errno));
    res_nclose(&st);
    return 1;
  }
  ns_msg msg;
  if (ns_initparse(answer, n, &msg) != 0) {
    fprintf(stderr, "reply does not parse\n");
    return 1;
  }
  int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) {
      fprintf(stderr, "answer %d does not parse\n", i);
      return 1;
    }
    printf("%s %d %d %u ", ns_rr_name(rr), ns_rr_type(rr), ns_rr_class(rr), ns_rr_ttl(rr));
    print_rdata(&msg, &rr);
    printf("\n");
  }
  res_nclose(&st);
  return count > 0 ? 0 : 1;
}
