// SPDX-License-Identifier: MIT
// DNS UPDATE messages as dnspython reads them: sections, classes that mean
// add or delete, the prerequisites that decide ownership, the lease option;
// plus the names they are built from and the records parsed from answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "oracle.h"
#include "wide/tsig.h"
#include "wide/unicast.h"
#include "wide/update.h"
#include "wide/wide_area.h"

using namespace qmdns;

namespace {

// The default lease of 7200 seconds makes the builders add an OPT record to claims and refreshes;
// 0 leaves it out. With browse set, a host claim also publishes the b._dns-sd._udp pointer.
wide_zone zone_of(const char* domain, std::uint32_t lease = 7200, bool browse = false) {
  wide_zone z{};
  EXPECT_TRUE(wide_name_from_text(domain, &z.domain));
  z.ttl = 120;
  z.lease = lease;
  z.browse_domain_ptr = browse;
  return z;
}

// The message's records as dnspython prints them, one a line.
std::vector<std::string> sections(std::span<const std::uint8_t> msg) {
  const auto r = qtest::oracle({"show", qtest::to_hex(msg)});
  EXPECT_EQ(r.rc, 0) << r.out;
  std::vector<std::string> out;
  // Lines are gathered section by section in this order, so expected lists must follow it, with
  // OPT last. A line with some other prefix is dropped.
  for (const char* p : {"ZONE", "PREREQ", "UPDATE", "ADDITIONAL", "OPT"})
    for (auto& l : qtest::lines_with(r.out, std::string(p) + " ")) out.push_back(l);
  return out;
}

using lines = std::vector<std::string>;

}  // namespace

TEST(WideNames, TextFormsAndBoundaries) {
  struct row {
    std::string text;
    bool ok;
    std::size_t len;
  };
  const std::string l63(63, 'a'), l64(64, 'a');
  // 4 labels of 63 bytes take 4 * 64 + 1 = 257 bytes: one byte less in the last fits 255 only at 61.
  const std::string n255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  const row rows[] = {
      {"example.com", true, 13},   {"example.com.", true, 13}, {".", true, 1},
      {"a\\.b.c", true, 7},        {"a\\065b.c", true, 7},     {l63 + ".x", true, 67},
      {l64 + ".x", false, 0},      {n255, true, 255},          {n255 + "b", false, 0},
      {"a..b", false, 0},          {"a\\", false, 0},          {"a\\99", false, 0},
      {"a\\300.b", false, 0},
  };
  for (const auto& r : rows) {
    wire_name n;
    EXPECT_EQ(wide_name_from_text(r.text, &n), r.ok) << r.text;
    EXPECT_EQ(n.len, r.len) << r.text;
  }
  wire_name domain, type, inst;
  ASSERT_TRUE(wide_name_from_text("Example.COM", &domain));
  ASSERT_TRUE(wide_name_prepend_text("_http._tcp", domain, &type));
  ASSERT_TRUE(wide_name_prepend("My Printer 2.0", type, &inst));  // one label, dot and all
  char text[256];
  wide_name_to_text(inst, text, sizeof text);
  EXPECT_STREQ(text, "My Printer 2\\.0._http._tcp.Example.COM");
  wire_name back, lower;
  ASSERT_TRUE(wide_name_from_text(text, &back));
  EXPECT_TRUE(wire_name_equal(back, inst));
  ASSERT_TRUE(wide_name_from_text("my printer 2\\.0._HTTP._tcp.example.com", &lower));
  EXPECT_TRUE(wire_name_equal(lower, inst));
  EXPECT_TRUE(wide_name_under(inst, domain));
  EXPECT_FALSE(wide_name_under(domain, inst));
  EXPECT_FALSE(wide_name_prepend(std::string(64, 'x'), domain, &back));
}

TEST(WideUpdate, ServiceClaimRefreshRelease) {
  const wide_zone zone = zone_of("example.test");
  const wide_host host = qtest::wide_host_of("alpha");
  const wide_service svc = qtest::wide_service_of("_http._tcp", "Web Page", 8080, {"path=/", "v=2"});
  const wide_service old = qtest::wide_service_of("_http._tcp", "Web Page", 80, {"path=/old"});
  std::uint8_t buf[4096];
  struct row {
    update_kind kind;
    const wide_service* previous;
    lines expect;
  };
  // Option code 2, then the lease as 32 bits in hex: 0x1c20 is 7200.
  const std::string opt = "OPT 2 00001c20";  // lease 7200 s
  // A claim requires that the instance name does not exist yet. A refresh requires the SRV as
  // published before, port 80 from old, then replaces SRV and TXT whole. A release deletes one PTR
  // by value, since other instances share that set, and everything at the instance name. It leaves
  // the _services pointer, which other instances may still need, and carries no lease.
  const row rows[] = {
      {update_kind::claim, nullptr,
       {"ZONE example.test. IN SOA", "PREREQ Web\\032Page._http._tcp.example.test. 0 NONE ANY",
        "UPDATE _services._dns-sd._udp.example.test. 120 IN PTR _http._tcp.example.test.",
        "UPDATE _http._tcp.example.test. 120 IN PTR Web\\032Page._http._tcp.example.test.",
        "UPDATE Web\\032Page._http._tcp.example.test. 120 IN SRV 0 0 8080 alpha.example.test.",
        "UPDATE Web\\032Page._http._tcp.example.test. 120 IN TXT \"path=/\" \"v=2\"", opt}},
      {update_kind::refresh, &old,
       {"ZONE example.test. IN SOA",
        "PREREQ Web\\032Page._http._tcp.example.test. 0 IN SRV 0 0 80 alpha.example.test.",
        "UPDATE Web\\032Page._http._tcp.example.test. 0 ANY SRV",
        "UPDATE Web\\032Page._http._tcp.example.test. 0 ANY TXT",
        "UPDATE _services._dns-sd._udp.example.test. 120 IN PTR _http._tcp.example.test.",
        "UPDATE _http._tcp.example.test. 120 IN PTR Web\\032Page._http._tcp.example.test.",
        "UPDATE Web\\032Page._http._tcp.example.test. 120 IN SRV 0 0 8080 alpha.example.test.",
        "UPDATE Web\\032Page._http._tcp.example.test. 120 IN TXT \"path=/\" \"v=2\"", opt}},
      {update_kind::release, nullptr,
       {"ZONE example.test. IN SOA",
        "PREREQ Web\\032Page._http._tcp.example.test. 0 IN SRV 0 0 8080 alpha.example.test.",
        "UPDATE _http._tcp.example.test. 0 NONE PTR Web\\032Page._http._tcp.example.test.",
        "UPDATE Web\\032Page._http._tcp.example.test. 0 ANY ANY"}},
  };
  for (const auto& r : rows) {
    const std::size_t len = build_service_update(buf, 0x1234, zone, host, svc, r.previous, r.kind);
    ASSERT_GT(len, 0u);
    // The opcode sits in bits 3 to 6, below the response bit. A request has 0x28 here, and 0x28 >>
    // 3 is 5; with the response bit set the result would be 21.
    EXPECT_EQ(buf[2] >> 3, 5) << "opcode UPDATE";
    EXPECT_EQ(sections({buf, len}), r.expect) << static_cast<int>(r.kind);
  }
  // A previous under another instance name is no refresh: that is a release and a claim.
  const wide_service renamed = qtest::wide_service_of("_http._tcp", "Other", 80);
  // Length 0 is how the builder refuses. The prerequisite and deletions apply to a single instance
  // name, so the records under the old name would stay behind.
  EXPECT_EQ(build_service_update(buf, 1, zone, host, svc, &renamed, update_kind::refresh), 0u);
}

// RFC 6763 §7.1: a PTR under _sub of the type for each subtype, beside the
// type's own; a change of subtypes deletes the old ones and adds the new in
// one message, applied in order (RFC 2136 §3.4.2).
TEST(WideUpdate, SubtypesAreRegisteredChangedAndReleased) {
  const wide_zone zone = zone_of("example.test");
  const wide_host host = qtest::wide_host_of("alpha");
  const wide_service svc = qtest::wide_service_of("_ipp._tcp", "Printer", 631, {"rp=print"}, {"_printer"});
  const wide_service old = qtest::wide_service_of("_ipp._tcp", "Printer", 631, {"rp=print"}, {"_printer", "_color"});
  std::uint8_t buf[4096];
  const std::string ptr = " PTR Printer._ipp._tcp.example.test.";
  const auto with = [](const lines& all, const std::string& prefix) {
    lines out;
    for (const auto& l : all)
      if (l.find("._sub.") != std::string::npos && l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  };
  std::size_t len = build_service_update(buf, 1, zone, host, svc, nullptr, update_kind::claim);
  EXPECT_EQ(with(sections({buf, len}), "UPDATE"), (lines{"UPDATE _printer._sub._ipp._tcp.example.test. 120 IN" + ptr}));
  len = build_service_update(buf, 1, zone, host, svc, &old, update_kind::refresh);
  EXPECT_EQ(with(sections({buf, len}), "UPDATE"),
            (lines{"UPDATE _printer._sub._ipp._tcp.example.test. 0 NONE" + ptr,
                   "UPDATE _color._sub._ipp._tcp.example.test. 0 NONE" + ptr,
                   "UPDATE _printer._sub._ipp._tcp.example.test. 120 IN" + ptr}));
  len = build_service_update(buf, 1, zone, host, old, nullptr, update_kind::release);
  EXPECT_EQ(with(sections({buf, len}), "UPDATE"),
            (lines{"UPDATE _printer._sub._ipp._tcp.example.test. 0 NONE" + ptr,
                   "UPDATE _color._sub._ipp._tcp.example.test. 0 NONE" + ptr}));
  // A subtype is one label, whatever it holds.
  const wide_service dotted = qtest::wide_service_of("_ipp._tcp", "Printer", 631, {}, {"a.b"});
  len = build_service_update(buf, 1, zone, host, dotted, nullptr, update_kind::claim);
  EXPECT_EQ(with(sections({buf, len}), "UPDATE"), (lines{"UPDATE a\\.b._sub._ipp._tcp.example.test. 120 IN" + ptr}));
}

TEST(WideUpdate, HostRecordsAndTheBrowsingDomain) {
  const wide_zone zone = zone_of("example.test", 0, true);
  const wide_host host = qtest::wide_host_of("alpha", true, 2);
  const wide_host v6_only = qtest::wide_host_of("alpha", false, 1);
  std::uint8_t buf[4096];
  std::size_t len = build_host_update(buf, 1, zone, host, nullptr, update_kind::claim);
  // The browsing-domain record is one of its own, not the host's: it has an owner of its own.
  EXPECT_EQ(sections({buf, len}),
            (lines{"ZONE example.test. IN SOA", "PREREQ alpha.example.test. 0 NONE ANY",
                   "UPDATE alpha.example.test. 120 IN A 10.77.0.1", "UPDATE alpha.example.test. 120 IN AAAA fd00:77::1",
                   "UPDATE alpha.example.test. 120 IN AAAA fd00:77::2"}))
      << "no lease option with lease 0";
  struct row {
    update_kind kind;
    lines expect;
  };
  const std::string ptr = "b._dns-sd._udp.example.test. ";
  const row rows[] = {
      // Added only where there is none: NOERROR then says this host put it there.
      {update_kind::claim,
       {"ZONE example.test. IN SOA", "PREREQ " + ptr + "0 NONE PTR", "UPDATE " + ptr + "120 IN PTR example.test."}},
      {update_kind::refresh, {"ZONE example.test. IN SOA", "UPDATE " + ptr + "120 IN PTR example.test."}},
      // Deleted only while no service of any host is listed in the domain.
      {update_kind::release,
       {"ZONE example.test. IN SOA", "PREREQ _services._dns-sd._udp.example.test. 0 NONE ANY",
        "UPDATE " + ptr + "0 NONE PTR example.test."}},
  };
  for (const row& r : rows) {
    len = build_browse_domain_update(buf, 1, zone, r.kind);
    EXPECT_EQ(sections({buf, len}), r.expect) << static_cast<int>(r.kind);
  }
  // An address change: proven ours by the IPv6 set published before.
  len = build_host_update(buf, 1, zone, host, &v6_only, update_kind::refresh);
  const lines refresh = sections({buf, len});
  ASSERT_GE(refresh.size(), 4u);
  EXPECT_EQ(refresh[1], "PREREQ alpha.example.test. 0 IN AAAA fd00:77::1");
  EXPECT_EQ(refresh[2], "UPDATE alpha.example.test. 0 ANY A");
  EXPECT_EQ(refresh[3], "UPDATE alpha.example.test. 0 ANY AAAA");
  len = build_host_update(buf, 1, zone, host, nullptr, update_kind::release);
  EXPECT_EQ(sections({buf, len}),
            (lines{"ZONE example.test. IN SOA", "PREREQ alpha.example.test. 0 IN A 10.77.0.1",
                   "UPDATE alpha.example.test. 0 ANY A", "UPDATE alpha.example.test. 0 ANY AAAA"}));
  const wide_host none = qtest::wide_host_of("alpha", false, 0);
  EXPECT_EQ(build_host_update(buf, 1, zone, none, nullptr, update_kind::claim), 0u);
}

TEST(WideUpdate, TypeCleanupAndLimits) {
  const wide_zone zone = zone_of("example.test");
  std::uint8_t buf[4096];
  std::size_t len = build_type_cleanup(buf, 1, zone, "_ipp._tcp");
  EXPECT_EQ(sections({buf, len}),
            (lines{"ZONE example.test. IN SOA", "PREREQ _ipp._tcp.example.test. 0 NONE ANY",
                   "UPDATE _services._dns-sd._udp.example.test. 0 NONE PTR _ipp._tcp.example.test."}));
  // The largest service fits the request buffer, its four subtypes changed
  // and its signature included; a smaller buffer fails whole.
  const std::string s1(63, '1'), s2(63, '2'), s3(63, '3'), s4(63, '4'), s5(63, '5'), s6(63, '6'), s7(63, '7'),
      s8(63, '8');
  wide_service big = qtest::wide_service_of("_http._tcp", std::string(63, 'i').c_str(), 1, {},
                                            {s1.c_str(), s2.c_str(), s3.c_str(), s4.c_str()});
  wide_service before = qtest::wide_service_of("_http._tcp", std::string(63, 'i').c_str(), 1, {},
                                               {s5.c_str(), s6.c_str(), s7.c_str(), s8.c_str()});
  std::memset(big.txt, 'x', sizeof big.txt);
  for (std::size_t at = 0; at < sizeof big.txt; at += 256) big.txt[at] = static_cast<std::uint8_t>(std::min<std::size_t>(255, sizeof big.txt - at - 1));
  big.txt_len = sizeof big.txt;
  const wide_zone long_zone = zone_of((std::string(63, 'z') + "." + std::string(63, 'y')).c_str());
  const wide_host host = qtest::wide_host_of(std::string(63, 'h').c_str(), true, 4);
  static std::uint8_t most[kWideRequestMax];
  len = build_service_update(most, 1, long_zone, host, big, &before, update_kind::refresh);
  EXPECT_GT(len, 4096u);
  EXPECT_EQ(sections({most, len}).size(), 17u);
  tsig_key key{};
  const char* why = nullptr;
  ASSERT_TRUE(tsig_parse_key("hmac-sha512:" + std::string(63, 'k') + "." + std::string(63, 'k') +
                                 ":MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=",
                             &key, &why))
      << why;
  tsig_request signed_as;
  EXPECT_GT(tsig_sign(most, len, key, 1, &signed_as), len);
  EXPECT_EQ(build_service_update({most, len - 1}, 1, long_zone, host, big, &before, update_kind::refresh), 0u);
  // Names that do not fit 255 bytes are refused, not cut.
  const wide_zone huge = zone_of((std::string(63, 'z') + "." + std::string(63, 'y') + "." + std::string(63, 'x')).c_str());
  EXPECT_EQ(build_service_update(buf, 1, huge, host, big, nullptr, update_kind::claim), 0u);
}

TEST(WideRecords, ParsesAnswersWithCompression) {
  // A hand-made response: PTR answer, SRV, TXT and A in the additional section,
  // names compressed against the question.
  const std::vector<std::uint8_t> msg = qtest::from_hex(
      "abcd84000001000100000003"
      "055f68747470045f746370076578616d706c65047465737400000c0001"  // question at 0x0c
      "c00c000c000100000078000603576562c00c"                             // 0x29: PTR -> Web.<q> (0x35)
      "c0350021000100000078000e0000000a1f90056170686132c017"              // 0x3b: SRV 0 10 8080 apha2 (0x4d)
      "c0350010000100000078000403763d32"                                 // 0x55: TXT "v=2"
      "c04d000100010000007800040a4d0001");                               // 0x65: A 10.77.0.1
  wide_record recs[8];
  // The count spans the answer and additional sections, one PTR and three more records; the
  // question is not counted.
  ASSERT_EQ(wide_parse_records(msg, recs), 4);
  char text[256];
  wide_name_to_text(recs[0].target, text, sizeof text);
  EXPECT_STREQ(text, "Web._http._tcp.example.test");
  EXPECT_EQ(recs[1].type, kRrSrv);
  EXPECT_EQ(recs[1].port, 8080);
  EXPECT_EQ(recs[1].weight, 10);
  wide_name_to_text(recs[1].target, text, sizeof text);
  EXPECT_STREQ(text, "apha2.example.test");
  EXPECT_EQ(recs[2].txt_len, 4u);
  // txt_at is an offset into the message, not a copy of the text, so the message must be kept as
  // long as the record is used. The first byte there is the string's length, which is why txt_len
  // is 4 for "v=2".
  EXPECT_EQ(msg[recs[2].txt_at + 1], 'v');
  EXPECT_EQ(recs[3].addr[0], 10);
  // This owner takes two jumps: c04d leads into the SRV's data, where apha2 ends in c017, pointing
  // at example.test in the question.
  wide_name_to_text(recs[3].owner, text, sizeof text);
  EXPECT_STREQ(text, "apha2.example.test");
  // Every cut is read safely; a forward or looping pointer is malformed.
  for (std::size_t n = 12; n < msg.size(); ++n) EXPECT_LT(wide_parse_records({msg.data(), n}, recs), 4) << n;
  auto loop = msg;
  // The owner's pointer c00c at 0x29 becomes c029, its own position. A reader that followed it
  // without a check would not finish.
  loop[0x2a] = 0x29;  // the PTR's owner points at itself
  EXPECT_EQ(wide_parse_records(loop, recs), -1);
}

TEST(UnicastServer, AddressForms) {
  struct row {
    const char* text;
    const char* expect;  // as unicast_server_text gives it back; nullptr: refused
  };
  // A port after an IPv6 address needs brackets, since a bare colon could belong to the address;
  // IPv4 takes no brackets. Ports run from 1 to 65535, and host names are not looked up.
  const row rows[] = {
      {"192.0.2.1", "192.0.2.1:53"},         {"192.0.2.1:5300", "192.0.2.1:5300"},
      {"2001:db8::1", "[2001:db8::1]:53"},   {"[2001:db8::1]:5300", "[2001:db8::1]:5300"},
      {"[2001:db8::1]", "[2001:db8::1]:53"}, {"::1", "[::1]:53"},
      {"192.0.2.1:0", nullptr},              {"192.0.2.1:65536", nullptr},
      {"192.0.2.1:", nullptr},               {"[192.0.2.1]:53", nullptr},
      {"[2001:db8::1]x", nullptr},           {"ns.example.test", nullptr},
      {"", nullptr},                         {"2001:db8::1:53x", nullptr},
  };
  for (const auto& r : rows) {
    unicast_server s;
    const bool ok = unicast_parse_server(r.text, 53, &s);
    EXPECT_EQ(ok, r.expect != nullptr) << r.text;
    // A text accepted against expectation has already failed above; going on would compare with a
    // null pointer.
    if (!ok || r.expect == nullptr) continue;
    char text[64];
    unicast_server_text(s, text, sizeof text);
    EXPECT_STREQ(text, r.expect) << r.text;
  }
}

TEST(WideUpdate, TheGrantedLeaseIsReadFromTheAnswer) {
  // Header (one additional), then an OPT whose options are a cookie and the lease.
  const std::string head = "123428000000000000000001";  // ID, UPDATE response, one additional record
  const std::string opt = "00" "0029" "04d0" "00000000";   // root, OPT, payload 1232, no flags
  // The options take 0x14 = 20 bytes: 4 + 8 for the cookie and 4 + 4 for the lease. The reader has
  // to step over the cookie by its length to reach 0x0e10 = 3600.
  const auto with_lease = qtest::from_hex(head + opt + "0014" + "000a00080102030405060708" + "0002000400000e10");
  EXPECT_EQ(wide_granted_lease(with_lease), 3600u);
  // The 8 byte form of the option holds two times, 0x258 = 600 and 0x15180 = 86400. The first is
  // the lease for ordinary records and the one returned.
  const auto key_lease = qtest::from_hex(head + opt + "000c" + "00020008" + "00000258" + "00015180");
  EXPECT_EQ(wide_granted_lease(key_lease), 600u);
  const auto none = qtest::from_hex("123428000000000000000000");
  EXPECT_EQ(wide_granted_lease(none), 0u);
  // The lease is the last thing in the message, so each cut damages it or what leads to it, and
  // the result is 0, the same as for no lease.
  for (std::size_t n = 0; n < with_lease.size(); ++n) EXPECT_EQ(wide_granted_lease({with_lease.data(), n}), 0u) << n;
}
