// SPDX-License-Identifier: MIT
// TXT data heard from other hosts (RFC 6763, section 6), kept as its RDATA
// bytes, and the forms the reports give it: the strings as sent, the object
// of its keys, and the strings joined with ";" of earlier reports. Byte
// strings go into JSON as text when they are UTF-8, else as
// {"base64":"..."} (RFC 4648, section 4), which keeps every byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/json.h"

namespace qmdns {

// How many bytes of RDATA to keep: its whole strings, as many as fit
// kMaxTxtLen bytes; a string whose length runs past the RDATA ends them.
std::size_t txt_keep_len(const std::uint8_t* rdata, std::size_t n);

// The bytes as a JSON string when they are valid UTF-8, else as an object
// {"base64":"..."} of them.
void json_bytes(json_out& out, const std::uint8_t* bytes, std::size_t n);

// The strings as sent, as a JSON array of json_bytes values.
void txt_write_strings(json_out& out, const std::uint8_t* rdata, std::size_t n);
// The object of RFC 6763, section 6.4: in each string the first "=" splits
// the key from the value (a json_bytes value; "" for "key="), a string without
// one is the key alone (true); keys compare without regard to ASCII case and
// the first of repeats counts; an empty key, and one that is not UTF-8, is
// passed over (the strings still show it).
void txt_write_object(json_out& out, const std::uint8_t* rdata, std::size_t n);
// The strings joined with ";" as one JSON string (an empty string after a
// non-empty one still brings its separator, leading ones leave no mark).
void txt_write_joined(json_out& out, const std::uint8_t* rdata, std::size_t n);

// Decodes base64 text (RFC 4648, section 4, padding optional) into out;
// false when the text is not base64 or the bytes do not fit cap.
bool base64_decode(const char* text, std::size_t n, std::uint8_t* out, std::size_t cap, std::size_t* len);

}  // namespace qmdns
