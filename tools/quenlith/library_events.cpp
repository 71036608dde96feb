// SPDX-License-Identifier: MIT
#include "library_events.h"

#include <nlohmann/json.hpp>

#include "json_fields.h"
#include "mdns.h"
#include "support.h"

namespace quenlith {

// Reads the library's JSON reports into plain structures: change events are drained from its
// queue, and resolved services are parsed afresh on each call and then searched by name. Draining
// takes up to eight reports per call, in order, and stops early at an empty one or one that is not
// an array. Parsing is told not to throw, so a malformed report ends the read instead of raising
// an exception, and entries that are not objects are skipped. Fields absent from an event's kind
// stay empty or 0.
std::vector<library_event> take_events() {
  std::vector<library_event> out;
  // The queue gives what fits its report and keeps the rest pending.
  for (int round = 0; round < 8; ++round) {
    auto doc = nlohmann::json::parse(mdns_events(), nullptr, false);
    if (!doc.is_array() || doc.empty()) break;
    for (const auto& item : doc) {
      if (!item.is_object()) continue;
      library_event e;
      e.kind = text_of(item, "kind");
      // The key is tested first because operator[] on a const JSON object requires it to exist.
      if (item.contains("row") && item["row"].is_object()) e.row = row_of(item["row"]);
      e.value = text_of(item, "value");
      e.before = text_of(item, "before");
      e.family = static_cast<int>(number_of(item, "family"));
      e.type = text_of(item, "type");
      e.name = text_of(item, "name");
      e.published = text_of(item, "published");
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<resolved_service> resolved_services() {
  std::vector<resolved_service> out;
  // Ordered, so that the TXT strings keep the order they came in.
  auto doc = nlohmann::ordered_json::parse(mdns_resolved_services(), nullptr, false);
  // A malformed report therefore looks the same to the caller as one with no services.
  if (!doc.is_array()) return out;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    resolved_service s;
    s.instance = text_of(item, "instance");
    s.type = text_of(item, "type");
    s.domain = text_of(item, "domain");
    s.name = text_of(item, "name");
    s.host = text_of(item, "host");
    s.port = static_cast<int>(number_of(item, "port"));
    // The strings as sent, each one as text or, when it is not UTF-8, as {"base64": ...}.
    if (item.contains("txt_strings") && item["txt_strings"].is_array())
      for (const auto& t : item["txt_strings"]) {
        // An element of any other kind is dropped.
        if (t.is_string())
          s.txt.push_back(t.get<std::string>());
        else if (t.is_object())
          s.txt.push_back(from_base64(text_of(t, "base64")));
      }
    if (item.contains("addresses") && item["addresses"].is_array())
      for (const auto& a : item["addresses"])
        if (a.is_string()) s.addresses.push_back(a.get<std::string>());
    s.interface = text_of(item, "interface");
    s.family = static_cast<int>(number_of(item, "family"));
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// A null interface matches every link. The result points into `all`, so it is valid only while
// that vector lives and is not modified.
const resolved_service* find_on(const std::vector<resolved_service>& all, const std::string& name,
                                const std::string* interface) {
  std::string key = fold(canonical_name(name));
  for (const auto& s : all)
    if ((interface == nullptr || s.interface == *interface) && fold(canonical_name(s.name)) == key) return &s;
  return nullptr;
}

}  // namespace

// An empty interface here is compared like any other, so it finds only entries that have none; it
// does not mean any link.
const resolved_service* find_instance(const std::vector<resolved_service>& all, const std::string& name,
                                      const std::string& interface) {
  return find_on(all, name, &interface);
}

const resolved_service* find_instance(const std::vector<resolved_service>& all, const std::string& name) {
  return find_on(all, name, nullptr);
}

}  // namespace quenlith
