// SPDX-License-Identifier: MIT
// Fields of the library's JSON reports read without trusting their types: a
// field that is missing or of another kind reads as empty or 0, where
// nlohmann's value() would throw.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quenlith {

template <typename Json>
std::string text_of(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

template <typename Json>
long long number_of(const Json& item, const char* key, long long fallback = 0) {
  auto it = item.find(key);
  return it != item.end() && it->is_number_integer() ? it->template get<long long>() : fallback;
}

}  // namespace quenlith
