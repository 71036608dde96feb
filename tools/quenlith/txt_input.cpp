#include "txt_input.h"

#include <nlohmann/json.hpp>
#include <set>

#include "services_view.h"

namespace quenlith {

namespace {

constexpr std::size_t kTxtKeyMax = 127;
constexpr std::size_t kTxtValueMax = 191;
constexpr std::size_t kTxtEntryMax = 255;  // one TXT string, RFC 6763 section 6.1
constexpr std::size_t kTxtTotalMax = 1023;

// Text that JSON writes as it stands: no quotation mark, backslash or
// control character, which the library would not read back.
bool plain_json_text(const std::string& text) { return nlohmann::json(text).dump().size() == text.size() + 2; }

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
    if (value.kind == jvalue::object || value.kind == jvalue::array) {
      *why = "TXT value of \"" + key + "\" must be a string, number, boolean or null";
      return std::nullopt;
    }
    std::string plain = value.kind == jvalue::string ? value.text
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
    total += 1 + key.size() + 1 + plain.size();
    if (value.kind == jvalue::string)
      doc[key] = value.text;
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
