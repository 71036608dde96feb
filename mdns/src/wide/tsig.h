// SPDX-License-Identifier: MIT
// TSIG (RFC 8945): shared-secret keys, signing a request, verifying the
// server's signed response. The HMAC is nettle's. The secret lives only in a
// tsig_key, which tsig_key_wipe clears; no function here logs or formats it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wide/wide_wire.h"

namespace qmdns {

enum class tsig_algorithm : std::uint8_t { hmac_sha1, hmac_sha224, hmac_sha256, hmac_sha384, hmac_sha512 };

inline constexpr std::size_t kTsigMaxMac = 64;      // SHA-512
inline constexpr std::size_t kTsigMaxSecret = 256;  // decoded bytes; longer keys are hashed by HMAC anyway
inline constexpr std::uint16_t kTsigFudge = 300;    // RFC 8945 §10 recommends 300 s

struct tsig_key {
  wire_name name;  // canonical (lower case)
  tsig_algorithm algorithm;
  std::uint8_t secret[kTsigMaxSecret];
  std::uint16_t secret_len;
};

// The name of an algorithm as it goes on the wire and in key texts ("hmac-sha256").
const char* tsig_algorithm_name(tsig_algorithm a);
std::size_t tsig_mac_size(tsig_algorithm a);

// Parses a key as nsupdate -y and knsupdate -y take it: "[algorithm:]name:secret",
// and also "name:algorithm:secret"; the secret in base64. Without an algorithm
// the key is HMAC-SHA256. On failure *why names what is wrong (never the
// secret) and the key is left wiped.
bool tsig_parse_key(std::string_view text, tsig_key* out, const char** why);
// A key file's text: the line above, BIND's key clause as tsig-keygen writes
// it (key "name" { algorithm a; secret "s"; };) or Knot DNS's as keymgr -t
// writes it (key: - id: name / algorithm: a / secret: s). Comments (#, //) are skipped.
bool tsig_parse_key_file(std::string_view text, tsig_key* out, const char** why);
void tsig_key_wipe(tsig_key* key);

// What signing a request leaves for checking its response.
struct tsig_request {
  std::uint8_t mac[kTsigMaxMac];
  std::uint8_t mac_len;
  std::uint16_t id;
  std::uint64_t time_signed;
};

// Appends a TSIG record to the message in buf[0..len) and counts it in ARCOUNT;
// now is the wall clock in seconds. Returns the new length, or 0 when it does not fit.
std::size_t tsig_sign(std::span<std::uint8_t> buf, std::size_t len, const tsig_key& key, std::uint64_t now,
                      tsig_request* request);

enum class tsig_outcome : std::uint8_t {
  verified,    // the response carries a TSIG made with our key over our request
  unsigned_,   // no TSIG in the response
  bad_key,     // the server does not know the key (TSIG error BADKEY)
  bad_sig,     // the server's check of our MAC failed (BADSIG): wrong secret
  bad_time,    // the clocks differ by more than the fudge (BADTIME), either side
  bad_trunc,   // truncated MAC (BADTRUNC)
  forged,      // a TSIG whose MAC does not check with our key
  malformed,   // the response or its TSIG cannot be read
};

struct tsig_verdict {
  tsig_outcome outcome;
  std::uint16_t error;         // the TSIG error field
  std::uint64_t server_time;   // time signed by the server, or from BADTIME's other data
};

// Checks a response to a request signed with tsig_sign (MAC over the request's
// MAC, the response without its TSIG and the TSIG variables, RFC 8945 §4.3.1).
tsig_verdict tsig_verify(std::span<const std::uint8_t> response, const tsig_key& key, const tsig_request& request,
                         std::uint64_t now);

const char* tsig_outcome_text(tsig_outcome o);

}  // namespace qmdns
