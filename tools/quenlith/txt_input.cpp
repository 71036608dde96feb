// SPDX-License-Identifier: MIT
#include "txt_input.h"

#include <nlohmann/json.hpp>
#include <set>

#include "services_view.h"
#include "support.h"

namespace quenlith {

namespace {

constexpr std::size_t kTxtKeyMax = 127;
constexpr std::size_t kTxtValueMax = 191;
constexpr std::size_t kTxtEntryMax = 255;  // one TXT string, RFC 6763 section 6.1
constexpr std::size_t kTxtTotalMax = 1023;

// Text that JSON writes as it stands: no quotation mark, backslash or
// control character, which the library would not read back.
bool plain_json_text(const std::string& text) { return nlohmann::json(text).dump().size() == text.size() + 2; }

bool base64_text(const std::string& text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == '=') --n;
  return n % 4 != 1 && text.size() - n <= 2 && text.find_first_not_of(digits) >= n;
}

// A value of any bytes, written {"base64": "..."} as the library's reports
// write one: its bytes' count, or nullopt with the reason.
std::optional<std::size_t> bytes_value(const std::string& key, const jvalue& value, std::string* why) {
  if (value.members.size() != 1 || value.members[0].key != "base64" ||
      value.members[0].value.kind != jvalue::string || !base64_text(value.members[0].value.text)) {
    *why = "TXT value of \"" + key + "\" must be a string, number, boolean, null or {\"base64\": \"...\"}";
    return std::nullopt;
  }
  return from_base64(value.members[0].value.text).size();
}

}  // namespace

std::optional<std::string> txt_from_value(const jvalue& txt, std::string* why) {
  if (txt.kind != jvalue::object) {
    *why = std::string("TXT data must be a JSON object such as {\"path\": \"/\"}, not ") + kind_name(txt.kind);
    return std::nullopt;
  }
  auto doc = nlohmann::ordered_json::object();
  std::set<std::string> keys;
  std::size_t total = 0;
  for (const auto& [key, value] : txt.members) {
    if (value.kind == jvalue::array) {
      *why = "TXT value of \"" + key + "\" must be a string, number, boolean, null or {\"base64\": \"...\"}";
      return std::nullopt;
    }
    std::optional<std::size_t> binary;
    if (value.kind == jvalue::object && !(binary = bytes_value(key, value, why))) return std::nullopt;
    // A value as the library publishes it: true the key alone (RFC 6763
    // section 6.4), {"base64": ...} the bytes it stands for.
    const bool bare = value.kind == jvalue::boolean && value.text == "true";
    std::string plain = value.kind == jvalue::string ? value.text
                        : binary                     ? std::string(*binary, 'b')
                        : bare                       ? std::string()
                                                     : nlohmann::ordered_json::parse(value.text, nullptr, false).dump();
    if (!plain_json_text(key) || !plain_json_text(plain)) {
      *why = "TXT keys and values cannot hold quotation marks, backslashes or control characters (key \"" + key + "\")";
      return std::nullopt;
    }
    if (key.empty() || key.find('=') != std::string::npos) {
      *why = "TXT keys must be non-empty and without '=' (RFC 6763 section 6.4)";
      return std::nullopt;
    }
    // Peers compare keys without regard to case and take only the first
    // (RFC 6763 section 6.4), so a second one would never be seen.
    if (!keys.insert(fold(key)).second) {
      *why = "TXT key \"" + key + "\" is given twice (keys are compared without regard to case)";
      return std::nullopt;
    }
    if (key.size() > kTxtKeyMax || plain.size() > kTxtValueMax || key.size() + 1 + plain.size() > kTxtEntryMax) {
      *why = "TXT entry \"" + key + "\" is too long (keys up to 127 bytes, values up to 191, key=value up to 255)";
      return std::nullopt;
    }
    total += 1 + key.size() + (bare ? 0 : 1 + plain.size());
    if (value.kind == jvalue::string)
      doc[key] = value.text;
    else if (binary)
      doc[key] = {{"base64", value.members[0].value.text}};
    else
      doc[key] = nlohmann::ordered_json::parse(value.text, nullptr, false);
  }
  if (total > kTxtTotalMax) {
    *why = "TXT data too long: " + std::to_string(total) + " bytes, at most 1023";
    return std::nullopt;
  }
  return doc.dump();
}

std::optional<std::string> normalize_txt(const std::string& text, std::string* why) {
  jvalue doc;
  json_fault fault;
  if (!read_strict_json(text, &doc, &fault) || doc.kind != jvalue::object) {
    *why = "TXT data must be a JSON object such as '{\"path\":\"/\"}', got '" + text + "'";
    if (!fault.why.empty()) *why += " (" + fault.why + ")";
    return std::nullopt;
  }
  return txt_from_value(doc, why);
}

}  // namespace quenlith
