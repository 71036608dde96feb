// SPDX-License-Identifier: MIT
// TSIG keys, signing and verifying, checked against dnspython: it verifies
// the requests we sign and signs the responses we verify.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "netns.h"
#include "oracle.h"
#include "wide/tsig.h"
#include "wide/update.h"

using namespace qmdns;

namespace {

// Base64 of the 32 bytes "0123456789abcdef0123456789abcdef".
constexpr const char* kSecret = "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=";
// The one key most tests share, algorithm first. The same text goes to our parser and to the
// oracle, so both sides hold the same secret.
const std::string kKeyText = std::string("hmac-sha256:upd.key:") + kSecret;

// The expectation is not fatal, since a function that returns a value cannot use ASSERT. After a
// failed parse the caller goes on with whatever key the parser left.
tsig_key key_of(const std::string& text) {
  tsig_key k;
  const char* why = nullptr;
  EXPECT_TRUE(tsig_parse_key(text, &k, &why)) << text << ": " << (why ? why : "");
  return k;
}

// A small update to sign: one A record added to host.example.test.
std::vector<std::uint8_t> sample_update(std::uint16_t id) {
  // Value-initialised, so the lease stays 0 and the update carries no lease option.
  wide_zone zone{};
  wide_name_from_text("example.test", &zone.domain);
  zone.ttl = 120;
  wide_host host{};
  std::snprintf(host.label, sizeof host.label, "host");
  host.has_addr4 = true;
  host.addr4[0] = 192, host.addr4[1] = 0, host.addr4[2] = 2, host.addr4[3] = 7;
  std::vector<std::uint8_t> buf(1024);
  // Cuts the 1024-byte buffer down to the length the builder returned, so that size() is the
  // message length before the signing room is added.
  buf.resize(build_host_update(buf, id, zone, host, nullptr, update_kind::claim));
  buf.resize(buf.size() + 256);  // room for the TSIG
  return buf;
}

// A signed message with what must be kept from signing it: the response's signature also covers
// the request's MAC, so verifying needs this state as well as the key.
struct signed_request {
  std::vector<std::uint8_t> bytes;
  tsig_request state{};
};

// The time is passed in, so that a caller can sign and later verify against the same clock
// reading.
signed_request sign_sample(const tsig_key& key, std::uint64_t now) {
  signed_request r;
  r.bytes = sample_update(0x4242);
  // Takes off the spare room sample_update appended; the 256 here and there must stay equal, or
  // the signature would cover the wrong bytes.
  const std::size_t unsigned_len = r.bytes.size() - 256;
  // Signs in place: the TSIG record is written after the first unsigned_len bytes, and the
  // returned length includes it.
  const std::size_t len = tsig_sign(r.bytes, unsigned_len, key, now, &r.state);
  EXPECT_GT(len, unsigned_len);
  r.bytes.resize(len);
  return r;
}

// Real wall-clock seconds, because dnspython holds the signing time against its own clock.
std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

}  // namespace

TEST(TsigKey, ParsesTheFormsTheUpdateToolsTake) {
  struct row {
    std::string text;
    const char* name;
    tsig_algorithm algorithm;
  };
  // Name and algorithm may come in either order. The algorithm's case, a final dot on the name and
  // whitespace around the text do not matter, and without an algorithm hmac-sha256 is taken.
  const row rows[] = {
      {std::string("upd.key:hmac-sha256:") + kSecret, "upd.key", tsig_algorithm::hmac_sha256},
      {std::string("hmac-sha512:Upd.Key.:") + kSecret, "upd.key", tsig_algorithm::hmac_sha512},
      {std::string("HMAC-SHA1:k:") + kSecret + "\n", "k", tsig_algorithm::hmac_sha1},
      {std::string("  k:hmac-sha256:") + kSecret + " \r\n", "k", tsig_algorithm::hmac_sha256},
      {std::string("k:") + kSecret, "k", tsig_algorithm::hmac_sha256},
      {std::string("k:hmac-sha384:") + kSecret, "k", tsig_algorithm::hmac_sha384},
  };
  for (const auto& r : rows) {
    const tsig_key k = key_of(r.text);
    char name[256];
    wide_name_to_text(k.name, name, sizeof name);
    EXPECT_STREQ(name, r.name) << r.text;
    EXPECT_EQ(k.algorithm, r.algorithm) << r.text;
    // 44 base64 characters with one pad decode to 44 / 4 * 3 - 1 = 32 bytes.
    EXPECT_EQ(k.secret_len, 32) << r.text;
  }
}

TEST(TsigKey, RejectsWithAMessageThatNeverHoldsTheSecret) {
  // The last row is valid base64 but would decode to 300 bytes, which the parser refuses as a
  // secret.
  const std::string rows[] = {
      "",
      "justaname",
      std::string("k:hmac-md5:") + kSecret,        // not offered
      "k:hmac-sha256:not*base64",
      "k:hmac-sha256:",
      std::string("a..b:hmac-sha256:") + kSecret,  // empty label
      std::string("k:hmac-sha256:") + std::string(400, 'A'),
  };
  for (const auto& text : rows) {
    tsig_key k;
    const char* why = nullptr;
    EXPECT_FALSE(tsig_parse_key(text, &k, &why)) << text;
    // Fatal, because the next line builds a string from the pointer, which must not be null.
    ASSERT_NE(why, nullptr) << text;
    // These are the first four characters of kSecret, so finding them would mean the message
    // quotes the key.
    EXPECT_EQ(std::string(why).find("MDEy"), std::string::npos);
    EXPECT_EQ(k.secret_len, 0) << "a failed parse leaves the key wiped";
    EXPECT_EQ(k.name.len, 0);
  }
}

TEST(TsigKey, WipeClearsTheSecret) {
  tsig_key k = key_of(kKeyText);
  tsig_key_wipe(&k);
  // Walks the whole array and not just secret_len bytes, so nothing may remain beyond the old
  // length either.
  for (std::uint8_t b : k.secret) ASSERT_EQ(b, 0);
  EXPECT_EQ(k.secret_len, 0);
}

TEST(TsigSign, DnspythonVerifiesEveryAlgorithm) {
  for (const char* alg : {"hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384", "hmac-sha512"}) {
    const std::string text = std::string(alg) + ":upd.key:" + kSecret;
    const auto req = sign_sample(key_of(text), now());
    const auto r = qtest::oracle({"check", text, qtest::to_hex(req.bytes)});
    ASSERT_EQ(r.rc, 0) << alg << ": " << r.out;
    EXPECT_NE(r.out.find(std::string("TSIG upd.key. ") + alg + "."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UPDATE host.example.test. 120 IN A 192.0.2.7"), std::string::npos) << r.out;
  }
}

TEST(TsigSign, DnspythonRejectsATamperedRequestOrAnotherSecret) {
  const auto req = sign_sample(key_of(kKeyText), now());
  auto tampered = req.bytes;
  // One flipped bit is enough. Only a nonzero exit is asked for, so it does not matter whether
  // parsing or the signature check fails.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_NE(qtest::oracle({"check", kKeyText, qtest::to_hex(tampered)}).rc, 0);
  // Same name and algorithm as kKeyText, so only the secret can make the check fail.
  const std::string other = "hmac-sha256:upd.key:b3RoZXItc2VjcmV0LW90aGVyLXNlY3JldA==";
  EXPECT_NE(qtest::oracle({"check", other, qtest::to_hex(req.bytes)}).rc, 0);
}

TEST(TsigVerify, ResponsesSignedByDnspython) {
  struct row {
    const char* rcode;
    int error;
    int shift;  // seconds added to the responder's clock
    tsig_outcome expect;
  };
  // REFUSED still counts as verified: the outcome judges the signature, not the response code.
  // Errors 16, 17 and 18 are the server's own TSIG complaints and map to separate outcomes.
  const row rows[] = {
      {"NOERROR", 0, 0, tsig_outcome::verified},
      {"REFUSED", 0, 0, tsig_outcome::verified},
      {"NOTAUTH", 16, 0, tsig_outcome::bad_sig},
      {"NOTAUTH", 17, 0, tsig_outcome::bad_key},
      {"NOTAUTH", 18, 1000, tsig_outcome::bad_time},
      {"NOERROR", 0, 1000, tsig_outcome::bad_time},  // our own check of the response's time
  };
  const tsig_key key = key_of(kKeyText);
  for (const auto& r : rows) {
    // One reading serves both signing and verifying, so the clocks differ by the row's shift and
    // the oracle's run time only.
    const std::uint64_t t = now();
    const auto req = sign_sample(key, t);
    const auto out = qtest::oracle({"respond", kKeyText, qtest::to_hex(req.bytes), r.rcode,
                                    std::to_string(r.error), std::to_string(r.shift)});
    ASSERT_EQ(out.rc, 0) << out.out;
    const auto response = qtest::from_hex(out.out);
    const tsig_verdict v = tsig_verify(response, key, req.state, t);
    EXPECT_EQ(v.outcome, r.expect) << r.rcode << " error " << r.error << ": " << tsig_outcome_text(v.outcome);
    // In the last row this is 0 although the outcome is bad_time, which tells our own time check
    // from a server's error 18.
    EXPECT_EQ(v.error, r.error);
    if (r.expect == tsig_outcome::bad_time) {
      // Five seconds of slack for the oracle reading its clock after t: a shift of 1000 accepts t
      // + 995 to t + 1005.
      EXPECT_GE(v.server_time, t + r.shift - 5);
      EXPECT_LE(v.server_time, t + r.shift + 5);
    }
  }
}

TEST(TsigVerify, CatchesForgeryAndDamage) {
  const tsig_key key = key_of(kKeyText);
  const std::uint64_t t = now();
  const auto req = sign_sample(key, t);
  const auto out = qtest::oracle({"respond", kKeyText, qtest::to_hex(req.bytes), "NOERROR", "0"});
  ASSERT_EQ(out.rc, 0) << out.out;
  const auto good = qtest::from_hex(out.out);
  // Fatal baseline: the cases below each change one thing, and prove something only if the
  // untouched response verifies.
  ASSERT_EQ(tsig_verify(good, key, req.state, t).outcome, tsig_outcome::verified);

  auto flipped = good;
  // The low four bits of byte 3 hold the code, so NOERROR (0) becomes 5, REFUSED.
  flipped[3] ^= 0x05;  // response code
  EXPECT_EQ(tsig_verify(flipped, key, req.state, t).outcome, tsig_outcome::forged);

  tsig_request other_request = req.state;
  other_request.mac[0] ^= 1;  // an answer to some other request
  EXPECT_EQ(tsig_verify(good, key, other_request, t).outcome, tsig_outcome::forged);

  const tsig_key other_key = key_of("hmac-sha256:upd.key:b3RoZXItc2VjcmV0LW90aGVyLXNlY3JldA==");
  EXPECT_EQ(tsig_verify(good, other_key, req.state, t).outcome, tsig_outcome::forged);

  // Every cut of the message is read safely and never verifies.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Starts at an empty span. Which failure is reported may vary with the cut, so only verified
    // is ruled out.
    const auto v = tsig_verify(std::span(good.data(), n), key, req.state, t);
    EXPECT_NE(v.outcome, tsig_outcome::verified) << n;
  }

  // Without its TSIG the response is unsigned.
  std::vector<std::uint8_t> header(good.begin(), good.begin() + 12);
  // Bytes 4 to 11 are the four record counts; zeroed, they make the bare 12-byte header a complete
  // message instead of a truncated one.
  for (int i = 4; i < 12; ++i) header[i] = 0;
  EXPECT_EQ(tsig_verify(header, key, req.state, t).outcome, tsig_outcome::unsigned_);
}

TEST(TsigKey, KeyFilesAsTheServersToolsWriteThem) {
  // Written by the servers' own tools when they are there, else the same forms by hand.
  std::vector<std::string> files = {
      std::string("key \"upd.key\" {\n\talgorithm hmac-sha256;\n\tsecret \"") + kSecret + "\";\n};\n",
      std::string("# made by hand\nkey:\n  - id: upd.key\n    algorithm: hmac-sha256\n    secret: ") + kSecret + "\n",
      "\n// one line\n" + kKeyText + "\n",
  };
  for (const auto& f : files) {
    const char* why = nullptr;
    tsig_key k;
    ASSERT_TRUE(tsig_parse_key_file(f, &k, &why)) << f << (why ? why : "");
    char name[64];
    wide_name_to_text(k.name, name, sizeof name);
    EXPECT_STREQ(name, "upd.key");
    EXPECT_EQ(k.algorithm, tsig_algorithm::hmac_sha256);
    // Built with an explicit length, since the secret is raw bytes without a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.secret), k.secret_len), "0123456789abcdef0123456789abcdef");
  }
  for (const char* tool : {"/usr/sbin/tsig-keygen -a hmac-sha512 gen.key", "/usr/sbin/keymgr -t gen.key hmac-sha512"}) {
    const std::string out = qtest::sh_out(std::string(tool) + " 2>/dev/null");
    // No output means the tool is not installed or failed, so its case is skipped and the test
    // still passes on the handwritten forms.
    if (out.empty()) continue;
    const char* why = nullptr;
    tsig_key k;
    ASSERT_TRUE(tsig_parse_key_file(out, &k, &why)) << tool << ": " << (why ? why : "");
    EXPECT_EQ(k.algorithm, tsig_algorithm::hmac_sha512) << tool;
    EXPECT_EQ(k.secret_len, 64) << tool;
  }
  // Nothing at all, only a comment, a key without a secret, and an algorithm that is not offered;
  // each must fail with a reason set.
  for (const char* bad : {"", "# nothing\n", "key \"k\" { algorithm hmac-sha256; };", "key \"k\" { algorithm hmac-md5; secret \"MDEy\"; };"}) {
    const char* why = nullptr;
    tsig_key k;
    EXPECT_FALSE(tsig_parse_key_file(bad, &k, &why)) << bad;
    EXPECT_NE(why, nullptr);
  }
}
