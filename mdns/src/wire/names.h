// SPDX-License-Identifier: MIT
// The rules for the names a service is published under (RFC 6763 4.3, 7,
// 7.1; RFC 6335 5.1) and the reverse-mapping names of the host's addresses
// (RFC 1035 3.5, RFC 3596 2.5). Pure functions over their arguments.
#pragma once

#include <cstddef>

#include "wire/codec.h"
#include "base/core.h"

namespace qmdns {

// How many bytes of text make one label: all of it up to 63, else 63 less
// the bytes of a UTF-8 character the cut would split. Text that is not UTF-8
// is cut at 63 bytes.
std::size_t label_cut_len(const char* text);
// The text so cut, terminated.
void copy_label(char (&out)[kLabelText], const char* text);

// A service type as dns-sd -R takes it: "_name._tcp" or "_name._udp",
// optionally followed by comma-separated subtypes ("_http._tcp,_printer").
struct service_type {
  char type[kLabelText];  // "_name._proto" as given
  char subtypes[kMaxSubtypes][kLabelText];
  int subtype_count;  // repeats (ASCII case-insensitive) are kept once
};
enum class type_problem {
  none,
  form,               // not "_name._tcp" or "_name._udp"
  service_name,       // the name breaks the rules of RFC 6335 5.1
  subtype,            // empty, longer than 63 bytes, or holding a dot
  too_many_subtypes,  // more than kMaxSubtypes distinct ones
};
type_problem parse_service_type(const char* text, service_type* out);

// Wire names built label by label: the instance is one label whatever it
// holds. type is taken as its dotted labels; false (len 0) when the name
// does not fit.
bool instance_wire_name(const char* instance, const char* type, wire_name* out);
// "<subtype>._sub.<type>.local", the subtype one label (RFC 6763, 7.1).
bool subtype_wire_name(const char* subtype, const char* type, wire_name* out);
// "d.c.b.a.in-addr.arpa" and the 32 reversed nibbles under "ip6.arpa".
void reverse_wire_name(const ipv4_address& addr, wire_name* out);
void reverse_wire_name(const ipv6_address& addr, wire_name* out);

// "%.63s.local" of a type's text.
void type_local_text(const char* type, char (&out)[kNameText]);

// Whether a name lies outside "local": one heard from a DNS server, never
// asked about on the link (RFC 6762, 3: only .local names are multicast).
bool outside_local(const char* name);

// A label in text form, with its dots and backslashes escaped (RFC 6763,
// 4.3), so the text reads back as the same labels. Stops before an escape
// that would not fit whole; returns the bytes stored (out terminated).
std::size_t escape_label(char* out, std::size_t cap, const char* label);
// Reads such text back into wire form: "\." is a dot and "\\" a backslash
// inside a label, "\DDD" the byte of that decimal value and a backslash
// before any other character that character (RFC 1035, 5.1); a final dot
// stands for the root. False (len 0) for an empty label, a label longer than
// 63 bytes or a name longer than 255.
bool escaped_wire_name(const char* text, wire_name* out);

}  // namespace qmdns
