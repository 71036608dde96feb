// SPDX-License-Identifier: MIT
// A strict reader of the small JSON texts the tool takes from its user (the
// services file, TXT arguments): RFC 8259 and nothing more, valid UTF-8, no
// NUL anywhere, no key given twice in one object, and every value with the
// line it starts on, so that a fault can be shown where it stands.
#pragma once

#include <string>
#include <vector>

namespace quenlith {

struct jmember;
struct jvalue {
  enum kind_t { null, boolean, number, string, array, object } kind = null;
  int line = 0;
  std::string text;  // a string's contents; a number's or boolean's source text
  std::vector<jvalue> items;
  std::vector<jmember> members;  // in the order given
};
struct jmember {
  std::string key;
  jvalue value;
};

// "a string", "an object", ... for messages.
const char* kind_name(jvalue::kind_t kind);

// Where a text failed to read: its line and what is wrong.
struct json_fault {
  int line = 0;
  std::string why;
};

// Reads one JSON document; false with *fault set when it is not one.
bool read_strict_json(const std::string& text, jvalue* out, json_fault* fault);

// True when the text is valid UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF); else false with the byte offset of the first fault.
bool valid_utf8(const std::string& text, std::size_t* bad_at = nullptr);

}  // namespace quenlith
