// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "base/core.h"
#include "wire/json.h"
#include "mdns.h"

using namespace qmdns;

// Reads the process-wide g_ctx and the stored error, so it has to run before tests that change
// them; that is why it stands first. A socket value of -1 means not open, and the browse field
// starts at -1 as well.
TEST(Core, VersionAndInitialState) {
  EXPECT_STREQ(mdns_version(), "1.5.0");
  ASSERT_NE(mdns_last_error(), nullptr);
  EXPECT_STREQ(mdns_last_error(), "");
  EXPECT_EQ(mdns_status(), 0);
  EXPECT_STREQ(g_ctx.responder.host.hostname, "quenlith");
  EXPECT_STREQ(g_ctx.responder.host.addr, "127.0.0.1");
  EXPECT_STREQ(g_ctx.responder.host.addr6, "");
  EXPECT_EQ(g_ctx.sockets.port, 5353);
  EXPECT_EQ(g_ctx.sockets.sock4.load(), -1);
  EXPECT_EQ(g_ctx.sockets.sock6.load(), -1);
  EXPECT_EQ(g_ctx.sockets.browse.load(), -1);
}

TEST(Core, FirstCallsFromManyThreadsCreateOneLock) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      // Called by all eight threads at once, before the lock is taken, since this call makes sure
      // the lock exists. If two locks were created, increments could overlap and the total could
      // fall below 8.
      lock_frame();
      lock_hold hold;
      ++g_ctx.responder.probe.conflict_count;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_lock_initialized.load(), 1);
  lock_hold hold;
  EXPECT_EQ(g_ctx.responder.probe.conflict_count, 8);
  // The context outlives this test, so the count is put back for those that follow.
  g_ctx.responder.probe.conflict_count = 0;
}

TEST(Core, ErrorsAreStoredWholeAndFormattedOnesCutAt255) {
  store_error("first");
  EXPECT_STREQ(mdns_last_error(), "first");
  std::string long_arg(300, 'x');
  store_errorf("Invalid IPv6 address: %s", long_arg.c_str());
  // The prefix takes 22 characters, which leaves room for 233 of the 300 x's.
  EXPECT_EQ(std::strlen(mdns_last_error()), 255u);
  EXPECT_EQ(std::string(mdns_last_error()).rfind("Invalid IPv6 address: xxx", 0), 0u);
}

// Each thread reads its own copy: the text one thread was handed stays as it
// was while another thread stores new messages, and a fresh read sees the
// newest whole message, never a mix of two.
TEST(Core, LastErrorIsReadWithoutTheLockFromAnyThread) {
  qmdns::store_error("first message");
  const char* mine = mdns_last_error();
  ASSERT_STREQ(mine, "first message");
  // The two texts differ in both letter and length, so a mix of them equals neither. The 300
  // characters also show that store_error does not cut at 255 as store_errorf does.
  const std::string a(300, 'a'), b(200, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> stored{0};
  std::thread writer([&] {
    // Goes on until at least one message is stored, even if stop is set before this thread first
    // runs. The last check relies on that, as it no longer accepts "first message".
    for (int i = 0; !stop.load() || stored.load() == 0; ++i) {
      qmdns::store_error((i & 1) != 0 ? a.c_str() : b.c_str());
      stored.fetch_add(1);
    }
  });
  EXPECT_STREQ(mine, "first message");
  std::thread reader([&] {
    for (int i = 0; i < 20000; ++i) {
      const std::string seen = mdns_last_error();
      if (seen != a && seen != b && seen != "first message") {
        ADD_FAILURE() << "torn message of " << seen.size() << " bytes";
        break;
      }
    }
  });
  // The reader is joined before stop is set, so the writer is not told to finish while reads are
  // still going on.
  reader.join();
  stop.store(true);
  writer.join();
  EXPECT_STREQ(mine, "first message");
  const std::string last = mdns_last_error();
  EXPECT_TRUE(last == a || last == b);
}

TEST(Core, BoundedCopyCutsAndTerminates) {
  char small[4];
  // Returns the number of characters kept, here 3, with the fourth byte used for the terminator.
  EXPECT_EQ(copy_text(small, "abcdef"), 3u);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(copy_text(small, nullptr), 0u);
  EXPECT_STREQ(small, "");
  char out[8];
  // Returns the full length, 10, although only 7 characters fit, so a caller can detect the cut.
  EXPECT_EQ(format_text(out, sizeof out, "%s", "0123456789"), 10);
  EXPECT_STREQ(out, "0123456");
}

TEST(Json, StringsAreEscapedAndMadeValidUtf8) {
  // Invalid input becomes U+FFFD (ef bf bd), one for each bad byte: the three-byte surrogate gives
  // three. Valid UTF-8 passes through unescaped.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01", "\"\\n\\t\\u0001\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},       // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // truncated sequence
  };
  for (const auto& c : cases) {
    char buf[64];
    json_out j(buf, sizeof buf);
    j.str(c.in);
    EXPECT_TRUE(j.ok());
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(Json, OverflowIsStickyAndBufferStaysTerminated) {
  char buf[6];
  json_out j(buf, sizeof buf);
  j.raw("[");
  // The quoted string needs 8 bytes and cannot fit in 6. The closing bracket that follows must not
  // turn ok() true again.
  j.str("abcdef");
  j.raw("]");
  EXPECT_FALSE(j.ok());
  EXPECT_LT(std::strlen(buf), sizeof buf);
}

TEST(Json, ObjectCheck) {
  struct Case {
    const char* text;
    bool object;
  } cases[] = {
      {"{}", true},
      {" {\"a\": 1, \"b\": [true, null, -1.5e3], \"c\": {\"d\": \"\\u00e9\"}} ", true},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":1} x", false},
      {"[1]", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xFF\"}", false},
      {"{\"a\":01}", false},
      {"{\"a\":\"\\x\"}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_is_object(c.text), c.object) << c.text;
  // Forty arrays are opened and none closed, so the parser has to give up and return false.
  std::string deep(40, '[');
  EXPECT_FALSE(json_is_object(("{\"a\":" + deep).c_str()));
}
