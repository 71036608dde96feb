// SPDX-License-Identifier: MIT
// Service names, subtypes and reverse names. A name that holds text of the
// caller's goes on the wire label by label and is never split at its dots.
#include "wire/names.h"

#include <strings.h>

#include <cstring>
#include <string_view>

namespace qmdns {

namespace {

constexpr std::size_t kMaxServiceName = 15;  // RFC 6335, 5.1
constexpr std::size_t kUtf8MaxContinuation = 3;

constexpr bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 6335 5.1: 1 to 15 letters, digits and hyphens, at least one letter,
// no hyphen at either end nor two in a row.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceName || name.front() == '-' || name.back() == '-') return false;
  bool letter = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '-' && name[i + 1] == '-') return false;  // the last one is no hyphen, so i + 1 is in range
    if (!is_letter(c) && !is_digit(c) && c != '-') return false;
    letter = letter || is_letter(c);
  }
  return letter;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

type_problem check_base_type(std::string_view base) {
  const std::size_t dot = base.find('.');
  if (base.size() < 2 || base[0] != '_' || dot == std::string_view::npos) return type_problem::form;
  const std::string_view proto = base.substr(dot + 1);
  if (!equal_ascii_nocase(proto, "_tcp") && !equal_ascii_nocase(proto, "_udp")) return type_problem::form;
  return valid_service_name(base.substr(1, dot - 1)) ? type_problem::none : type_problem::service_name;
}

// The text may be out itself (an entry rewritten from its own fields).
void copy_view(char (&out)[kLabelText], std::string_view text) {
  std::memmove(out, text.data(), text.size());
  out[text.size()] = '\0';
}

type_problem add_subtype(std::string_view sub, service_type* out) {
  if (sub.empty() || sub.size() > kMaxLabel || sub.find('.') != std::string_view::npos) return type_problem::subtype;
  for (int i = 0; i < out->subtype_count; ++i)
    if (equal_ascii_nocase(out->subtypes[i], sub)) return type_problem::none;
  if (out->subtype_count == kMaxSubtypes) return type_problem::too_many_subtypes;
  copy_view(out->subtypes[out->subtype_count++], sub);
  return type_problem::none;
}

// Appends one label; an empty label is left out, since its length byte
// would end the name.
void put_label(wire_writer& w, std::string_view label) {
  if (!label.empty()) w.label(label);
}

// Appends the labels of "<type>.local" and the root, and closes the name.
bool finish_under_type(wire_writer& w, const char* type, wire_name* out) {
  char text[kNameText];
  type_local_text(type, text);
  w.text_name(text);
  return close_name(w, out);
}

// Decimal octets or hex nibbles, least significant first, then the zone.
template <std::size_t N, class Label>
void reverse_name(const std::array<std::uint8_t, N>& addr, Label label, const char* zone, wire_name* out) {
  wire_writer w(out->bytes);
  char text[4];
  for (std::size_t i = N; i-- > 0;) label(addr[i], text, w);
  w.text_name(zone);
  close_name(w, out);
}

}  // namespace

std::size_t label_cut_len(const char* text) {
  const std::size_t n = strnlen(text, kMaxLabel + 1);
  if (n <= kMaxLabel) return n;
  // The byte at the cut starts what is dropped; a continuation byte there
  // belongs to a character that began before it.
  std::size_t cut = kMaxLabel;
  for (std::size_t back = 0; back < kUtf8MaxContinuation && cut > 0 && is_continuation(text[cut]); ++back) --cut;
  return is_continuation(text[cut]) ? kMaxLabel : cut;
}

void copy_label(char (&out)[kLabelText], const char* text) { copy_view(out, {text, label_cut_len(text)}); }

type_problem parse_service_type(const char* text, service_type* out) {
  out->type[0] = '\0';
  out->subtype_count = 0;
  const std::string_view all(text);
  const std::size_t comma = all.find(',');
  const std::string_view base = all.substr(0, comma);
  const type_problem base_problem = check_base_type(base);
  if (base_problem != type_problem::none) return base_problem;
  copy_view(out->type, base);
  for (std::size_t at = comma; at != std::string_view::npos;) {
    const std::size_t next = all.find(',', at + 1);
    const type_problem p = add_subtype(all.substr(at + 1, next == std::string_view::npos ? next : next - at - 1), out);
    if (p != type_problem::none) return p;
    at = next;
  }
  return type_problem::none;
}

bool instance_wire_name(const char* instance, const char* type, wire_name* out) {
  wire_writer w(out->bytes);
  put_label(w, {instance, label_cut_len(instance)});
  return finish_under_type(w, type, out);
}

bool subtype_wire_name(const char* subtype, const char* type, wire_name* out) {
  wire_writer w(out->bytes);
  put_label(w, {subtype, label_cut_len(subtype)});
  put_label(w, "_sub");
  return finish_under_type(w, type, out);
}

void reverse_wire_name(const ipv4_address& addr, wire_name* out) {
  reverse_name(addr, [](std::uint8_t octet, char (&text)[4], wire_writer& w) {
    std::size_t n = 0;
    if (octet >= 100) text[n++] = static_cast<char>('0' + octet / 100);
    if (octet >= 10) text[n++] = static_cast<char>('0' + octet / 10 % 10);
    text[n++] = static_cast<char>('0' + octet % 10);
    put_label(w, {text, n});
  }, "in-addr.arpa", out);
}

void reverse_wire_name(const ipv6_address& addr, wire_name* out) {
  reverse_name(addr, [](std::uint8_t byte, char (&text)[4], wire_writer& w) {
    static constexpr char kHex[] = "0123456789abcdef";
    text[0] = kHex[byte & 0x0F];
    put_label(w, {text, 1});
    text[0] = kHex[byte >> 4];
    put_label(w, {text, 1});
  }, "ip6.arpa", out);
}

std::size_t escape_label(char* out, std::size_t cap, const char* label) {
  if (cap == 0) return 0;
  std::size_t n = 0;
  for (const char* p = label; *p != '\0'; ++p) {
    const bool escaped = *p == '.' || *p == '\\';
    if (n + (escaped ? 2 : 1) >= cap) break;
    if (escaped) out[n++] = '\\';
    out[n++] = *p;
  }
  out[n] = '\0';
  return n;
}

namespace {

// The byte an escape at p (just past its backslash) stands for, and how many
// characters it takes; 0 when it is not one.
std::size_t read_escape(const char* p, std::uint8_t* byte) {
  if (is_digit(p[0]) && is_digit(p[1]) && is_digit(p[2])) {
    const int v = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    if (v > 255) return 0;
    *byte = static_cast<std::uint8_t>(v);
    return 3;
  }
  if (p[0] == '\0') return 0;
  *byte = static_cast<std::uint8_t>(p[0]);
  return 1;
}

}  // namespace

bool escaped_wire_name(const char* text, wire_name* out) {
  out->len = 0;
  std::uint8_t* b = out->bytes;
  std::size_t at = 0;  // the length byte of the label being read
  std::size_t n = 1;
  for (const char* p = text;;) {
    if (*p == '\0' || *p == '.') {
      const std::size_t len = n - at - 1;
      if (len == 0) return false;
      b[at] = static_cast<std::uint8_t>(len);
      if (*p == '\0' || p[1] == '\0') break;  // a final dot is the root's
      if (n + 2 > kMaxWireName) return false;
      at = n++;
      ++p;
      continue;
    }
    std::uint8_t byte = static_cast<std::uint8_t>(*p);
    std::size_t step = 1;
    if (*p == '\\') {
      const std::size_t k = read_escape(p + 1, &byte);
      if (k == 0) return false;
      step = 1 + k;
    }
    if (n - at - 1 == kMaxLabel || n + 2 > kMaxWireName) return false;
    b[n++] = byte;
    p += step;
  }
  b[n++] = 0;
  out->len = static_cast<std::uint16_t>(n);
  return true;
}

// Built with bounded copies rather than formatted. copy_text with a 64-byte
// bound keeps 63 characters, as "%.63s" does.
void type_local_text(const char* type, char (&out)[kNameText]) {
  const std::size_t n = copy_text(out, kLabelText, type);
  copy_text(out + n, sizeof out - n, ".local");
}

bool outside_local(const char* name) {
  std::size_t n = std::strlen(name);
  while (n > 0 && name[n - 1] == '.') --n;
  if (n < 5 || (n > 5 && name[n - 6] != '.')) return true;
  return strncasecmp(name + n - 5, "local", 5) != 0;
}

}  // namespace qmdns
