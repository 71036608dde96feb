// SPDX-License-Identifier: MIT
// TXT data as the user gives it, a flat JSON object, checked against what
// the library's TXT reader takes whole: it cuts longer keys and values and
// drops longer entries without a word, and reads text between quotation
// marks without decoding escapes, so the tool refuses all of that up front.
// A value true is the key alone; a value of any bytes is written
// {"base64": "..."}, as the library's reports write one.
#pragma once

#include <optional>
#include <string>

#include "strict_json.h"

namespace quenlith {

// The object as the compact JSON text to hand to the library, in the order
// given (some keys are expected first, for example txtvers); nullopt with the
// reason in *why.
std::optional<std::string> txt_from_value(const jvalue& txt, std::string* why);

// The same for a TXT-JSON argument.
std::optional<std::string> normalize_txt(const std::string& text, std::string* why);

}  // namespace quenlith
