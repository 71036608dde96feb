// SPDX-License-Identifier: MIT
#include "names.h"

#include <algorithm>
#include <set>

#include "services_view.h"
#include "strict_json.h"

namespace quenlith {

namespace {

// Checks names before publishing and returns the reason for a refusal as a sentence, or "" when
// the name passes. A service type is split at its first comma into the base type and its subtypes,
// which are checked in that order; instance names and host labels share one check for readable
// labels. The first problem found is the one reported.
constexpr std::size_t kLabelMax = 63;        // one DNS label (RFC 1035 section 2.3.4)
constexpr std::size_t kServiceNameMax = 15;  // RFC 6335 section 5.1
constexpr std::size_t kSubtypesMax = 4;      // what the library registers for one service

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 6335 section 5.1: 1 to 15 letters, digits and hyphens, at least one
// letter, no hyphen at either end nor two in a row.
bool valid_service_name(const std::string& name) {
  if (name.empty() || name.size() > kServiceNameMax || name.front() == '-' || name.back() == '-') return false;
  if (name.find("--") != std::string::npos) return false;
  bool letter = false;
  for (char c : name) {
    if (!is_letter(c) && !is_digit(c) && c != '-') return false;
    // Digits and hyphens alone are not enough: "631" is refused, "ipp2" passes.
    letter = letter || is_letter(c);
  }
  return letter;
}

bool has_control(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes of multibyte UTF-8 characters are negative and would count as
    // below 0x20 without the cast.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// A name of one label that people read: UTF-8 text of 1 to 63 bytes without
// control characters (RFC 6763 section 4.1.1). `what` names it in messages.
std::string label_text_problem(const std::string& text, const std::string& what) {
  if (text.empty()) return what + " is empty";
  if (!valid_utf8(text)) return what + " is not valid UTF-8 text";
  if (has_control(text)) return what + " holds a control character";
  // The limit is in bytes, not characters: 32 two-byte letters make 64 and are refused. Coming
  // last, this message quotes only text already found to be UTF-8 without control characters.
  if (text.size() > kLabelMax)
    return what + " \"" + text + "\" is " + std::to_string(text.size()) + " bytes long; a DNS label holds at most 63";
  return "";
}

}  // namespace

// Without a comma, find gives npos and the whole string is returned.
std::string base_type(const std::string& type) { return type.substr(0, type.find(',')); }

std::string service_type_problem(const std::string& type) {
  const std::string base = base_type(type);
  const std::size_t dot = base.find('.');
  // Everything after the first dot must be the protocol, so "_http._tcp.local" is refused here.
  const std::string proto = dot == std::string::npos ? "" : fold(base.substr(dot + 1));
  if (base.size() < 2 || base[0] != '_' || (proto != "_tcp" && proto != "_udp"))
    return "\"" + base + "\" is not a service type; write it as _name._tcp or _name._udp (for example _http._tcp)";
  if (!valid_service_name(base.substr(1, dot - 1)))
    return "\"" + base +
           "\" is not a service type: the name after '_' is 1 to 15 letters, digits or hyphens, with a letter, "
           "and no hyphen at either end or twice in a row (RFC 6335)";
  std::set<std::string> subtypes;
  // `at` stands on the comma before each subtype. In "_http._tcp,_printer" it starts at 10, next
  // is the end, 19, and sub is the 8 characters from 11. A trailing comma gives an empty sub,
  // which is refused.
  for (std::size_t at = base.size(); at < type.size();) {
    const std::size_t next = std::min(type.find(',', at + 1), type.size());
    const std::string sub = type.substr(at + 1, next - at - 1);
    if (sub.empty() || sub.size() > kLabelMax || sub.find('.') != std::string::npos || !valid_utf8(sub) ||
        has_control(sub))
      return "subtype \"" + sub + "\" of " + base + " must be one DNS label of 1 to 63 bytes (for example _printer)";
    subtypes.insert(fold(sub));
    at = next;
  }
  // The set holds folded names, so a repeated subtype counts once towards the limit.
  if (subtypes.size() > kSubtypesMax) return base + " is given " + std::to_string(subtypes.size()) + " subtypes; at most 4";
  return "";
}

// Dots are allowed here, unlike in a host label; publish.cpp escapes the label when it builds the
// full name.
std::string instance_name_problem(const std::string& name) { return label_text_problem(name, "the instance name"); }

std::string host_label_problem(const std::string& label) {
  // Tested first, so that "office.local" gets the advice to drop the suffix.
  if (label.find('.') != std::string::npos)
    return "the host label \"" + label + "\" holds a dot; give the label alone, without .local (for example office)";
  return label_text_problem(label, "the host label");
}

}  // namespace quenlith
