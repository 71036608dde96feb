// Header helpers and the five record writers, checked byte for byte against
// hand-written layouts, and their all-or-nothing behaviour at the 4096-byte end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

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
constexpr const char* kEnumHex =
    "09 5f 73 65 72 76 69 63 65 73 07 5f 64 6e 73 2d 73 64 04 5f 75 64 70 05 6c 6f 63 61 6c 00";

bytes tail(const packet_buffer& pb, std::uint64_t from) { return bytes(pb.data + from, pb.data + pb.cursor); }

std::string cat(std::initializer_list<const char*> parts) {
  std::string s;
  for (const char* p : parts) (s += p) += ' ';
  return s;
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(&pb_, 0, sizeof pb_); }
  packet_buffer pb_;
};

}  // namespace

TEST_F(Records, HeaderAndCounts) {
  std::memset(pb_.data, 0xEE, 16);
  pb_.cursor = 99;
  dns_write_header(&pb_, 0x12, 0x34, kFlagsResponse);
  EXPECT_EQ(pb_.cursor, 12u);
  dns_set_u16(&pb_, 6, 0x0102);
  dns_set_u16(&pb_, 10, 3);
  EXPECT_EQ(bytes(pb_.data, pb_.data + 14), qtest::hex("12 34 84 00 00 00 01 02 00 00 00 03 ee ee"));
  dns_set_u16(&pb_, kMaxMessage - 1, 0xFFFF);  // out of range: ignored
  EXPECT_EQ(pb_.data[kMaxMessage - 1], 0);
}

TEST_F(Records, TtlIsBigEndian) {
  struct row {
    std::uint32_t ttl;
    const char* hex;
  };
  const row rows[] = {{0, "00 00 00 00"}, {120, "00 00 00 78"}, {4500, "00 00 11 94"}, {0xA1B2C3D4u, "a1 b2 c3 d4"}};
  for (const row& r : rows) {
    pb_.cursor = 12;
    ASSERT_EQ(dns_write_u32(&pb_, r.ttl), 1);
    EXPECT_EQ(tail(pb_, 12), qtest::hex(r.hex));
    pb_.cursor = 12;
    ASSERT_EQ(dns_add_a_record(&pb_, "h.local", kAddr4, r.ttl), 1);
    EXPECT_EQ(tail(pb_, 12), qtest::hex(cat({kHostHex, "00 01 80 01", r.hex, "00 04 0a 4d 00 01"})));
  }
  pb_.cursor = kMaxMessage - 3;
  EXPECT_EQ(dns_write_u32(&pb_, 1), 0);
  EXPECT_EQ(pb_.cursor, kMaxMessage - 3);
}

TEST_F(Records, Layouts) {
  struct row {
    const char* what;
    std::function<int(packet_buffer*)> write;
    std::string hex;
  };
  const std::uint8_t empty_txt[] = {0};
  const std::uint8_t txt[] = {3, 'a', '=', '1'};
  const row rows[] = {
      {"A", [](packet_buffer* pb) { return dns_add_a_record(pb, "h.local", kAddr4, 120); },
       cat({kHostHex, "00 01 80 01 00 00 00 78 00 04 0a 4d 00 01"})},
      {"AAAA", [](packet_buffer* pb) { return dns_add_aaaa_record(pb, "h.local", "fe80::1", 120); },
       cat({kHostHex, "00 1c 80 01 00 00 00 78 00 10 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"})},
      {"enumeration PTR, RDLENGTH 17",
       [](packet_buffer* pb) { return dns_add_ptr_record(pb, "_services._dns-sd._udp.local", "_ipp._tcp.local", 4500); },
       cat({kEnumHex, "00 0c 00 01 00 00 11 94 00 11", kTypeHex})},
      {"SRV port 80, RDLENGTH 6 + 9",
       [](packet_buffer* pb) { return dns_add_srv_record(pb, "P._ipp._tcp.local", 80, "h.local", 120); },
       cat({kInstanceHex, "00 21 80 01 00 00 00 78 00 0f 00 00 00 00 00 50", kHostHex})},
      {"SRV keeps the low 16 bits of the port",
       [](packet_buffer* pb) { return dns_add_srv_record(pb, "h.local", 70000, "h.local", 0); },
       cat({kHostHex, "00 21 80 01 00 00 00 00 00 0f 00 00 00 00 11 70", kHostHex})},
      {"TXT of one empty string",
       [&](packet_buffer* pb) { return dns_add_txt_record(pb, "P._ipp._tcp.local", empty_txt, 1, 4500); },
       cat({kInstanceHex, "00 10 80 01 00 00 11 94 00 01 00"})},
      {"TXT copied unchanged", [&](packet_buffer* pb) { return dns_add_txt_record(pb, "h.local", txt, 4, 0); },
       cat({kHostHex, "00 10 80 01 00 00 00 00 00 04 03 61 3d 31"})},
  };
  for (const row& r : rows) {
    pb_.cursor = 12;
    ASSERT_EQ(r.write(&pb_), 1) << r.what;
    EXPECT_EQ(tail(pb_, 12), qtest::hex(r.hex)) << r.what;
  }
}

// The writers for names in wire form (and the AAAA writer for an address in
// binary) write the bytes of the text forms.
TEST_F(Records, WireFormsWriteTheBytesOfTheTextForms) {
  wire_name host, instance;
  ASSERT_TRUE(dns_encode_name("h.local", &host));
  ASSERT_TRUE(dns_encode_name("P._ipp._tcp.local", &instance));
  const ipv6_address fe80_1 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::uint8_t txt[] = {3, 'a', '=', '1'};
  struct row {
    const char* what;
    std::function<int(packet_buffer*)> text, wire;
  };
  const row rows[] = {
      {"A", [](packet_buffer* pb) { return dns_add_a_record(pb, "h.local", kAddr4, 120); },
       [&](packet_buffer* pb) { return dns_add_a_record(pb, host, kAddr4, 120); }},
      {"AAAA", [](packet_buffer* pb) { return dns_add_aaaa_record(pb, "h.local", "fe80::1", 120); },
       [&](packet_buffer* pb) { return dns_add_aaaa_record(pb, host, fe80_1, 120); }},
      {"PTR", [](packet_buffer* pb) { return dns_add_ptr_record(pb, "h.local", "P._ipp._tcp.local", 4500); },
       [&](packet_buffer* pb) { return dns_add_ptr_record(pb, host, instance, 4500); }},
      {"SRV", [](packet_buffer* pb) { return dns_add_srv_record(pb, "P._ipp._tcp.local", 631, "h.local", 120); },
       [&](packet_buffer* pb) { return dns_add_srv_record(pb, instance, 631, host, 120); }},
      {"TXT", [&](packet_buffer* pb) { return dns_add_txt_record(pb, "P._ipp._tcp.local", txt, 4, 4500); },
       [&](packet_buffer* pb) { return dns_add_txt_record(pb, instance, txt, 4, 4500); }},
  };
  for (const row& r : rows) {
    pb_.cursor = 12;
    ASSERT_EQ(r.text(&pb_), 1) << r.what;
    const bytes want = tail(pb_, 12);
    pb_.cursor = 12;
    ASSERT_EQ(r.wire(&pb_), 1) << r.what;
    EXPECT_EQ(tail(pb_, 12), want) << r.what;
  }
  // A name that was never encoded writes nothing.
  const wire_name none{};
  pb_.cursor = 12;
  EXPECT_EQ(dns_add_a_record(&pb_, none, kAddr4, 120), 0);
  EXPECT_EQ(pb_.cursor, 12u);
}

TEST_F(Records, BadIpv6AddressWritesNothing) {
  for (const char* bad : {"", "zz::1", "10.0.0.1", "fe80::1%q0", "1:2:3:4:5:6:7:8:9"}) {
    std::memset(pb_.data, 0xEE, 64);
    pb_.cursor = 12;
    EXPECT_EQ(dns_add_aaaa_record(&pb_, "h.local", bad, 120), 0) << bad;
    EXPECT_EQ(pb_.cursor, 12u) << bad;
    EXPECT_EQ(pb_.data[12], 0xEE) << bad;
  }
  EXPECT_EQ(dns_add_aaaa_record(&pb_, "h.local", nullptr, 120), 0);
}

// For every start position near the end, a record either fits whole (only
// when it ends at 4096 or before) or leaves the cursor where it began.
TEST_F(Records, EveryWriterIsAllOrNothingAtTheEnd) {
  const std::uint8_t txt[40] = {39};
  struct row {
    const char* what;
    std::uint64_t size;
    std::function<int(packet_buffer*)> write;
  };
  const row rows[] = {
      {"A", 9 + 14, [](packet_buffer* pb) { return dns_add_a_record(pb, "h.local", kAddr4, 120); }},
      {"AAAA", 9 + 26, [](packet_buffer* pb) { return dns_add_aaaa_record(pb, "h.local", "::1", 120); }},
      {"PTR", 17 + 10 + 19, [](packet_buffer* pb) { return dns_add_ptr_record(pb, "_ipp._tcp.local", "P._ipp._tcp.local", 1); }},
      {"SRV", 19 + 16 + 9, [](packet_buffer* pb) { return dns_add_srv_record(pb, "P._ipp._tcp.local", 9, "h.local", 1); }},
      {"TXT", 9 + 10 + 40, [&](packet_buffer* pb) { return dns_add_txt_record(pb, "h.local", txt, 40, 1); }},
  };
  for (const row& r : rows) {
    for (std::uint64_t start = kMaxMessage - r.size - 2; start <= kMaxMessage; ++start) {
      pb_.cursor = start;
      const int ok = r.write(&pb_);
      if (start + r.size <= kMaxMessage) {
        EXPECT_EQ(ok, 1) << r.what << " at " << start;
        EXPECT_EQ(pb_.cursor, start + r.size) << r.what << " at " << start;
      } else {
        EXPECT_EQ(ok, 0) << r.what << " at " << start;
        EXPECT_EQ(pb_.cursor, start) << r.what << " at " << start;
      }
    }
  }
}

TEST_F(Records, NoSpareByteThenTheNextRecordFails) {
  pb_.cursor = kMaxMessage - 23;  // an A record for h.local takes 23 bytes
  ASSERT_EQ(dns_add_a_record(&pb_, "h.local", kAddr4, 120), 1);
  EXPECT_EQ(pb_.cursor, kMaxMessage);
  EXPECT_EQ(dns_add_a_record(&pb_, "h.local", kAddr4, 120), 0);
  EXPECT_EQ(pb_.cursor, kMaxMessage);
  const std::uint8_t z[] = {0};
  EXPECT_EQ(dns_add_txt_record(&pb_, "", z, 1, 0), 0);
  EXPECT_EQ(pb_.cursor, kMaxMessage);
}

TEST_F(Records, FailedTxtLeavesThePlaceForTheNextRecord) {
  const std::uint64_t start = kMaxMessage - 40;
  std::uint8_t big[100] = {99};
  pb_.cursor = start;
  EXPECT_EQ(dns_add_txt_record(&pb_, "h.local", big, sizeof big, 4500), 0);
  ASSERT_EQ(pb_.cursor, start);
  ASSERT_EQ(dns_add_ptr_record(&pb_, "h.local", "h.local", 4500), 1);
  EXPECT_EQ(tail(pb_, start), qtest::hex(cat({kHostHex, "00 0c 00 01 00 00 11 94 00 09", kHostHex})));
}

TEST_F(Records, HugeTxtLengthCannotWrapTheBoundsCheck) {
  const std::uint8_t txt[4] = {3, 'a', '=', 'b'};
  pb_.cursor = 12;
  EXPECT_EQ(dns_add_txt_record(&pb_, "h.local", txt, ~std::uint64_t{0} - 10, 0), 0);
  EXPECT_EQ(pb_.cursor, 12u);
  EXPECT_EQ(dns_add_txt_record(&pb_, "h.local", nullptr, 4, 0), 0);
  EXPECT_EQ(pb_.cursor, 12u);
}
