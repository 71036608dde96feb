// SPDX-License-Identifier: MIT
// Signed updates and unicast browsing against real servers: Knot DNS and
// BIND 9 in a namespace of their own (10.77.0.2, fd00:77::2), the library in
// the test's namespace (10.77.0.1). The zone is checked with kdig.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "netns.h"
#include "oracle.h"
#include "server.h"
#include "server_fixture.h"
#include "wide/wide_area.h"

using namespace qmdns;
using qtest::server_kind;
using strings = std::vector<std::string>;

namespace {

// Runs the library's wide-area claim, query, refresh and release calls against a live DNS server
// and reads the zone back with a separate client, so the library is not its own witness. SetUp
// starts the server for the current parameter and fills cfg_ with the update key; the tests then
// pass cfg_ and this one scratch area to the calls. A response stays in the scratch area only
// until the next call that uses it, so it has to be parsed first. Failure tests check three
// separate things: whether an answer came, its response code, and the outcome of its signature.
// They also check the text shown to the user.
wide_scratch g_scratch;  // 68 KiB: too large for the stack

// The instance name as kdig takes and prints it: spaces as \032, dots as \.
std::string instance_text(const wide_service& s) {
  // "Printer 2.0" of type _ipp._tcp becomes Printer\0322\.0._ipp._tcp.example.test. Space and dot
  // are the only characters escaped, so instance names used here must need no other escape. The
  // result has no final dot; callers add one when they compare it with a PTR target.
  std::string out;
  for (const char* p = s.instance; *p != '\0'; ++p) {
    if (*p == ' ')
      out += "\\032";
    else if (*p == '.')
      out += "\\.";
    else
      out += *p;
  }
  return out + "." + s.type + "." + qtest::kZone;
}

std::string type_text(const wide_service& s) { return std::string(s.type) + "." + qtest::kZone; }

// Names in answers lower-cased: Knot DNS keeps the names inside RDATA in lower case.
strings folded(strings lines) {
  // The parameter is a copy, so the caller's lines keep their case. The cast to unsigned char is
  // needed because tolower is undefined for negative char values.
  for (auto& l : lines)
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lines;
}

std::string describe(const wide_result& r, const wide_config& cfg) {
  char text[512];
  wide_describe(r, cfg, text, sizeof text);
  return text;
}

// Fixture run once per server kind: it owns the signed configuration and the helpers that claim
// and count records.
class WideServer : public qtest::server_test {
 protected:
  void SetUp() override {
    server_test::SetUp();
    // The base class may leave the fixture not ready; server_ is not touched then.
    if (!ready()) return;
    ASSERT_TRUE(server_->start()) << server_->why();
    configure(&cfg_, qtest::kUpdateKey);
  }
  // GoogleTest calls this even when SetUp returned early, so the wipe may meet a configuration
  // that was never set; cfg_ is value-initialized for that case.
  void TearDown() override {
    server_test::TearDown();
    wide_config_wipe(&cfg_);
  }

  // An empty server means the address of the fixture's own server, and a null key gives a
  // configuration for unsigned queries. A failed assertion leaves only this function, so a test
  // body that calls it carries on.
  void configure(wide_config* cfg, const char* key, const std::string& server = "") {
    const char* why = nullptr;
    ASSERT_TRUE(wide_config_set(cfg, qtest::kZone, (server.empty() ? server_->address() : server).c_str(), key, &why))
        << why;
    // The bound of 2500 ms in the server-down test relies on this deadline being longer.
    cfg->timeout_ms = 3000;
  }

  // Claims the host and the services; returns the update messages sent.
  int claim_all(const wide_host& host, const std::vector<wide_service>& services) {
    // The host goes first because the services' SRV records point at it. The checks are EXPECT,
    // since ASSERT cannot be used in a function that returns a value. With free names the total is
    // one message for the host and one per service.
    int messages = 0;
    const wide_result h = wide_claim_host(cfg_, &g_scratch, host);
    EXPECT_TRUE(wide_ok(h)) << describe(h, cfg_);
    EXPECT_EQ(h.tsig.outcome, tsig_outcome::verified);
    messages += h.messages;
    for (const auto& s : services) {
      const wide_result r = wide_claim_service(cfg_, &g_scratch, host, s);
      EXPECT_TRUE(wide_ok(r)) << s.instance << ": " << describe(r, cfg_);
      EXPECT_EQ(r.tsig.outcome, tsig_outcome::verified);
      messages += r.messages;
    }
    return messages;
  }

  // The records the library reads back from the server for a name and type.
  int query_count(const wide_config& cfg, const std::string& name, std::uint16_t type, bool* tcp = nullptr) {
    // Returns -1 for a name that does not parse or a query without an answer, so a failure cannot
    // pass for "no such records", which is 0.
    wire_name n;
    if (!wide_name_from_text(name, &n)) return -1;
    const wide_result r = wide_query(cfg, &g_scratch, n, type);
    if (tcp != nullptr) *tcp = r.used_tcp;
    if (r.transport != exchange_status::answered) return -1;
    // Room for 16 records, which is ample for the single-record sets counted here; a larger set
    // would need a larger array.
    wide_record recs[16];
    int n_all = wide_parse_records({g_scratch.response, g_scratch.response_len}, recs);
    int count = 0;
    // A response can carry records other than those asked for, so both owner and type must match.
    // The conditional applies to the whole && expression, adding 1 or 0.
    for (int i = 0; i < n_all; ++i) count += recs[i].type == type && wire_name_equal(recs[i].owner, n) ? 1 : 0;
    return count;
  }

  wide_config cfg_{};
};

const wide_host kAlpha = qtest::wide_host_of("alpha");

std::vector<wide_service> three_services() {
  static const std::string big(200, 'x');
  // Each string is 202 bytes, 203 with its length byte, so the three make 609 bytes of TXT.
  const std::string k1 = "a=" + big, k2 = "b=" + big, k3 = "c=" + big;  // over 512 bytes: answered over TCP
  // The c_str() pointers refer to locals that end with this function, so they are good only during
  // the wide_service_of call.
  return {qtest::wide_service_of("_http._tcp", "Web Page", 8080, {"path=/"}),
          qtest::wide_service_of("_ipp._tcp", "Printer 2.0", 631, {"rp=ipp/print", "pdl=application/pdf"}),
          qtest::wide_service_of("_ssh._tcp", "alpha shell", 22, {k1.c_str(), k2.c_str(), k3.c_str()})};
}

}  // namespace

TEST_P(WideServer, RegisterBrowseChangeAndRemoveThreeServices) {
  const auto services = three_services();
  // Taken before the first update, so that a different serial later shows the zone really changed.
  const std::string serial0 = server_->serial();
  const auto t0 = std::chrono::steady_clock::now();
  const int registration = claim_all(kAlpha, services);
  const double sent_ms = qtest::ms_since(t0);
  // The services are claimed in order, so the SRV record of the last one stands for the whole
  // registration being visible.
  ASSERT_TRUE(qtest::eventually([&] { return query_count(cfg_, instance_text(services[2]), kRrSrv) == 1; },
                                std::chrono::seconds(5)));
  const double visible_ms = qtest::ms_since(t0);
  std::printf("measure %s: registration of host + 3 services: %d update messages, %.1f ms to send, "
              "%.1f ms until all visible\n", qtest::server_name(GetParam()), registration, sent_ms, visible_ms);
  EXPECT_EQ(registration, 4);
  EXPECT_NE(server_->serial(), serial0);

  EXPECT_EQ(server_->dig("alpha.example.test", "A"), strings{"10.77.0.1"});
  EXPECT_EQ(server_->dig("alpha.example.test", "AAAA"), strings{"fd00:77::1"});
  EXPECT_EQ(server_->dig("_services._dns-sd._udp.example.test", "PTR"),
            (strings{"_http._tcp.example.test.", "_ipp._tcp.example.test.", "_ssh._tcp.example.test."}));
  for (const auto& s : services) {
    EXPECT_EQ(folded(server_->dig(type_text(s), "PTR")), folded({instance_text(s) + "."}));
    EXPECT_EQ(server_->dig(instance_text(s), "SRV"),
              strings{"0 0 " + std::to_string(s.port) + " alpha.example.test."});
  }
  EXPECT_EQ(server_->dig(instance_text(services[1]), "TXT"), strings{"\"rp=ipp/print\" \"pdl=application/pdf\""});

  // Browsing through the library, over IPv4 and IPv6: types, instances, then each resolved.
  wide_config cfg6{};
  // No key: this configuration only reads. The brackets keep the colons of the IPv6 address apart
  // from the one before the port.
  configure(&cfg6, nullptr, std::string("[") + qtest::kServerAddr6 + "]:53");
  for (const wide_config* cfg : {&cfg_, &cfg6}) {
    wire_name enumeration, types[8], instances[8];
    wide_result r;
    ASSERT_TRUE(wide_name_from_text("_services._dns-sd._udp.example.test", &enumeration));
    ASSERT_EQ(wide_browse(*cfg, &g_scratch, enumeration, types, &r), 3) << describe(r, *cfg);
    for (const auto& s : services) {
      wire_name type;
      ASSERT_TRUE(wide_name_from_text(type_text(s), &type));
      // Only the first three entries were filled, and the order in which the server lists the
      // types is not relied on.
      EXPECT_TRUE(std::any_of(std::begin(types), std::begin(types) + 3, [&](const wire_name& t) {
        return wire_name_equal(t, type);
      })) << s.type;
      ASSERT_EQ(wide_browse(*cfg, &g_scratch, type, instances, &r), 1) << s.type;
      wire_name expect;
      // The instance name goes in raw, as one label: the dot in "Printer 2.0" is part of the label
      // and needs no escape here, unlike in instance_text.
      ASSERT_TRUE(wide_name_prepend(std::string_view(s.instance), type, &expect));
      EXPECT_TRUE(wire_name_equal(instances[0], expect)) << s.instance << " (names compare without case)";
      wide_resolved res;
      ASSERT_TRUE(wide_resolve(*cfg, &g_scratch, instances[0], &res, &r)) << s.instance;
      EXPECT_EQ(res.port, s.port);
      EXPECT_EQ(qtest::to_hex({res.txt, res.txt_len}), qtest::to_hex({s.txt, s.txt_len})) << s.instance;
      ASSERT_EQ(res.addr4_count, 1);
      EXPECT_EQ(res.addr4[0][3], 1);
      ASSERT_EQ(res.addr6_count, 1);
      // fd00:77::1 starts with the bytes fd 00 00 77, so index 3 holds 0x77.
      EXPECT_EQ(res.addr6[0][3], 0x77);
      EXPECT_EQ(res.ttl, kWideDefaultTtl);
    }
  }
  bool tcp = false;
  EXPECT_EQ(query_count(cfg_, instance_text(services[2]), kRrTxt, &tcp), 1);
  EXPECT_TRUE(tcp) << "a TXT of over 512 bytes is fetched again over TCP";
  // The SRV answer is small and stays on UDP; query_count overwrites the flag left true by the TXT
  // query.
  EXPECT_EQ(query_count(cfg_, instance_text(services[0]), kRrSrv, &tcp), 1);
  EXPECT_FALSE(tcp);

  // A change of TXT and port: one message, seen at once.
  const wide_service changed = qtest::wide_service_of("_http._tcp", "Web Page", 8081, {"path=/new", "v=2"});
  // The last argument describes what the zone still holds, port 8080 and the old TXT. The
  // refreshes below pass nullptr because nothing differs.
  const wide_result change = wide_refresh_service(cfg_, &g_scratch, kAlpha, changed, &services[0]);
  ASSERT_TRUE(wide_ok(change)) << describe(change, cfg_);
  EXPECT_EQ(change.messages, 1);
  EXPECT_EQ(server_->dig(instance_text(changed), "TXT"), strings{"\"path=/new\" \"v=2\""});
  EXPECT_EQ(server_->dig(instance_text(changed), "SRV"), strings{"0 0 8081 alpha.example.test."});
  // A lease refresh of an unchanged service passes its own prerequisite.
  EXPECT_TRUE(wide_ok(wide_refresh_service(cfg_, &g_scratch, kAlpha, services[1], nullptr)));
  EXPECT_TRUE(wide_ok(wide_refresh_host(cfg_, &g_scratch, kAlpha, nullptr)));

  // Removal: each service, then its type, then the host; nothing is left.
  int removal = 0;
  // The first entry is the changed service, since that is what the zone holds by now.
  const std::vector<wide_service> now = {changed, services[1], services[2]};
  for (const auto& s : now) {
    const wide_result r = wide_release_service(cfg_, &g_scratch, kAlpha, s);
    EXPECT_TRUE(wide_ok(r)) << s.instance << ": " << describe(r, cfg_);
    // The type can go only after its instance: while one remains, the server answers YXDOMAIN.
    const wide_result t = wide_release_type(cfg_, &g_scratch, s.type);
    EXPECT_TRUE(wide_ok(t)) << s.type << ": " << describe(t, cfg_);
    removal += r.messages + t.messages;
  }
  const wide_result h = wide_release_host(cfg_, &g_scratch, kAlpha);
  EXPECT_TRUE(wide_ok(h)) << describe(h, cfg_);
  removal += h.messages;
  std::printf("measure %s: change of TXT and port: %d update message; removal of 3 services and host: %d\n",
              qtest::server_name(GetParam()), change.messages, removal);
  // Two messages for each of the three services, one for the instance and one for the type, plus
  // one for the host: 3 * 2 + 1 = 7.
  EXPECT_EQ(removal, 7);
  EXPECT_TRUE(server_->dig("_services._dns-sd._udp.example.test", "PTR").empty());
  EXPECT_TRUE(server_->dig("alpha.example.test", "A").empty());
  EXPECT_TRUE(server_->dig("alpha.example.test", "AAAA").empty());
  for (const auto& s : now) {
    EXPECT_TRUE(server_->dig(type_text(s), "PTR").empty()) << s.type;
    EXPECT_TRUE(server_->dig(instance_text(s), "SRV").empty()) << s.instance;
    EXPECT_TRUE(server_->dig(instance_text(s), "TXT").empty()) << s.instance;
  }
  wide_config_wipe(&cfg6);
}

TEST_P(WideServer, RefusedKeysLeaveTheZoneAsItWas) {
  struct row {
    const char* key;
    tsig_outcome outcome;  // of the response's TSIG
    const char* reason;    // in the message for the user
  };
  // A known key without the right to update: BIND answers REFUSED, signed;
  // Knot DNS answers NOTAUTH with BADKEY, as for a key it does not know.
  const bool knot = GetParam() == server_kind::knot;
  // The signature outcome and the response code are independent: BIND's refusal of the read key is
  // itself correctly signed, hence "verified" on a failed update. A null reason selects the looser
  // check below.
  const row rows[] = {
      {qtest::kUnknownKey, tsig_outcome::bad_key, "BADKEY"},
      {qtest::kWrongSecret, tsig_outcome::bad_sig, "BADSIG"},
      {qtest::kReadKey, knot ? tsig_outcome::bad_key : tsig_outcome::verified, knot ? "update ACL" : nullptr},
  };
  const std::string serial = server_->serial();
  for (const auto& r : rows) {
    wide_config cfg{};
    configure(&cfg, r.key);
    const wide_result res = wide_claim_host(cfg, &g_scratch, kAlpha);
    const std::string text = describe(res, cfg);
    EXPECT_FALSE(wide_ok(res)) << r.key;
    EXPECT_EQ(res.transport, exchange_status::answered);
    EXPECT_EQ(res.tsig.outcome, r.outcome) << r.key << ": " << text;
    if (r.reason != nullptr) {
      EXPECT_EQ(res.rcode, kRcodeNotAuth) << text;
      EXPECT_NE(text.find(r.reason), std::string::npos) << text;
    } else {
      // Both servers say REFUSED or NOTAUTH here; either way the message names the policy or the key.
      EXPECT_TRUE(res.rcode == kRcodeRefused || res.rcode == kRcodeNotAuth) << text;
      EXPECT_NE(text.find(wide_rcode_text(res.rcode)), std::string::npos) << text;
    }
    // The secret is what follows the last colon of the key text. Without a colon, rfind gives
    // npos, npos + 1 wraps to 0 and the whole text is taken.
    const std::string secret = std::string(r.key).substr(std::string(r.key).rfind(':') + 1);
    EXPECT_EQ(text.find(secret), std::string::npos) << "the message never shows the secret";
    wide_config_wipe(&cfg);
  }
  // One comparison after the loop covers the three refused updates together.
  EXPECT_EQ(server_->serial(), serial);
  EXPECT_TRUE(server_->dig("alpha.example.test", "A").empty());
}

TEST_P(WideServer, ClockSkewBeyondTheFudgeIsBadTime) {
  {
    // Each skew has a block of its own, so the 1000 s offset ends before the 200 s one begins. The
    // first lies beyond the fudge of 300 s, the second inside it.
    qtest::clock_skew skew(1000);
    const wide_result r = wide_claim_host(cfg_, &g_scratch, kAlpha);
    EXPECT_FALSE(wide_ok(r));
    EXPECT_EQ(r.tsig.outcome, tsig_outcome::bad_time) << describe(r, cfg_);
    EXPECT_EQ(r.rcode, kRcodeNotAuth);
    const std::string text = describe(r, cfg_);
    EXPECT_NE(text.find("BADTIME"), std::string::npos) << text;
    EXPECT_NE(text.find("clock"), std::string::npos) << text;
    EXPECT_TRUE(server_->dig("alpha.example.test", "A").empty());
  }
  {
    qtest::clock_skew skew(200);  // within the fudge of 300 s
    EXPECT_TRUE(wide_ok(wide_claim_host(cfg_, &g_scratch, kAlpha)));
  }
}

TEST_P(WideServer, ASecondHostCannotTakeAnInstanceName) {
  const wide_service web = qtest::wide_service_of("_http._tcp", "Web Page", 8080, {"path=/"});
  const wide_host beta = qtest::wide_host_of("beta");
  ASSERT_EQ(claim_all(kAlpha, {web}), 2);
  ASSERT_TRUE(wide_ok(wide_claim_host(cfg_, &g_scratch, beta)));

  // beta offers the same name, port and TXT as alpha, so the host is the only difference that can
  // decide ownership.
  const wide_result taken = wide_claim_service(cfg_, &g_scratch, beta, web);
  EXPECT_EQ(taken.transport, exchange_status::answered);
  EXPECT_EQ(taken.rcode, kRcodeYxDomain) << describe(taken, cfg_);
  EXPECT_EQ(taken.tsig.outcome, tsig_outcome::verified);
  EXPECT_EQ(taken.messages, 2) << "the claim, then the check whether the records are ours";
  EXPECT_NE(describe(taken, cfg_).find("taken"), std::string::npos);
  // Nor can it refresh or remove what is not its own.
  EXPECT_EQ(wide_refresh_service(cfg_, &g_scratch, beta, web, nullptr).rcode, kRcodeNxRrset);
  EXPECT_EQ(wide_release_service(cfg_, &g_scratch, beta, web).rcode, kRcodeNxRrset);
  EXPECT_EQ(server_->dig(instance_text(web), "SRV"), strings{"0 0 8080 alpha.example.test."});
  EXPECT_EQ(folded(server_->dig(type_text(web), "PTR")), folded({instance_text(web) + "."}));

  // The owner claiming again (a restart before its records went) takes them back.
  const wide_result again = wide_claim_service(cfg_, &g_scratch, kAlpha, web);
  EXPECT_TRUE(wide_ok(again)) << describe(again, cfg_);
  // The first message finds the name in use, the second finds that the records are alpha's own.
  // For beta the same two steps ended in YXDOMAIN.
  EXPECT_EQ(again.messages, 2);
  // And a second type cleanup while an instance remains keeps the type listed.
  EXPECT_EQ(wide_release_type(cfg_, &g_scratch, web.type).rcode, kRcodeYxDomain);
  EXPECT_EQ(server_->dig("_services._dns-sd._udp.example.test", "PTR"), strings{"_http._tcp.example.test."});
}

TEST_P(WideServer, AServerDownAtStartIsReportedThenReachedWhenItComesUp) {
  // SetUp has already started the server, so it is stopped to get a port where nothing listens.
  server_->stop();
  const auto t0 = std::chrono::steady_clock::now();
  const wide_result down = wide_claim_host(cfg_, &g_scratch, kAlpha);
  EXPECT_EQ(down.transport, exchange_status::unreachable) << describe(down, cfg_);
  // The limit lies below the 3000 ms timeout set in configure, so waiting for the deadline would
  // fail the test.
  EXPECT_LT(qtest::ms_since(t0), 2500.0) << "a refused port is reported at once, not after the deadline";
  EXPECT_NE(describe(down, cfg_).find("unreachable"), std::string::npos);
  ASSERT_TRUE(server_->start()) << server_->why();
  // cfg_ is used again unchanged, so the restarted server must come back on the same address.
  const wide_result up = wide_claim_host(cfg_, &g_scratch, kAlpha);
  EXPECT_TRUE(wide_ok(up)) << describe(up, cfg_);
  EXPECT_EQ(server_->dig("alpha.example.test", "A"), strings{"10.77.0.1"});
}

TEST_P(WideServer, AnUpdateOverTheUdpSizeGoesOverTcp) {
  wide_service big = qtest::wide_service_of("_http._tcp", "Big", 80);
  const std::string str(250, 't');
  // Four pointers to the same string, which must outlive the encoding below; the null pointer
  // added next ends the list. Each string takes 250 bytes and a length byte: 4 * 251 = 1004.
  std::vector<const char*> strs(4, str.c_str());
  strs.push_back(nullptr);
  big.txt_len = wide_txt_from_strings(strs.data(), big.txt);  // 1004 bytes of TXT
  ASSERT_EQ(big.txt_len, 1004);
  ASSERT_TRUE(wide_ok(wide_claim_host(cfg_, &g_scratch, kAlpha)));
  const wide_result r = wide_claim_service(cfg_, &g_scratch, kAlpha, big);
  ASSERT_TRUE(wide_ok(r)) << describe(r, cfg_);
  EXPECT_TRUE(r.used_tcp);
  EXPECT_EQ(r.tsig.outcome, tsig_outcome::verified);
  wire_name inst;
  ASSERT_TRUE(wide_name_from_text(instance_text(big), &inst));
  wide_resolved res;
  wide_result q;
  ASSERT_TRUE(wide_resolve(cfg_, &g_scratch, inst, &res, &q));
  // Comparing the whole TXT data also shows that four equal strings come back as four, not merged
  // into one.
  EXPECT_EQ(qtest::to_hex({res.txt, res.txt_len}), qtest::to_hex({big.txt, big.txt_len}));
}

// The last argument names the runs after their server; GoogleTest accepts only letters, digits and
// underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Servers, WideServer, ::testing::Values(server_kind::knot, server_kind::bind),
                         [](const auto& info) { return std::string(qtest::server_name(info.param)); });
