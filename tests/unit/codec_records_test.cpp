// SPDX-License-Identifier: MIT
// The header and the five record writers, checked byte for byte against
// hand-written layouts, and their all-or-nothing behaviour at the 4096-byte end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "records/records.h"
#include "wire/codec.h"
#include "wire.h"

using namespace qmdns;
using bytes = std::vector<std::uint8_t>;

namespace {

// "h.local"
constexpr const char* kHostHex = "01 68 05 6c 6f 63 61 6c 00";
// "_ipp._tcp.local", 17 bytes
constexpr const char* kTypeHex = "04 5f 69 70 70 04 5f 74 63 70 05 6c 6f 63 61 6c 00";
// "P._ipp._tcp.local", 19 bytes
constexpr const char* kInstanceHex = "01 50 04 5f 69 70 70 04 5f 74 63 70 05 6c 6f 63 61 6c 00";
// 10.77.0.1
constexpr ipv4_address kAddr4 = {10, 77, 0, 1};
// "_services._dns-sd._udp.local", 30 bytes. The layout checks compare against this text and not
// against the encoded name below, so the encoder is not tested against itself.
constexpr const char* kEnumHex =
    "09 5f 73 65 72 76 69 63 65 73 07 5f 64 6e 73 2d 73 64 04 5f 75 64 70 05 6c 6f 63 61 6c 00";

// "h.local", "_services._dns-sd._udp.local", "_ipp._tcp.local" and
// "P._ipp._tcp.local" in wire form.
wire_name encoded(const char* text) {
  wire_name w;
  dns_encode_name(text, &w);
  return w;
}
const wire_name kHost = encoded("h.local");
const wire_name kEnum = encoded("_services._dns-sd._udp.local");
const wire_name kType = encoded("_ipp._tcp.local");
const wire_name kInstance = encoded("P._ipp._tcp.local");
// The shortest possible owner name, a single zero byte.
const wire_name kRoot = encoded("");
constexpr ipv6_address kFe80_1 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr ipv6_address kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The bytes from a start position up to the writer's cursor, which is one record when the writer
// began there.
bytes tail(const packet_buffer& pb, const wire_writer& w, std::uint64_t from) {
  return bytes(pb.data + from, pb.data + w.size());
}

// Joins pieces of hex with spaces, so an expected record can be put together from its names and
// its fixed fields.
std::string cat(std::initializer_list<const char*> parts) {
  std::string s;
  for (const char* p : parts) (s += p) += ' ';
  return s;
}

class Records : public ::testing::Test {
 protected:
  // Zeroing matters to tests that expect an untouched byte to be 0, such as the last one of the
  // buffer in HeaderAndCounts.
  void SetUp() override { std::memset(&pb_, 0, sizeof pb_); }
  // A writer over the buffer, its first byte at start.
  wire_writer at(std::uint64_t start) { return wire_writer(pb_.data, start); }
  packet_buffer pb_;
};

}  // namespace

TEST_F(Records, HeaderAndCounts) {
  // The 0xEE fill shows two things: the header clears the counts that are not set later, and the
  // bytes from 12 on are left alone.
  std::memset(pb_.data, 0xEE, 16);
  wire_writer w = at(0);
  w.header(0x1234, kFlagsResponse);
  EXPECT_EQ(w.size(), 12u);
  // Fills in the answer count at offset 6 after the header is written; offset 10 holds the
  // additional count.
  w.set_u16(6, 0x0102);
  w.set_u16(10, 3);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(bytes(pb_.data, pb_.data + 14), qtest::hex("12 34 84 00 00 00 01 02 00 00 00 03 ee ee"));
  // The first byte would fit but the second would land at kMaxMessage, so neither may be written.
  w.set_u16(kMaxMessage - 1, 0xFFFF);  // out of range: not written, and the writer fails
  EXPECT_EQ(pb_.data[kMaxMessage - 1], 0);
  EXPECT_FALSE(w.ok());
}

TEST_F(Records, TtlIsBigEndian) {
  struct row {
    std::uint32_t ttl;
    const char* hex;
  };
  const row rows[] = {{0, "00 00 00 00"}, {120, "00 00 00 78"}, {4500, "00 00 11 94"}, {0xA1B2C3D4u, "a1 b2 c3 d4"}};
  for (const row& r : rows) {
    wire_writer w = at(12);
    w.u32(r.ttl);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(tail(pb_, w, 12), qtest::hex(r.hex));
    // Starts again at 12, so the record overwrites the bare TTL just checked. In the record the
    // TTL sits between the class (80 01, IN with the cache-flush bit) and the data length.
    w = at(12);
    ASSERT_EQ(dns_add_a_record(w, kHost, kAddr4, r.ttl), 1);
    EXPECT_EQ(tail(pb_, w, 12), qtest::hex(cat({kHostHex, "00 01 80 01", r.hex, "00 04 0a 4d 00 01"})));
  }
  // Three bytes are left for a four-byte value. The writer fails without moving the cursor, so no
  // partial number counts as written.
  wire_writer w = at(kMaxMessage - 3);
  w.u32(1);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), kMaxMessage - 3);
}

TEST_F(Records, Layouts) {
  struct row {
    const char* what;
    std::function<int(wire_writer&)> write;
    std::string hex;
  };
  const std::uint8_t empty_txt[] = {0};
  // TXT data is a run of strings with a length byte in front: 3, then "a=1".
  const std::uint8_t txt[] = {3, 'a', '=', '1'};
  // Between the owner name and the data stand type, class, TTL and data length, 10 bytes in all.
  // SRV data is priority, weight and port (6 bytes) plus the target, so h.local gives 6 + 9 = 15,
  // or 00 0f. Port 70000 is 0x11170, which leaves 11 70. PTR records go out without the
  // cache-flush bit unless asked, while the other types set it by default.
  const row rows[] = {
      {"A", [](wire_writer& w) { return dns_add_a_record(w, kHost, kAddr4, 120); },
       cat({kHostHex, "00 01 80 01 00 00 00 78 00 04 0a 4d 00 01"})},
      {"AAAA", [](wire_writer& w) { return dns_add_aaaa_record(w, kHost, kFe80_1, 120); },
       cat({kHostHex, "00 1c 80 01 00 00 00 78 00 10 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"})},
      {"enumeration PTR, RDLENGTH 17", [](wire_writer& w) { return dns_add_ptr_record(w, kEnum, kType, 4500); },
       cat({kEnumHex, "00 0c 00 01 00 00 11 94 00 11", kTypeHex})},
      {"PTR with the cache-flush bit",
       [](wire_writer& w) { return dns_add_ptr_record(w, kHost, kHost, 120, kClassInFlush); },
       cat({kHostHex, "00 0c 80 01 00 00 00 78 00 09", kHostHex})},
      {"SRV port 80, RDLENGTH 6 + 9", [](wire_writer& w) { return dns_add_srv_record(w, kInstance, 80, kHost, 120); },
       cat({kInstanceHex, "00 21 80 01 00 00 00 78 00 0f 00 00 00 00 00 50", kHostHex})},
      {"SRV keeps the low 16 bits of the port",
       [](wire_writer& w) { return dns_add_srv_record(w, kHost, 70000, kHost, 0); },
       cat({kHostHex, "00 21 80 01 00 00 00 00 00 0f 00 00 00 00 11 70", kHostHex})},
      {"TXT of one empty string", [&](wire_writer& w) { return dns_add_txt_record(w, kInstance, empty_txt, 1, 4500); },
       cat({kInstanceHex, "00 10 80 01 00 00 11 94 00 01 00"})},
      {"TXT copied unchanged", [&](wire_writer& w) { return dns_add_txt_record(w, kHost, txt, 4, 0); },
       cat({kHostHex, "00 10 80 01 00 00 00 00 00 04 03 61 3d 31"})},
      {"a unique record without the cache-flush bit",
       [&](wire_writer& w) { return dns_add_txt_record(w, kHost, txt, 4, 0, kClassIn); },
       cat({kHostHex, "00 10 00 01 00 00 00 00 00 04 03 61 3d 31"})},
  };
  for (const row& r : rows) {
    wire_writer w = at(12);
    ASSERT_EQ(r.write(w), 1) << r.what;
    EXPECT_EQ(tail(pb_, w, 12), qtest::hex(r.hex)) << r.what;
  }
}

TEST_F(Records, ANameNeverEncodedWritesNothing) {
  // A value-initialized wire_name stands for a name that was never encoded.
  const wire_name none{};
  wire_writer w = at(12);
  EXPECT_EQ(dns_add_a_record(w, none, kAddr4, 120), 0);
  // Here the owner name is good and only the target is missing, so the size check below also
  // proves that no owner name is left behind.
  EXPECT_EQ(dns_add_ptr_record(w, kHost, none, 120), 0);
  EXPECT_EQ(w.size(), 12u);
  // Refusing a record is not a writer failure: the same writer can take the next record.
  EXPECT_TRUE(w.ok());
}

// An address text that is no IPv6 address publishes no AAAA record.
TEST_F(Records, BadIpv6AddressWritesNothing) {
  // Each text is wrong in its own way: empty, not hex, IPv4, with a zone suffix, nine groups, and
  // null.
  const char* const bad_texts[] = {"", "zz::1", "10.0.0.1", "fe80::1%q0", "1:2:3:4:5:6:7:8:9", nullptr};
  for (const char* bad : bad_texts) {
    SCOPED_TRACE(bad != nullptr ? bad : "(null)");
    host_identity host;
    // The hostname and the IPv4 address are valid, so the AAAA record is held back by the bad IPv6
    // text alone.
    make_host_identity("h", "10.77.0.1", bad, &host);
    std::memset(pb_.data, 0xEE, 64);
    wire_writer w = at(12);
    EXPECT_EQ(write_record(w, host, {}, kKeyHostAaaa, kLiveTtls), 0);
    EXPECT_EQ(w.size(), 12u);
    EXPECT_EQ(pb_.data[12], 0xEE);
  }
}

// For every start position near the end, a record either fits whole (only
// when it ends at 4096 or before) or leaves the writer where it began, and
// still usable.
TEST_F(Records, EveryWriterIsAllOrNothingAtTheEnd) {
  // One string that fills the array: the length byte 39 and 39 zero bytes.
  const std::uint8_t txt[40] = {39};
  struct row {
    const char* what;
    std::uint64_t size;
    std::function<int(wire_writer&)> write;
  };
  // Sizes are owner name, fixed fields and data. For A that is 9 for h.local, then 10 + 4 = 14,
  // together 23.
  const row rows[] = {
      {"A", 9 + 14, [](wire_writer& w) { return dns_add_a_record(w, kHost, kAddr4, 120); }},
      {"AAAA", 9 + 26, [](wire_writer& w) { return dns_add_aaaa_record(w, kHost, kLoopback6, 120); }},
      {"PTR", 17 + 10 + 19, [](wire_writer& w) { return dns_add_ptr_record(w, kType, kInstance, 1); }},
      {"SRV", 19 + 16 + 9, [](wire_writer& w) { return dns_add_srv_record(w, kInstance, 9, kHost, 1); }},
      {"TXT", 9 + 10 + 40, [&](wire_writer& w) { return dns_add_txt_record(w, kHost, txt, 40, 1); }},
  };
  for (const row& r : rows) {
    // Starts two bytes before the last position that fits. With 23 bytes and a 4096-byte limit,
    // starts 4071 to 4073 succeed and 4074 to 4096 fail, so both sides of the edge are covered.
    for (std::uint64_t start = kMaxMessage - r.size - 2; start <= kMaxMessage; ++start) {
      wire_writer w = at(start);
      const int ok = r.write(w);
      if (start + r.size <= kMaxMessage) {
        EXPECT_EQ(ok, 1) << r.what << " at " << start;
        EXPECT_EQ(w.size(), start + r.size) << r.what << " at " << start;
      } else {
        EXPECT_EQ(ok, 0) << r.what << " at " << start;
        EXPECT_EQ(w.size(), start) << r.what << " at " << start;
      }
      EXPECT_TRUE(w.ok()) << r.what << " at " << start;
    }
  }
}

TEST_F(Records, NoSpareByteThenTheNextRecordFails) {
  wire_writer w = at(kMaxMessage - 23);  // an A record for h.local takes 23 bytes
  ASSERT_EQ(dns_add_a_record(w, kHost, kAddr4, 120), 1);
  EXPECT_EQ(w.size(), kMaxMessage);
  EXPECT_EQ(dns_add_a_record(w, kHost, kAddr4, 120), 0);
  EXPECT_EQ(w.size(), kMaxMessage);
  const std::uint8_t z[] = {0};
  // Even this tiny record, 1 + 10 + 1 = 12 bytes, must be refused in a full buffer.
  EXPECT_EQ(dns_add_txt_record(w, kRoot, z, 1, 0), 0);
  EXPECT_EQ(w.size(), kMaxMessage);
}

TEST_F(Records, FailedTxtLeavesThePlaceForTheNextRecord) {
  // The TXT record needs 9 + 10 + 100 = 119 bytes and fails in the 40 left, while the PTR record
  // needs only 28. Had the failed TXT left its owner name behind, the bytes compared from start
  // would differ.
  const std::uint64_t start = kMaxMessage - 40;
  std::uint8_t big[100] = {99};
  wire_writer w = at(start);
  EXPECT_EQ(dns_add_txt_record(w, kHost, big, sizeof big, 4500), 0);
  ASSERT_EQ(w.size(), start);
  ASSERT_EQ(dns_add_ptr_record(w, kHost, kHost, 4500), 1);
  EXPECT_EQ(tail(pb_, w, start), qtest::hex(cat({kHostHex, "00 0c 00 01 00 00 11 94 00 09", kHostHex})));
}

TEST_F(Records, HugeTxtLengthCannotWrapTheBoundsCheck) {
  const std::uint8_t txt[4] = {3, 'a', '=', 'b'};
  wire_writer w = at(12);
  // The length is 2^64 - 11. Added to the cursor and the 19 bytes before the data, it would wrap
  // round to 20 and look as if it fitted.
  EXPECT_EQ(dns_add_txt_record(w, kHost, txt, ~std::uint64_t{0} - 10, 0), 0);
  EXPECT_EQ(w.size(), 12u);
  // A null data pointer with a non-zero length is refused before anything is written.
  EXPECT_EQ(dns_add_txt_record(w, kHost, nullptr, 4, 0), 0);
  EXPECT_EQ(w.size(), 12u);
}
