// SPDX-License-Identifier: MIT
// Capacities of the library, in one place. Every fixed buffer is sized from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmdns {

inline constexpr std::size_t kMaxMessage = 4096;       // largest message written
// Largest datagram read (RFC 6762, 17: no mDNS message is longer); a longer
// one arrives cut, and is dropped rather than read short.
inline constexpr std::size_t kMaxDatagram = 9000;
inline constexpr std::size_t kHeaderSize = 12;         // ID, flags, four section counts
// A name takes at least one byte, so a question takes at least 5 bytes and a
// record at least 11: a parsed message's view holds every question or every
// record that kMaxDatagram bytes can carry.
inline constexpr std::size_t kMaxViewQuestions = (kMaxDatagram - kHeaderSize) / (1 + 4);
inline constexpr std::size_t kMaxViewRecords = (kMaxDatagram - kHeaderSize) / (1 + 10);
// Offsets in the view are 16 bits wide; a longer message is read as its
// first kMaxViewBytes bytes (no UDP payload is longer).
inline constexpr std::size_t kMaxViewBytes = 65535;
inline constexpr std::size_t kNameText = 512;          // dotted name buffer (511 chars + NUL)
inline constexpr std::size_t kLabelText = 64;          // label, type, instance, address texts
inline constexpr std::size_t kMaxLabel = 63;           // longest DNS label
inline constexpr std::size_t kMaxWireName = 255;       // longest name in wire form (RFC 1035, section 3.1)
inline constexpr std::size_t kErrorText = 512;         // g_last_error
inline constexpr std::size_t kErrorScratch = 256;      // formatted messages are cut at 255
inline constexpr int kMaxServices = 64;
inline constexpr int kMaxSubtypes = 4;               // subtypes one service may register
inline constexpr std::size_t kTxtBytes = 1024;         // txt_json / txt_wire areas
inline constexpr std::size_t kMaxTxtLen = 1023;        // longest TXT data or text kept
// The browse cache's rows unless the application chooses otherwise: some
// thousand complete services and their hosts.
inline constexpr int kMaxBrowse = 4096;
inline constexpr std::size_t kStatsBuffer = 65536;  // the per-link rows of every link included
inline constexpr std::size_t kIfacesBuffer = 32768;  // rows of up to 32 adapters, with their links' addresses
// The browse results hold every entry of a full cache of typical records:
// owner and target names of up to 100 bytes, one TXT string of up to 255
// (shown twice: joined, and as sent), address texts as long as their fields
// allow, the interface's name. Keys, punctuation and the six numbers at
// their widest take 195 bytes of a row.
inline constexpr std::size_t kBrowseRowFixed = 198 + 15;  // the name of an interface: at most 15 bytes
inline constexpr std::size_t kBrowseTypicalName = 100;
inline constexpr std::size_t kBrowseTypicalTxt = 255;
inline constexpr std::size_t kBrowseTypicalRow =
    kBrowseRowFixed + 2 * kBrowseTypicalName + 2 * kBrowseTypicalTxt + 2 * (kLabelText - 1);
inline constexpr std::size_t kBrowseBuffer = 2 + kMaxBrowse * kBrowseTypicalRow + 1;  // "[", rows, "]", NUL
// No one sender holds more than this share of the cache (RFC 6762, section
// 10: a cache that one host can fill is one that host can empty of others).
inline constexpr int kMaxBrowsePerSender = kMaxBrowse / 2;
inline constexpr int kMaxAdapters = 32;
inline constexpr int kMaxInterfaces = 64;              // links the interface table keeps
// The links the library runs on at once (a set of them fits one 64-bit word),
// and the addresses of each family one link publishes at most.
inline constexpr int kMaxLinks = kMaxInterfaces;
inline constexpr int kLinkAddrs4 = 4;
inline constexpr int kLinkAddrs6 = 8;
inline constexpr std::size_t kLinkNames = 1024;  // a list of names, "eth0,wlan0"
inline constexpr int kMaxInterfaceAddresses = 256;     // addresses per family it keeps
inline constexpr std::size_t kInterfaceName = 16;      // IFNAMSIZ: 15 chars + NUL
inline constexpr std::size_t kNetlinkBuffer = 32768;   // the kernel's largest dump datagram
inline constexpr int kMaxWatches = 4;                  // descriptors open on the one watch
inline constexpr std::uint32_t kBrowseTtlCap = 86400;
inline constexpr int kDefaultPort = 5353;

inline constexpr std::uint32_t kTtlHost = 120;         // A, AAAA, SRV
inline constexpr std::uint32_t kTtlShared = 4500;      // PTR, TXT

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 0x0001;
inline constexpr std::uint16_t kClassInFlush = 0x8001;
inline constexpr std::uint16_t kFlagsResponse = 0x8400;

inline constexpr const char* kEnumName = "_services._dns-sd._udp.local";
inline constexpr const char* kDefaultHostname = "quenlith";
inline constexpr const char* kGroup4 = "224.0.0.251";
inline constexpr const char* kGroup6 = "ff02::fb";

}  // namespace qmdns
