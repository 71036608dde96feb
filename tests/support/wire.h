// SPDX-License-Identifier: MIT
// A small DNS decoder and query builder for the tests, written apart from the
// library's codec so that what goes on the wire is checked independently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

struct question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t qclass = 1;  // top bit: unicast response wanted
};

struct record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;
  // Decoded RDATA, by type:
  std::string addr;                // A, AAAA: address text
  std::string target;              // PTR, SRV: name
  std::vector<std::uint8_t> target_wire;  // ... as uncompressed labels, root byte included
  std::uint16_t port = 0;          // SRV
  std::uint16_t priority = 0, weight = 0;
  std::vector<std::string> txt;    // TXT strings
};

struct message {
  bool ok = false;  // false when the bytes do not parse as a whole message
  std::uint16_t id = 0, flags = 0;
  std::uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  std::vector<question> questions;
  std::vector<record> answers, authority, additional;
};

message decode(const std::vector<std::uint8_t>& bytes);
message decode(const std::uint8_t* bytes, std::size_t len);

// Encodes a name as uncompressed labels (no checks; test input may be hostile).
// Labels split at unescaped dots; "\." and "\\" stand for a dot and a backslash inside one.
void put_name(std::vector<std::uint8_t>& out, const std::string& name);
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);

// A query message with the given questions.
std::vector<std::uint8_t> make_query(std::uint16_t id, const std::vector<question>& qs);

// A response message with answer records (rdata given raw).
struct raw_record {
  std::string name;
  std::uint16_t type;
  std::uint16_t rclass;
  std::uint32_t ttl;
  std::vector<std::uint8_t> rdata;
};
std::vector<std::uint8_t> make_response(std::uint16_t id, const std::vector<raw_record>& answers,
                                        const std::vector<raw_record>& additional = {});
// RDATA helpers.
std::vector<std::uint8_t> rdata_a(const char* dotted);
std::vector<std::uint8_t> rdata_name(const std::string& name);
std::vector<std::uint8_t> rdata_srv(std::uint16_t port, const std::string& target);
std::vector<std::uint8_t> rdata_txt(const std::vector<std::string>& strings);
std::vector<std::uint8_t> rdata_aaaa(const char* text);

// Records as a responder answers with them: PTR shared, the others unique
// (cache-flush bit set).
raw_record a_rec(const std::string& name, const char* addr, std::uint32_t ttl = 120);
raw_record aaaa_rec(const std::string& name, std::vector<std::uint8_t> addr);
raw_record ptr_rec(const std::string& name, const std::string& target, std::uint32_t ttl = 4500);
raw_record srv_rec(const std::string& name, std::uint16_t port, const std::string& target);
raw_record txt_rec(const std::string& name, const std::vector<std::string>& strings);

// Hex text ("00 01 0a") to bytes, for hand-written fixtures.
std::vector<std::uint8_t> hex(const std::string& text);
// Bytes as hex text without spaces, as a script in another namespace takes them.
std::string hex_text(const std::vector<std::uint8_t>& bytes);

}  // namespace qtest
