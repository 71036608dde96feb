// SPDX-License-Identifier: MIT
// Responses fed to process_incoming: the walk over the message, the defence
// of the host name, and what is captured while browsing. No socket is open
// (g_ctx.sockets.sock4 stays -1), so a rename announces nothing; browsing is switched on
// by setting the flag.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/dispatch.h"
#include "api/context.h"
#include "context.h"
#include "sender.h"
#include "browser/browser.h"
#include "loop/loop.h"
#include "mdns.h"
#include "responder/probe.h"
#include "responder/tiebreak.h"
#include "responder/conflict.h"
#include "wire.h"

using namespace qmdns;
using qtest::a_rec;
using qtest::ptr_rec;
using qtest::raw_record;
using qtest::rdata_aaaa;
using qtest::srv_rec;
using qtest::txt_rec;

namespace {

// Builds DNS response messages byte by byte and hands them to process_incoming, then reads the
// outcome from g_ctx: the browse cache, the host name and the conflict count. The fixture resets
// that shared state around each test and holds the lock only while touching it, never across feed,
// which takes it through the dispatch and checks that it came back free. Tests that depend on time
// move g_mono_offset_ms instead of sleeping, and set it back to 0 because it outlives the test.
// The browsing flag decides whether records are captured; conflicts are looked for either way.
constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33;
constexpr const char* kOwnAddr = "10.77.0.1";
constexpr const char* kPeer = "10.77.0.2";

// The default port 5353 is the multicast DNS port, so a plain from4 sender passes the source port
// check that ResponsesNoResponderSendsAreIgnored exercises.
sender_info from4(const char* addr, int port = 5353) { return qtest::sender(addr, port); }
sender_info from6(const char* addr, unsigned scope) { return qtest::sender(addr, 5353, scope); }

// A response with a question section put in front of its answers.
std::vector<std::uint8_t> with_question(std::vector<std::uint8_t> msg, const std::vector<std::uint8_t>& question) {
  // Low byte of the count at offsets 4 and 5; the question goes in at 12, directly after the fixed
  // header. Everything behind the header moves by the question's length, so a compression pointer
  // inside msg would no longer hit its name.
  msg[5] = 1;  // QDCOUNT
  msg.insert(msg.begin() + 12, question.begin(), question.end());
  return msg;
}

std::vector<std::uint8_t> question_bytes(const std::string& name, std::uint16_t type) {
  std::vector<std::uint8_t> q;
  qtest::put_name(q, name);
  qtest::put_u16(q, type);
  // Class 1 is IN, with the top bit clear.
  qtest::put_u16(q, 1);
  return q;
}

// Finds the first entry with this type and exactly this spelling, or nullptr; strcmp makes the
// lookup case-sensitive although DNS names are not. The result points into the cache array itself,
// so read it before another feed or a removal changes the entries.
const browse_entry* cached(std::uint16_t type, const char* name) {
  for (int i = 0; i < g_ctx.browser.cache.count; ++i)
    if (g_ctx.browser.cache.entries[i].rrtype == type && std::strcmp(g_ctx.browser.cache.entries[i].name, name) == 0) return &g_ctx.browser.cache.entries[i];
  return nullptr;
}

class Response : public ::testing::Test {
 protected:
  // The socket check comes first and ends the setup on failure, since with an open socket a rename
  // could send real announcements. The host and the cache are then reset under the lock, which is
  // released when SetUp returns and so is free for the first feed.
  void SetUp() override {
    lock_frame();
    ASSERT_EQ(g_ctx.sockets.sock4.load(), -1);
    lock_hold hold;
    qtest::reset_host_locked(kOwnAddr);
    g_ctx.browser.browsing.store(0);
    qtest::clear_browse_locked();
  }
  // g_ctx is global and survives the fixture, so a name such as quenlith-2 left by a rename would
  // break the next user of the default name. The clock offset and the port are not restored here;
  // tests that change them do it themselves.
  void TearDown() override {
    lock_hold hold;
    g_ctx.browser.browsing.store(0);
    copy_text(g_ctx.responder.host.hostname, kDefaultHostname);
    g_ctx.responder.probe.conflict_count = 0;
    qtest::clear_browse_locked();
  }

  // Hands msg to the dispatch and checks that g_lock was released on the way out.
  static void feed(const std::vector<std::uint8_t>& msg, const sender_info& from = from4(kPeer)) {
    // Call this without holding g_lock. A trylock that returns 0 has taken the mutex, hence the
    // unlock after the check. A failing ASSERT returns from feed only, so the calling test still
    // runs on to its own cleanup.
    process_incoming(qmdns::g_ctx, msg.data(), msg.size(), &from);
    ASSERT_EQ(pthread_mutex_trylock(&g_lock), 0) << "g_lock still held after a response";
    pthread_mutex_unlock(&g_lock);
  }
  static void browse(bool on) { g_ctx.browser.browsing.store(on ? 1 : 0); }
  // Returns a copy made under the lock, so a later rename does not alter a value already fetched.
  static std::string hostname() {
    lock_hold hold;
    return g_ctx.responder.host.hostname;
  }
};

// ---- the walk --------------------------------------------------------------------------

TEST_F(Response, AnswersAreReadAfterAWellFormedQuestion) {
  browse(true);
  feed(with_question(qtest::make_response(0, {ptr_rec("_http._tcp.local", "web._http._tcp.local")}),
                     question_bytes("_http._tcp.local", PTR)));
  const browse_entry* e = cached(PTR, "_http._tcp.local");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->target, "web._http._tcp.local");
}

TEST_F(Response, MalformedQuestionChangesNothing) {
  browse(true);
  // A length byte of 0x40 cannot start a name.
  std::vector<std::uint8_t> bad_question = qtest::hex("40 61 00 00 0c 00 01");
  // The second answer would force a rename if it were read, so the unchanged name and count show
  // that the whole message was dropped, not just the PTR record.
  feed(with_question(qtest::make_response(0, {ptr_rec("_http._tcp.local", "web._http._tcp.local"),
                                              a_rec("quenlith.local", "192.0.2.7")}),
                     bad_question));
  EXPECT_EQ(g_ctx.browser.cache.count, 0);
  EXPECT_EQ(hostname(), "quenlith");
  EXPECT_EQ(g_ctx.responder.probe.conflict_count, 0);
}

TEST_F(Response, WalkStopsAtTheFirstBrokenRecordKeepingEarlierOnes) {
  browse(true);
  std::vector<std::uint8_t> good = qtest::make_response(0, {a_rec("first.local", "192.0.2.1")});
  struct row {
    const char* what;
    std::vector<std::uint8_t> tail;  // bytes after the first, good record
  };
  std::vector<std::uint8_t> owner_only;
  qtest::put_name(owner_only, "second.local");
  std::vector<std::uint8_t> short_fixed = owner_only;
  // Type, class and TTL take 8 bytes; the ninth is the first half of RDLENGTH, so the length
  // cannot be read.
  short_fixed.insert(short_fixed.end(), {0, 1, 0, 1, 0, 0, 0, 120, 0});  // 9 of the 10 fixed bytes
  std::vector<std::uint8_t> rdata_past_end = owner_only;
  // RDLENGTH says 4 but only the three bytes 192, 0, 2 follow.
  rdata_past_end.insert(rdata_past_end.end(), {0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 192, 0, 2});
  const row rows[] = {
      {"ANCOUNT larger than the records present", {}},
      {"malformed owner name", qtest::hex("40 61 00 00 01 00 01 00 00 00 78 00 04 c0 00 02 02")},
      {"fewer than 10 bytes after the owner", short_fixed},
      {"RDATA past the end", rdata_past_end},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      // Emptied for each row, so that a count of 1 proves this row's good record was stored and
      // not one left over. The inner scope frees the lock before feed.
      lock_hold hold;
      qtest::clear_browse_locked();
    }
    std::vector<std::uint8_t> msg = good;
    // Three records are promised while at most one broken one follows the good one, so the walk
    // has to stop at the damage or at the end of the data, not because the count ran out.
    msg[7] = 3;  // ANCOUNT
    msg.insert(msg.end(), r.tail.begin(), r.tail.end());
    feed(msg);
    EXPECT_EQ(g_ctx.browser.cache.count, 1);
    EXPECT_NE(cached(A, "first.local"), nullptr);
  }
}

// ---- the host name -------------------------------------------------------------------------

TEST_F(Response, OwnAddressInAnyLetterCaseIsNoConflict) {
  // The owner matches our name whatever its case, but the address is the one we publish, so the
  // record says nothing that contradicts us.
  for (const char* owner : {"quenlith.local", "QUENLITH.LOCAL", "QuenLith.Local"}) {
    SCOPED_TRACE(owner);
    feed(qtest::make_response(0, {a_rec(owner, kOwnAddr)}));
    EXPECT_EQ(hostname(), "quenlith");
    EXPECT_EQ(g_ctx.responder.probe.conflict_count, 0);
  }
}

TEST_F(Response, AnotherAddressRenamesAndIgnoresTheRestOfTheMessage) {
  browse(true);
  feed(qtest::make_response(0, {a_rec("Quenlith.local", "192.0.2.7"), ptr_rec("_http._tcp.local", "x._http._tcp.local"),
                                a_rec("quenlith-2.local", "192.0.2.8")}));
  EXPECT_EQ(hostname(), "quenlith-2");
  EXPECT_EQ(g_ctx.responder.probe.conflict_count, 1);
  EXPECT_EQ(g_ctx.browser.cache.count, 0) << "records after the conflict were handled";

  // The same claim in a message of its own does count, and the number is raised from 2 to 3 rather
  // than a second suffix being added.
  feed(qtest::make_response(0, {a_rec("quenlith-2.local", "192.0.2.8")}));
  EXPECT_EQ(hostname(), "quenlith-3");
  EXPECT_EQ(g_ctx.responder.probe.conflict_count, 2);
}

TEST_F(Response, LabelSetByTheApplicationIsRenamedToo) {
  {
    lock_hold hold;
    copy_text(g_ctx.responder.host.hostname, "office");
  }
  feed(qtest::make_response(0, {a_rec("office.local", "192.0.2.7")}));
  EXPECT_EQ(hostname(), "office-2") << "the label is kept, with a number";
}

TEST_F(Response, NoConflictFromAaaaAdditionalOrMalformedA) {
  browse(true);
  // Class 0x8001 is IN with the cache-flush bit, which a responder sets on records it holds to be
  // unique.
  raw_record aaaa{"quenlith.local", AAAA, 0x8001, 120, std::vector<std::uint8_t>(16, 0x20)};
  // Five bytes of RDATA where an A record has exactly four; the first four alone would read as
  // another host's address.
  raw_record a5{"quenlith.local", A, 0x8001, 120, {192, 0, 2, 7, 1}};
  feed(qtest::make_response(0, {aaaa, a5}, {a_rec("quenlith.local", "192.0.2.7")}));
  EXPECT_EQ(hostname(), "quenlith");
  EXPECT_EQ(g_ctx.responder.probe.conflict_count, 0);
  EXPECT_EQ(g_ctx.browser.cache.count, 0) << "records for our own name are never captured";
}

// Our own announcement, still queued when the address changed, comes back
// through multicast loopback with the address we published a moment ago.
TEST_F(Response, OwnEarlierAddressRightAfterAChangeIsNoConflict) {
  {
    lock_hold hold;
    set_addr_locked(qmdns::g_ctx.responder.host, "10.77.0.5");
  }
  feed(qtest::make_response(0, {a_rec("quenlith.local", kOwnAddr)}));
  EXPECT_EQ(hostname(), "quenlith");
  EXPECT_EQ(g_ctx.responder.probe.conflict_count, 0);

  feed(qtest::make_response(0, {a_rec("quenlith.local", "10.77.0.99")}));
  EXPECT_EQ(hostname(), "quenlith-2") << "an address we never held is another host's claim";
}

// Our address (10.77.0.6) sorts after the claimant's (RFC 6762, 8.2), so
// the first claim is defended; the claimant still claiming after that wins.
TEST_F(Response, EarlierAddressLongAfterTheChangeIsAClaim) {
  {
    lock_hold hold;
    set_addr_locked(qmdns::g_ctx.responder.host, "10.77.0.6");
  }
  const std::int64_t later = static_cast<std::int64_t>(kRecentAddrMs) + 5000;
  g_mono_offset_ms.store(later);
  feed(qtest::make_response(0, {a_rec("quenlith.local", kOwnAddr)}));
  EXPECT_EQ(hostname(), "quenlith") << "defended";
  // The second claim arrives 200 ms after the grace period that the defence opened. By then the
  // claimant has had its chance to give way, so this time we take a new name although our address
  // sorts later.
  g_mono_offset_ms.store(later + static_cast<std::int64_t>(kDefendGraceMs) + 200);
  feed(qtest::make_response(0, {a_rec("quenlith.local", kOwnAddr)}));
  g_mono_offset_ms.store(0);
  EXPECT_EQ(hostname(), "quenlith-2");
}

// ---- capture ------------------------------------------------------------------------------

std::vector<std::uint8_t> four_records() {
  // One complete service as a browser needs it: the PTR names the instance, the SRV gives its port
  // and host, the TXT its strings and the A the host's address. Other tests rely on this making
  // exactly four cache entries.
  return qtest::make_response(0, {ptr_rec("_http._tcp.local", "web._http._tcp.local"),
                                  srv_rec("web._http._tcp.local", 8080, "peer.local"),
                                  txt_rec("web._http._tcp.local", {"a=1", "b=2"}), a_rec("peer.local", kPeer, 120)});
}

TEST_F(Response, NothingIsCapturedWhileNotBrowsing) {
  feed(four_records());
  EXPECT_EQ(g_ctx.browser.cache.count, 0);
  feed(qtest::make_response(0, {a_rec("quenlith.local", "192.0.2.7")}));
  EXPECT_EQ(hostname(), "quenlith-2") << "conflicts are detected with the browser off";
}

TEST_F(Response, CapturesPtrSrvTxtAndAWithTheSender) {
  browse(true);
  feed(four_records());
  ASSERT_EQ(g_ctx.browser.cache.count, 4);
  const browse_entry* ptr = cached(PTR, "_http._tcp.local");
  const browse_entry* srv = cached(SRV, "web._http._tcp.local");
  const browse_entry* txt = cached(TXT, "web._http._tcp.local");
  const browse_entry* a = cached(A, "peer.local");
  // Ends the test here if a lookup failed, since the lines below dereference all four pointers.
  ASSERT_TRUE(ptr && srv && txt && a);
  EXPECT_STREQ(ptr->target, "web._http._tcp.local");
  EXPECT_EQ(ptr->ttl, 4500u);
  EXPECT_EQ(srv->port, 8080);
  EXPECT_STREQ(srv->target, "peer.local");
  EXPECT_EQ(qtest::txt_strings(*txt), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_STREQ(a->ip, kPeer);
  for (const browse_entry* e : {ptr, srv, txt, a}) EXPECT_STREQ(e->from, kPeer);
}

TEST_F(Response, PtrTargetGivenAsACompressionPointerIsStoredExpanded) {
  browse(true);
  // With no records this is only the 12-byte header, which is why the owner name appended next
  // starts at offset 12.
  std::vector<std::uint8_t> msg = qtest::make_response(0, {});
  msg[7] = 1;
  qtest::put_name(msg, "_http._tcp.local");  // owner at offset 12
  qtest::put_u16(msg, PTR);
  qtest::put_u16(msg, 1);
  qtest::put_u32(msg, 4500);
  // RDLENGTH counts the bytes as sent: one length byte, three letters and a two-byte pointer make
  // 6, although the expanded name is longer.
  qtest::put_u16(msg, 6);
  msg.insert(msg.end(), {3, 'w', 'e', 'b', 0xC0, 12});
  feed(msg);
  const browse_entry* e = cached(PTR, "_http._tcp.local");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->target, "web._http._tcp.local");
}

TEST_F(Response, ShortSrvIsPassedOverAndTheNextRecordRead) {
  browse(true);
  // An SRV needs 6 bytes of priority, weight and port before its target; here the port is cut in
  // half. RDLENGTH is honest about the 5 bytes, so the start of the next record is still known and
  // the walk can go on, unlike after a record that breaks the framing.
  raw_record short_srv{"web._http._tcp.local", SRV, 0x8001, 120, {0, 0, 0, 0, 0x1f}};
  feed(qtest::make_response(0, {short_srv, a_rec("peer.local", kPeer)}));
  EXPECT_EQ(cached(SRV, "web._http._tcp.local"), nullptr);
  EXPECT_NE(cached(A, "peer.local"), nullptr);
}

// The cache keeps a TXT record's strings as they came, whatever bytes they
// hold; the rows' "txt" field joins them with ";" as before.
TEST_F(Response, TxtStringsAreKeptAsSent) {
  browse(true);
  // 255 is the longest string a single length byte can announce.
  const std::string s255(255, 'x');
  using strings = std::vector<std::string>;
  struct row {
    const char* what;
    std::vector<std::uint8_t> rdata;
    strings kept;
    std::string joined;
  };
  // Joining puts a ";" before a string only once the text is non-empty, so a leading empty string
  // vanishes ("a") while a trailing one shows ("a;"). In the last row each string costs one byte
  // more than its text: 3 * 256 + 3 = 771, and another 256 would make 1027, over 1023. Keeping
  // stops there, so "z" is left out although it would fit. The binary row passes a length of 6
  // because the zero byte would otherwise end the literal.
  const row rows[] = {
      {"two strings", qtest::rdata_txt({"a=1", "b=2"}), {"a=1", "b=2"}, "a=1;b=2"},
      {"a semicolon inside a value", qtest::rdata_txt({"semi=a;b", "flag"}), {"semi=a;b", "flag"}, "semi=a;b;flag"},
      {"binary, a zero byte included", qtest::rdata_txt({std::string("bin=\0\xff", 6)}),
       {std::string("bin=\0\xff", 6)}, std::string("bin=\0\xff", 6)},
      {"empty string between", qtest::rdata_txt({"a", "", "b"}), {"a", "", "b"}, "a;;b"},
      {"leading empty string", qtest::rdata_txt({"", "a"}), {"", "a"}, "a"},
      {"trailing empty string", qtest::rdata_txt({"a", ""}), {"a", ""}, "a;"},
      {"RDLENGTH 0", {}, {}, ""},
      {"first string runs past RDATA", qtest::hex("05 61 62"), {}, ""},
      {"later string runs past RDATA", qtest::hex("03 61 62 63 09 78"), {"abc"}, "abc"},
      {"over 1023 bytes: whole strings only", qtest::rdata_txt({s255, s255, s255, "yy", s255, "z"}),
       {s255, s255, s255, "yy"}, s255 + ";" + s255 + ";" + s255 + ";yy"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    feed(qtest::make_response(0, {{"t.local", TXT, 0x8001, 4500, r.rdata}}));
    const browse_entry* e = cached(TXT, "t.local");
    ASSERT_NE(e, nullptr) << "a TXT record is stored even when its text is empty";
    EXPECT_EQ(qtest::txt_strings(*e), r.kept);
    EXPECT_EQ(qtest::txt_joined(*e), r.joined);
    lock_hold hold;
    // Each row stores the same name and type, so the entry is removed to keep one row's strings
    // from answering for the next. It is the only entry, hence index 0. The hold ends with the
    // loop body, before the next feed.
    browse_remove_locked(qmdns::g_ctx.browser.cache, 0);
  }
}

TEST_F(Response, ZeroTtlWithdrawsTheCachedRecord) {
  browse(true);
  feed(qtest::make_response(0, {a_rec("peer.local", kPeer), ptr_rec("_http._tcp.local", "web._http._tcp.local")}));
  ASSERT_EQ(g_ctx.browser.cache.count, 2);
  // TTL 0 is a goodbye. The owner is spelled in another case on purpose: it must match the cached
  // peer.local, not add a third entry.
  feed(qtest::make_response(0, {a_rec("PEER.local", kPeer, 0)}));
  EXPECT_EQ(g_ctx.browser.cache.count, 2) << "a goodbye takes effect one second later";
  // One millisecond past the delay. The entry does not vanish by itself; asking for the results is
  // what clears out expired ones, so that call is made for its effect and its value is dropped.
  g_mono_offset_ms.store(1001);
  (void)mdns_browse_results();
  g_mono_offset_ms.store(0);
  EXPECT_EQ(g_ctx.browser.cache.count, 1);
  EXPECT_EQ(cached(A, "peer.local"), nullptr);
}

TEST_F(Response, Ipv6SenderIsStoredWithoutScope) {
  browse(true);
  // The scope 3 belongs to the local interface, so the stored text carries no "%" suffix.
  feed(qtest::make_response(0, {a_rec("peer.local", kPeer)}), from6("fe80::1:2", 3));
  const browse_entry* e = cached(A, "peer.local");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->from, "fe80::1:2");
}


// ---- what else is captured, and what is not ----------------------------------------------

TEST_F(Response, AdditionalRecordsAreCapturedLikeAnswers) {
  browse(true);
  raw_record aaaa{"peer.local", AAAA, 0x8001, 120, rdata_aaaa("fd00:77::2")};
  feed(qtest::make_response(0, {ptr_rec("_http._tcp.local", "web._http._tcp.local")},
                            {srv_rec("web._http._tcp.local", 8080, "peer.local"),
                             txt_rec("web._http._tcp.local", {"a=1"}), a_rec("peer.local", kPeer), aaaa,
                             a_rec("quenlith.local", "192.0.2.7")}));
  // Five are PTR, SRV, TXT, A and AAAA. The sixth record, an A for our own name with a foreign
  // address, is neither stored nor, being additional, treated as a conflict.
  ASSERT_EQ(g_ctx.browser.cache.count, 5) << "records for our own name are never captured";
  ASSERT_NE(cached(SRV, "web._http._tcp.local"), nullptr);
  EXPECT_EQ(cached(SRV, "web._http._tcp.local")->port, 8080);
  ASSERT_NE(cached(TXT, "web._http._tcp.local"), nullptr);
  EXPECT_EQ(qtest::txt_joined(*cached(TXT, "web._http._tcp.local")), "a=1");
  ASSERT_NE(cached(AAAA, "peer.local"), nullptr);
  EXPECT_STREQ(cached(AAAA, "peer.local")->ip, "fd00:77::2");
  EXPECT_EQ(cached(AAAA, "peer.local")->rrtype, 28);
  EXPECT_EQ(hostname(), "quenlith") << "an additional record is no claim";

  raw_record short_aaaa{"short.local", AAAA, 0x8001, 120, std::vector<std::uint8_t>(15, 1)};
  feed(qtest::make_response(0, {short_aaaa}));
  EXPECT_EQ(cached(AAAA, "short.local"), nullptr) << "an AAAA of 15 bytes is passed over";
}

// RFC 6762, sections 6, 18.3 and 18.11.
TEST_F(Response, ResponsesNoResponderSendsAreIgnored) {
  browse(true);
  struct row {
    const char* what;
    int port;
    std::uint16_t flags;
    bool captured;
  };
  // 0x8400 marks a response with the authoritative bit. The opcode sits in bits 11 to 14, so
  // opcode 1 gives 0x8C00 and opcode 15 gives 0xFC00; the response code is the low four bits. Each
  // refused row differs from an accepted one in a single property.
  const row rows[] = {
      {"from 5353", 5353, 0x8400, true},
      {"from the responder's own port", 5354, 0x8400, true},
      {"from another port", 40000, 0x8400, false},
      {"from port 53", 53, 0x8400, false},
      {"opcode 1", 5353, 0x8400 | (1 << 11), false},
      {"opcode 15", 5353, 0x8400 | (15 << 11), false},
      {"response code 3", 5353, 0x8403, false},
      {"response code 1", 5353, 0x8401, false},
  };
  {
    lock_hold hold;
    // Moved off 5353 so that the first two rows test two separate source ports, the standard one
    // and our own.
    g_ctx.sockets.port = 5354;
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::uint8_t> msg = four_records();
    // The flags are at offsets 2 and 3, high byte first.
    msg[2] = static_cast<std::uint8_t>(r.flags >> 8);
    msg[3] = static_cast<std::uint8_t>(r.flags);
    feed(msg, from4(kPeer, r.port));
    EXPECT_EQ(g_ctx.browser.cache.count, r.captured ? 4 : 0);
    // Taken after feed and released at the end of each pass, so the next row starts with an empty
    // cache and a free lock.
    lock_hold hold;
    qtest::clear_browse_locked();
  }
  lock_hold hold;
  // TearDown leaves the port alone, so it is put back here. The checks in the loop are EXPECTs,
  // which let the test reach this line even when a row fails.
  g_ctx.sockets.port = kDefaultPort;
}

// Datagrams of junk A records from one host, kRecords in each.
std::vector<std::vector<std::uint8_t>> junk_flood(int total) {
  // A total of 2400 gives 24 datagrams. Names are numbered across all of them, so no record
  // refreshes an earlier one; the inner bound on total lets the last datagram be shorter.
  constexpr int kRecords = 100;
  std::vector<std::vector<std::uint8_t>> out;
  for (int first = 0; first < total; first += kRecords) {
    std::vector<raw_record> recs;
    for (int i = first; i < first + kRecords && i < total; ++i)
      recs.push_back(a_rec("junk" + std::to_string(i) + ".local", "10.77.0.66", 4500));
    out.push_back(qtest::make_response(0, recs));
  }
  return out;
}

// Counts entries by the sender address stored with them, which is what the limit per sender is
// measured on, not by the address inside the record.
int held_by(const char* from) {
  lock_hold hold;
  int n = 0;
  for (int i = 0; i < g_ctx.browser.cache.count; ++i) n += std::strcmp(g_ctx.browser.cache.entries[i].from, from) == 0 ? 1 : 0;
  return n;
}

// A full cache and a flood of 2400 junk records from one host: the service
// the browser asks about and that answers stays, in the cache and in the
// report, and the flood takes at most half the cache.
TEST_F(Response, FloodFromOneHostLeavesTheRealServiceAndHalfTheCache) {
  browse(true);
  // Other hosts fill the cache but for a few entries.
  constexpr int kPerHost = 25, kOtherHosts = (kMaxBrowse - 10) / kPerHost;
  // Each host sends 25 records from an address of its own, so none of them is near the flood's
  // share. The division rounds down, which leaves at least 10 places free, enough for the four
  // records of the real service.
  for (int h = 0; h < kOtherHosts; ++h) {
    std::vector<raw_record> recs;
    for (int i = 0; i < kPerHost; ++i)
      recs.push_back(ptr_rec("_svc" + std::to_string(h) + "._tcp.local", "i" + std::to_string(i) + "._svc._tcp.local"));
    feed(qtest::make_response(0, recs), from4(("10.77.1." + std::to_string(h)).c_str()));
  }
  // The real service, asked about as the browser asks, and answering.
  {
    lock_hold hold;
    const std::uint64_t now = mono_ms();
    // Noted before the answers arrive, as in real browsing; these questions are what sets the
    // service apart from the junk. The kTypeAny question covers both the SRV and the TXT of the
    // instance.
    browse_asked_locked(qmdns::g_ctx.browser.cache, "_http._tcp.local", PTR, now);
    browse_asked_locked(qmdns::g_ctx.browser.cache, "web._http._tcp.local", kTypeAny, now);
    browse_asked_locked(qmdns::g_ctx.browser.cache, "peer.local", A, now);
  }
  feed(four_records());
  // An exact count proves that nothing was evicted before the flood, so others_before is a sound
  // starting point.
  ASSERT_EQ(g_ctx.browser.cache.count, kOtherHosts * kPerHost + 4);
  const int others_before = g_ctx.browser.cache.count - 4;

  for (const auto& d : junk_flood(2400)) feed(d, from4("10.77.0.66"));

  EXPECT_EQ(g_ctx.browser.cache.count, kMaxBrowse);
  EXPECT_LE(held_by("10.77.0.66"), kMaxBrowsePerSender);
  // Leaving out the flood's entries and the four real ones gives the other hosts' entries. They
  // may lose at most as many places as one sender is allowed to hold.
  EXPECT_GE(g_ctx.browser.cache.count - held_by("10.77.0.66") - 4, others_before - kMaxBrowsePerSender);
  for (auto [type, name] : {std::pair{PTR, "_http._tcp.local"}, {SRV, "web._http._tcp.local"},
                            {TXT, "web._http._tcp.local"}, {A, "peer.local"}})
    EXPECT_NE(cached(type, name), nullptr) << name << " " << type;
  const std::string doc = mdns_browse_results();
  // The report is searched apart from the cache, since a record could be held and still be left
  // out of the document. The fragments depend on "name" being written directly before "rrtype".
  for (const char* row : {"\"name\":\"_http._tcp.local\",\"rrtype\":12", "\"name\":\"web._http._tcp.local\",\"rrtype\":33",
                          "\"name\":\"web._http._tcp.local\",\"rrtype\":16", "\"name\":\"peer.local\",\"rrtype\":1"})
    EXPECT_NE(doc.find(row), std::string::npos) << row;
}

}  // namespace
