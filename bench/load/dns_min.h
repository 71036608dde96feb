// SPDX-License-Identifier: MIT
// Just enough DNS for the load generator, written apart from the library's
// codec: one question out, and a check that a reply answers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qload {

// Writes a one-question query with the unicast-response bit set; returns its length.
std::size_t write_query(std::uint8_t* buf, std::size_t cap, std::uint16_t id, const std::string& name,
                        std::uint16_t qtype);
inline void set_id(std::uint8_t* msg, std::uint16_t id) {
  msg[0] = static_cast<std::uint8_t>(id >> 8);
  msg[1] = static_cast<std::uint8_t>(id);
}
inline std::uint16_t get_id(const std::uint8_t* msg) { return static_cast<std::uint16_t>((msg[0] << 8) | msg[1]); }

// True when msg is a response (QR set) whose answer section holds a record
// of qtype owned by name (ASCII case ignored, compression followed).
bool answers(const std::uint8_t* msg, std::size_t len, const std::string& name, std::uint16_t qtype);

}  // namespace qload
