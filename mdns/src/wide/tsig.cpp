// SPDX-License-Identifier: MIT
#include "wide/tsig.h"

#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <cstring>

namespace qmdns {

namespace {

// Parses TSIG keys from text or key files, signs DNS requests with them and checks the signed
// responses. Key-file text is reduced to one key line and handed to the key-line parser, which
// fills a tsig_key or leaves it wiped. Signing computes an HMAC over the message, appends the TSIG
// record and leaves the MAC in a tsig_request; verifying feeds that MAC back in first, so a
// request must be signed before its response can be checked. Both directions share the hmac class
// and digest_variables, which keeps the digested bytes in one order. Buffers that held secrets or
// expected MACs are wiped before return.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct algorithm_info {
  tsig_algorithm algorithm;
  const char* name;
  std::size_t mac_size;
};

// The order matters to info(), which falls back to index 2, the hmac-sha256 row. The names are
// lower case, the form in which they are digested and written to the wire.
constexpr algorithm_info kAlgorithms[] = {
    {tsig_algorithm::hmac_sha1, "hmac-sha1", 20},     {tsig_algorithm::hmac_sha224, "hmac-sha224", 28},
    {tsig_algorithm::hmac_sha256, "hmac-sha256", 32}, {tsig_algorithm::hmac_sha384, "hmac-sha384", 48},
    {tsig_algorithm::hmac_sha512, "hmac-sha512", 64},
};

// A value outside the table gets the hmac-sha256 row, so callers can use the reference without a
// check.
const algorithm_info& info(tsig_algorithm a) {
  for (const auto& i : kAlgorithms)
    if (i.algorithm == a) return i;
  return kAlgorithms[2];
}

// Lengths are compared before the characters, because text is a view without a terminator and a
// prefix such as "hmac-sha2" must not match. Case is ignored, and *out stays untouched when
// nothing matches.
bool algorithm_from_text(std::string_view text, tsig_algorithm* out) {
  for (const auto& i : kAlgorithms) {
    const std::size_t n = std::strlen(i.name);
    if (text.size() == n && strncasecmp(text.data(), i.name, n) == 0) {
      *out = i.algorithm;
      return true;
    }
  }
  return false;
}

// One HMAC computation; the keyed state is wiped when it goes.
class hmac {
 public:
  // SHA-224 runs on the SHA-256 context and SHA-384 on the SHA-512 one, as nettle defines them.
  // That is why five algorithms need three union members, and why set_key, update and digest must
  // pick the same member for an algorithm.
  explicit hmac(const tsig_key& key) : algorithm_(key.algorithm) {
    const std::size_t n = key.secret_len;
    switch (algorithm_) {
      case tsig_algorithm::hmac_sha1: hmac_sha1_set_key(&ctx_.sha1, n, key.secret); break;
      case tsig_algorithm::hmac_sha224: hmac_sha224_set_key(&ctx_.sha256, n, key.secret); break;
      case tsig_algorithm::hmac_sha256: hmac_sha256_set_key(&ctx_.sha256, n, key.secret); break;
      case tsig_algorithm::hmac_sha384: hmac_sha384_set_key(&ctx_.sha512, n, key.secret); break;
      case tsig_algorithm::hmac_sha512: hmac_sha512_set_key(&ctx_.sha512, n, key.secret); break;
    }
  }
  ~hmac() { wide_wipe(&ctx_, sizeof ctx_); }
  hmac(const hmac&) = delete;
  hmac& operator=(const hmac&) = delete;

  void update(std::span<const std::uint8_t> b) {
    switch (algorithm_) {
      case tsig_algorithm::hmac_sha1: hmac_sha1_update(&ctx_.sha1, b.size(), b.data()); break;
      case tsig_algorithm::hmac_sha224:
      case tsig_algorithm::hmac_sha256: hmac_sha256_update(&ctx_.sha256, b.size(), b.data()); break;
      case tsig_algorithm::hmac_sha384:
      case tsig_algorithm::hmac_sha512: hmac_sha512_update(&ctx_.sha512, b.size(), b.data()); break;
    }
  }
  // Writes the MAC into out (kTsigMaxMac bytes) and returns its length.
  std::size_t digest(std::uint8_t* out) {
    const std::size_t n = info(algorithm_).mac_size;
    switch (algorithm_) {
      case tsig_algorithm::hmac_sha1: hmac_sha1_digest(&ctx_.sha1, n, out); break;
      case tsig_algorithm::hmac_sha224: hmac_sha224_digest(&ctx_.sha256, n, out); break;
      case tsig_algorithm::hmac_sha256: hmac_sha256_digest(&ctx_.sha256, n, out); break;
      case tsig_algorithm::hmac_sha384: hmac_sha384_digest(&ctx_.sha512, n, out); break;
      case tsig_algorithm::hmac_sha512: hmac_sha512_digest(&ctx_.sha512, n, out); break;
    }
    return n;
  }

 private:
  tsig_algorithm algorithm_;
  union {
    hmac_sha1_ctx sha1;
    hmac_sha256_ctx sha256;
    hmac_sha512_ctx sha512;
  } ctx_;
};

bool algorithm_wire_name(tsig_algorithm a, wire_name* out) { return wide_name_from_text(info(a).name, out); }

// The TSIG variables of RFC 8945 §4.3.3, in the order they are digested.
struct tsig_variables {
  // Digested as 48 bits, followed by the two 16-bit fields and the 16-bit length of other.
  std::uint64_t time_signed;
  std::uint16_t fudge, error;
  std::span<const std::uint8_t> other;
};

// Signer and verifier both come through here, so a change in field order or width breaks agreement
// with the peer. The names come from the key and the algorithm table, not from a received record,
// so letter case in a response does not alter the digest.
void digest_variables(hmac& h, const tsig_key& key, const tsig_variables& v) {
  // Room for two names plus the fixed fields: class 2, TTL 4, time 6, fudge 2, error 2 and other
  // length 2 make 18 bytes, within the 32 reserved. The other data has no such bound, so it is fed
  // to the HMAC separately.
  std::uint8_t buf[2 * kWireName + 32];
  wire_writer w(buf);
  wire_name alg;
  algorithm_wire_name(key.algorithm, &alg);
  w.name(key.name);
  w.u16(kClassAny);
  w.u32(0);
  w.name(alg);
  w.u48(v.time_signed);
  w.u16(v.fudge);
  w.u16(v.error);
  w.u16(static_cast<std::uint16_t>(v.other.size()));
  h.update({buf, w.size()});
  h.update(v.other);
}

// Wipes the key on the way out, because a name or algorithm may already have been stored when a
// later field turns out to be wrong.
bool fail_key(tsig_key* out, const char** why, const char* message) {
  tsig_key_wipe(out);
  *why = message;
  return false;
}

// Base64 length of the longest secret, padding included: 4 * ((256 + 2) / 3) = 4 * 86 = 344
// characters.
constexpr std::size_t kMaxSecretText = 4 * ((kTsigMaxSecret + 2) / 3);

// Decodes into scratch first, since 344 characters without padding yield 258 bytes, two more than
// the key's array holds. The key is written after the length check has passed, and scratch and
// decoder state are wiped on success and failure alike.
bool decode_secret(std::string_view text, tsig_key* out) {
  if (text.empty() || text.size() > kMaxSecretText) return false;
  std::uint8_t scratch[BASE64_DECODE_LENGTH(kMaxSecretText)];
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t n = 0;
  const bool ok = base64_decode_update(&ctx, &n, scratch, text.size(), text.data()) == 1 &&
                  base64_decode_final(&ctx) == 1 && n > 0 && n <= kTsigMaxSecret;
  if (ok) {
    std::memcpy(out->secret, scratch, n);
    out->secret_len = static_cast<std::uint16_t>(n);
  }
  wide_wipe(scratch, sizeof scratch);
  wide_wipe(&ctx, sizeof ctx);
  return ok;
}

// Where the TSIG record of a message starts: the last record, the last of
// the additional section. 0 when there is none or the records do not read.
std::size_t find_tsig(std::span<const std::uint8_t> msg, const wide_header& h) {
  // 0 can serve as "none" because the header occupies the start of a message, so no record begins
  // there.
  if (h.ar == 0) return 0;
  std::size_t last = 0;
  const bool read = wide_each_rr(msg, [&](const wide_rr_head& rr, wire_section) {
    last = rr.at;
    return true;
  });
  return read ? last : 0;
}

tsig_verdict verdict(tsig_outcome o, std::uint16_t error = 0, std::uint64_t server_time = 0) {
  return {o, error, server_time};
}

// The value after a word in a key file: `word "value"`, `word value;` or
// `word: value`, up to a quote, semicolon or end of line. Empty when absent.
std::string_view value_after(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || is_space(text[at - 1]) || text[at - 1] == '-' || text[at - 1] == '{';
    std::size_t p = at + word.size();
    if (!starts || p >= text.size() || !(is_space(text[p]) || text[p] == ':')) continue;
    if (text[p] == ':') ++p;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p < text.size() && text[p] == '"') ++p;
    std::size_t end = p;
    while (end < text.size() && text[end] != '"' && text[end] != ';' && !is_space(text[end])) ++end;
    if (end > p) return text.substr(p, end - p);
  }
  return {};
}

// The text without comment lines, into out; returns its length.
std::size_t strip_comments(std::string_view text, char* out, std::size_t cap) {
  std::size_t n = 0;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    std::size_t lead = 0;
    while (lead < line.size() && is_space(line[lead])) ++lead;
    if (line.substr(lead).starts_with("#") || line.substr(lead).starts_with("//")) continue;
    // Text that does not fit gives 0, the same as text with nothing left, rather than a cut-off
    // key. With 4096 bytes of room, at most 4095 are kept, line ends included.
    if (n + line.size() + 1 >= cap) return 0;
    std::memcpy(out + n, line.data(), line.size());
    n += line.size();
    out[n++] = '\n';
  }
  return n;
}

}  // namespace

// Tries the clause forms first by looking for name, algorithm and secret; when one of them is
// absent, the first non-blank line is parsed as a plain key line. The message set at the start
// remains when there is no such line, and tsig_parse_key replaces it otherwise.
bool tsig_parse_key_file(std::string_view text, tsig_key* out, const char** why) {
  static constexpr std::size_t kFileMax = 4096;
  char body[kFileMax];
  char line[2 * kWireName + kMaxSecretText + 4];
  tsig_key_wipe(out);
  *why = "the TSIG key file holds no key (or is over 4 KiB)";
  const std::size_t n = strip_comments(text, body, sizeof body);
  const std::string_view kept(body, n);
  std::string_view name = value_after(kept, "key");
  // In the YAML form written on one line, `key: - id: host1`, the value after "key" is the list
  // dash; with a line break after the colon it is empty. Either way the name is taken from "id".
  if (name.empty() || name == "-") name = value_after(kept, "id");
  const std::string_view alg = value_after(kept, "algorithm"), secret = value_after(kept, "secret");
  bool ok = false;
  // The 3 covers the two colons put between the parts, with a byte to spare.
  if (!name.empty() && !alg.empty() && !secret.empty() &&
      name.size() + alg.size() + secret.size() + 3 <= sizeof line) {
    std::size_t at = 0;
    // Joined as algorithm:name:secret so that the clause forms get the same checks and messages as
    // a key given directly.
    for (std::string_view part : {alg, std::string_view(":"), name, std::string_view(":"), secret}) {
      std::memcpy(line + at, part.data(), part.size());
      at += part.size();
    }
    ok = tsig_parse_key({line, at}, out, why);
  } else {
    std::size_t start = 0;
    while (start < n && is_space(body[start])) ++start;
    std::size_t end = start;
    while (end < n && body[end] != '\n') ++end;
    ok = start < end && tsig_parse_key(kept.substr(start, end - start), out, why);
  }
  // Both arrays have held the secret as text, so they are cleared whichever branch ran.
  wide_wipe(body, sizeof body);
  wide_wipe(line, sizeof line);
  return ok;
}

const char* tsig_algorithm_name(tsig_algorithm a) { return info(a).name; }
std::size_t tsig_mac_size(tsig_algorithm a) { return info(a).mac_size; }

void tsig_key_wipe(tsig_key* key) { wide_wipe(key, sizeof *key); }

// Splits at the first two colons, then decides by field count which field is which.
// "hmac-sha512:host1:YWJj" gives three fields, the first names an algorithm, the key is host1 and
// the secret decodes to 3 bytes. "host1:YWJj" gives two and keeps the SHA-256 default.
bool tsig_parse_key(std::string_view text, tsig_key* out, const char** why) {
  tsig_key_wipe(out);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  std::string_view field[3];
  int fields = 0;
  for (std::size_t at = 0; fields < 3;) {
    const std::size_t colon = text.find(':', at);
    // The third field takes the rest of the text, further colons included; these then fail as
    // base64.
    if (colon == std::string_view::npos || fields == 2) {
      field[fields++] = text.substr(at);
      break;
    }
    field[fields++] = text.substr(at, colon - at);
    at = colon + 1;
  }
  std::string_view name, secret;
  out->algorithm = tsig_algorithm::hmac_sha256;
  if (fields == 2) {
    name = field[0];
    secret = field[1];
  } else if (fields == 3 && algorithm_from_text(field[0], &out->algorithm)) {
    name = field[1];
    secret = field[2];
  } else if (fields == 3 && algorithm_from_text(field[1], &out->algorithm)) {
    name = field[0];
    secret = field[2];
  } else if (fields == 3) {
    return fail_key(out, why,
                    "unsupported TSIG algorithm: expected hmac-sha1, hmac-sha224, hmac-sha256, hmac-sha384 or "
                    "hmac-sha512 in \"[algorithm:]name:secret\"");
  } else {
    return fail_key(out, why, "TSIG key must be \"[algorithm:]name:secret\", as nsupdate -y takes it");
  }
  if (name.empty() || !wide_name_from_text(name, &out->name))
    return fail_key(out, why, "TSIG key name is not a valid domain name");
  // Lower case is needed because the name is digested as stored, and the peer digests the
  // canonical form.
  wide_name_canonical(&out->name);
  if (!decode_secret(secret, out)) return fail_key(out, why, "TSIG key secret is not valid base64 (1 to 256 bytes)");
  *why = nullptr;
  return true;
}

// The MAC is taken over the message as it stands, before the record is appended and ARCOUNT
// raised; the verifier undoes these two steps. A key without a name, a len beyond the buffer or an
// unreadable header gives 0 before request is touched. When the record does not fit, request has
// already been filled.
std::size_t tsig_sign(std::span<std::uint8_t> buf, std::size_t len, const tsig_key& key, std::uint64_t now,
                      tsig_request* request) {
  wide_header h;
  if (len > buf.size() || !wide_read_header(buf.first(len), &h) || key.name.len == 0) return 0;
  const tsig_variables vars{now, kTsigFudge, 0, {}};
  {
    // The inner scope ends the keyed state as soon as the MAC has been copied out.
    hmac mac(key);
    mac.update(buf.first(len));
    digest_variables(mac, key, vars);
    request->mac_len = static_cast<std::uint8_t>(mac.digest(request->mac));
  }
  request->id = h.id;
  request->time_signed = now;

  wire_name alg;
  algorithm_wire_name(key.algorithm, &alg);
  wire_writer w(buf, len);
  w.rr_head(key.name, kRrTsig, kClassAny, 0);
  const std::size_t mark = w.rdata_begin();
  w.name(alg);
  w.u48(now);
  w.u16(kTsigFudge);
  w.u16(request->mac_len);
  w.bytes({request->mac, request->mac_len});
  w.u16(h.id);
  w.u16(0);  // error
  w.u16(0);  // other len
  w.rdata_end(mark);
  // Offset 10 is ARCOUNT in the DNS header.
  w.set_u16(10, static_cast<std::uint16_t>(h.ar + 1));
  return w.ok() ? w.size() : 0;
}

// Works from structure to meaning: find and read the record, match key and algorithm names,
// compare the MAC, then interpret the error and the clock. Of request, the MAC and its length are
// what is read here.
tsig_verdict tsig_verify(std::span<const std::uint8_t> response, const tsig_key& key, const tsig_request& request,
                         std::uint64_t now) {
  wide_header h;
  if (!wide_read_header(response, &h)) return verdict(tsig_outcome::malformed);
  const std::size_t at = find_tsig(response, h);
  if (at == 0) return verdict(h.ar == 0 ? tsig_outcome::unsigned_ : tsig_outcome::malformed);

  wire_reader r(response, at);
  wide_rr_head rr;
  // Bytes after the last record would lie outside both the digest and the record, so they make the
  // response malformed.
  if (!wide_read_rr(r, &rr) || r.remaining() != 0) return verdict(tsig_outcome::malformed);
  if (rr.type != kRrTsig) return verdict(tsig_outcome::unsigned_);
  // The view begins at the start of the message so that offsets keep their meaning, and ends with
  // the rdata so that remaining() shows whether the fields fill it exactly.
  wire_reader rd(response.first(rr.rdata_at + rr.rdata_len), rr.rdata_at);
  wire_name alg, ours;
  rd.name(&alg);
  tsig_variables vars{};
  vars.time_signed = rd.u48();
  vars.fudge = rd.u16();
  const auto mac = rd.bytes(rd.u16());
  const std::uint16_t original_id = rd.u16();
  vars.error = rd.u16();
  vars.other = rd.bytes(rd.u16());
  if (!rd.ok() || rd.remaining() != 0 || rr.rclass != kClassAny) return verdict(tsig_outcome::malformed);
  algorithm_wire_name(key.algorithm, &ours);
  if (!wire_name_equal(rr.owner, key.name) || !wire_name_equal(alg, ours))
    return verdict(tsig_outcome::forged, vars.error);

  // A server that cannot check our MAC answers unsigned (RFC 8945 §5.3.2).
  if (vars.error == kTsigBadKey) return verdict(tsig_outcome::bad_key, vars.error);
  // Both of these errors must be handled before the length test below, which would report their
  // empty MAC as forged.
  if (vars.error == kTsigBadSig) return verdict(tsig_outcome::bad_sig, vars.error);
  // With an hmac-sha256 key, 32 bytes go on to the comparison, 16 bytes give bad_trunc and 0 bytes
  // give forged.
  if (mac.size() != tsig_mac_size(key.algorithm))
    return verdict(mac.empty() ? tsig_outcome::forged : tsig_outcome::bad_trunc, vars.error);

  std::uint8_t expect[kTsigMaxMac];
  {
    hmac check(key);
    // The request's MAC goes in first, preceded by its length in two bytes, high byte first. This
    // ties the response to that one request, so an answer to another request fails the comparison.
    std::uint8_t prefix[2];
    prefix[0] = static_cast<std::uint8_t>(request.mac_len >> 8);
    prefix[1] = static_cast<std::uint8_t>(request.mac_len);
    check.update(prefix);
    check.update({request.mac, request.mac_len});
    // The response as it was before the TSIG went in: original ID, one record fewer.
    std::uint8_t head[kWideHeader];
    std::memcpy(head, response.data(), kWideHeader);
    // Cannot wrap: a count of 0 returned before this point.
    const std::uint16_t ar = static_cast<std::uint16_t>(h.ar - 1);
    head[0] = static_cast<std::uint8_t>(original_id >> 8);
    head[1] = static_cast<std::uint8_t>(original_id);
    head[10] = static_cast<std::uint8_t>(ar >> 8);
    head[11] = static_cast<std::uint8_t>(ar);
    check.update(head);
    check.update(response.subspan(kWideHeader, at - kWideHeader));
    digest_variables(check, key, vars);
    check.digest(expect);
  }
  // memeql_sec takes the same time wherever the bytes differ. The sizes were found equal above, so
  // the whole MAC is compared.
  const bool equal = memeql_sec(expect, mac.data(), mac.size()) != 0;
  wide_wipe(expect, sizeof expect);
  if (!equal) return verdict(tsig_outcome::forged, vars.error);

  if (vars.error == kTsigBadTime) {
    wire_reader other(vars.other);
    // Six bytes of other data hold the server's clock; with any other size the signed time is
    // reported instead.
    const std::uint64_t server = vars.other.size() == 6 ? other.u48() : vars.time_signed;
    return verdict(tsig_outcome::bad_time, vars.error, server);
  }
  if (vars.error == kTsigBadTrunc) return verdict(tsig_outcome::bad_trunc, vars.error);
  if (vars.error != 0) return verdict(tsig_outcome::malformed, vars.error);
  // The smaller is taken from the larger because the values are unsigned. With a fudge of 300, now
  // 1000 against a signed time of 1400 differs by 400 and gives bad_time; a difference of exactly
  // 300 still verifies. The fudge is the one in the response, which the MAC covers.
  const std::uint64_t skew = now > vars.time_signed ? now - vars.time_signed : vars.time_signed - now;
  if (skew > vars.fudge) return verdict(tsig_outcome::bad_time, vars.error, vars.time_signed);
  return verdict(tsig_outcome::verified, 0, vars.time_signed);
}

const char* tsig_outcome_text(tsig_outcome o) {
  switch (o) {
    case tsig_outcome::verified: return "verified";
    case tsig_outcome::unsigned_: return "unsigned";
    case tsig_outcome::bad_key: return "BADKEY";
    case tsig_outcome::bad_sig: return "BADSIG";
    case tsig_outcome::bad_time: return "BADTIME";
    case tsig_outcome::bad_trunc: return "BADTRUNC";
    case tsig_outcome::forged: return "bad MAC";
    case tsig_outcome::malformed: return "malformed";
  }
  return "unknown";
}

}  // namespace qmdns
