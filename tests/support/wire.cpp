// SPDX-License-Identifier: MIT
#include "wire.h"

#include <cstdio>
#include <arpa/inet.h>

#include <cctype>
#include <utility>

namespace qtest {

namespace {

// Turns DNS messages into plain structs and builds messages from such structs. Decoding runs one
// bounds-checked cursor over the bytes: decode reads the header, then the questions and the three
// record sections, and the first failed read sets a flag that stays set and ends the loops.
// Building goes the other way: the put_ functions append big-endian numbers and uncompressed names
// to a byte vector, and the query, response and RDATA helpers are put together from them.
struct reader {
  const std::uint8_t* p;
  std::size_t len;
  std::size_t pos = 0;
  bool bad = false;

  std::uint8_t u8() {
    // A read past the end returns 0 and leaves pos where it is, so callers can read several fields
    // in a row and test bad once afterwards.
    if (pos + 1 > len) {
      bad = true;
      return 0;
    }
    return p[pos++];
  }
  std::uint16_t u16() {
    // The high byte is read in a statement of its own because C++ does not fix the order in which
    // the two sides of | are evaluated. Bytes 12 34 give 0x1234.
    std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // Reads a name at *at (following pointers); moves *at past it.
  std::string name_at(std::size_t* at, std::vector<std::uint8_t>* wire = nullptr) {
    std::string out;
    // q does the walking, while *at moves just once: past the root byte, or past the first
    // pointer. What follows a compressed name in the message starts right after that pointer's two
    // bytes, wherever it led.
    std::size_t q = *at;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      if (q >= len) {
        bad = true;
        return out;
      }
      std::uint8_t b = p[q];
      if (b == 0) {
        if (!jumped) *at = q + 1;
        if (wire != nullptr) wire->push_back(0);
        return out;
      }
      if ((b & 0xC0) == 0xC0) {
        // A pointer may lead forward or back to itself, so the 21st jump counts as an error;
        // without the limit such a name would never end.
        if (q + 1 >= len || ++jumps > 20) {
          bad = true;
          return out;
        }
        // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
        // byte after the header.
        std::size_t target = static_cast<std::size_t>(((b & 0x3F) << 8) | p[q + 1]);
        if (!jumped) *at = q + 2;
        jumped = true;
        q = target;
        continue;
      }
      // Lengths above 63 that are no pointer have no meaning here, and the whole label must lie
      // inside the buffer before it is copied.
      if (b > 63 || q + 1 + b > len) {
        bad = true;
        return out;
      }
      // The text does not mark a dot inside a label: labels "a.b" and "c" read as a.b.c, just like
      // three labels. The wire copy keeps the length bytes and so tells them apart.
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(p + q + 1), b);
      if (wire != nullptr) wire->insert(wire->end(), p + q, p + q + 1 + b);
      q += 1 + b;
    }
  }
  std::string name() { return name_at(&pos); }
};

record read_record(reader& r) {
  record rec;
  rec.name = r.name();
  rec.type = r.u16();
  rec.rclass = r.u16();
  rec.ttl = r.u32();
  std::uint16_t rdlen = r.u16();
  // This must come before the RDATA is touched: the direct indexing below relies on all rdlen
  // bytes being in the buffer.
  if (r.bad || r.pos + rdlen > r.len) {
    r.bad = true;
    return rec;
  }
  std::size_t start = r.pos;
  rec.rdata.assign(r.p + start, r.p + start + rdlen);
  char text[INET6_ADDRSTRLEN] = "";
  if (rec.type == 1 && rdlen == 4) {
    inet_ntop(AF_INET, r.p + start, text, sizeof text);
    rec.addr = text;
  } else if (rec.type == 28 && rdlen == 16) {
    inet_ntop(AF_INET6, r.p + start, text, sizeof text);
    rec.addr = text;
  } else if (rec.type == 12) {
    // The name is read from the message, not from the copy in rdata, because pointers count from
    // the start of the message. A local offset keeps the cursor unmoved.
    std::size_t at = start;
    rec.target = r.name_at(&at, &rec.target_wire);
  } else if (rec.type == 33 && rdlen >= 6) {
    rec.priority = static_cast<std::uint16_t>((r.p[start] << 8) | r.p[start + 1]);
    rec.weight = static_cast<std::uint16_t>((r.p[start + 2] << 8) | r.p[start + 3]);
    rec.port = static_cast<std::uint16_t>((r.p[start + 4] << 8) | r.p[start + 5]);
    std::size_t at = start + 6;
    rec.target = r.name_at(&at, &rec.target_wire);
  } else if (rec.type == 16) {
    // Each string is a length byte and its text: 03 61 3d 31 gives "a=1", and a zero length gives
    // an empty string. A string must end within this record's RDATA, not just within the message.
    std::size_t at = start;
    while (at < start + rdlen) {
      std::size_t n = r.p[at];
      if (at + 1 + n > start + rdlen) {
        r.bad = true;
        break;
      }
      rec.txt.emplace_back(reinterpret_cast<const char*>(r.p + at + 1), n);
      at += 1 + n;
    }
  }
  // The next record starts where rdlen says, however much of the RDATA was decoded. Types without
  // a branch above are skipped this way and keep just their raw bytes.
  r.pos = start + rdlen;
  return rec;
}

}  // namespace

message decode(const std::uint8_t* bytes, std::size_t len) {
  message m;
  reader r{bytes, len};
  m.id = r.u16();
  m.flags = r.u16();
  m.qdcount = r.u16();
  m.ancount = r.u16();
  m.nscount = r.u16();
  m.arcount = r.u16();
  // The counts come from the message itself, so bad has to stop the loop when they promise more
  // than is there. The entry whose read failed is still appended; look at ok before relying on the
  // lists.
  for (int i = 0; i < m.qdcount && !r.bad; ++i) {
    question q;
    q.name = r.name();
    q.type = r.u16();
    q.qclass = r.u16();
    m.questions.push_back(q);
  }
  for (int i = 0; i < m.ancount && !r.bad; ++i) m.answers.push_back(read_record(r));
  for (int i = 0; i < m.nscount && !r.bad; ++i) m.authority.push_back(read_record(r));
  for (int i = 0; i < m.arcount && !r.bad; ++i) m.additional.push_back(read_record(r));
  // Bytes left over after the last counted record also make the message not ok.
  m.ok = !r.bad && r.pos == len;
  return m;
}

message decode(const std::vector<std::uint8_t>& bytes) { return decode(bytes.data(), bytes.size()); }

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
  // Labels split at the dots that are not escaped; "\." and "\\" stand
  // for a dot and a backslash inside a label (RFC 6763, section 4.3).
  std::string label;
  // Empty labels are dropped, since a zero length byte would end the name early: "a..b" encodes
  // like "a.b", and a final dot changes nothing. An empty name becomes the root byte alone.
  const auto flush = [&] {
    if (label.empty()) return;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    // "a\.b.c" gives the labels "a.b" and "c". A backslash that ends the text has nothing to
    // escape and is kept as a character.
    if (name[i] == '\\' && i + 1 < name.size())
      label += name[++i];
    else if (name[i] == '.')
      flush();
    else
      label += name[i];
  }
  // The last label usually has no dot after it to flush it.
  flush();
  out.push_back(0);
}

std::vector<std::uint8_t> make_query(std::uint16_t id, const std::vector<question>& qs) {
  std::vector<std::uint8_t> out;
  put_u16(out, id);
  // Zero flags mark a standard query; the zeros after the question count say that no records
  // follow.
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(qs.size()));
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, 0);
  for (const auto& q : qs) {
    put_name(out, q.name);
    put_u16(out, q.type);
    put_u16(out, q.qclass);
  }
  return out;
}

static void put_raw_record(std::vector<std::uint8_t>& out, const raw_record& r) {
  put_name(out, r.name);
  put_u16(out, r.type);
  put_u16(out, r.rclass);
  put_u32(out, r.ttl);
  put_u16(out, static_cast<std::uint16_t>(r.rdata.size()));
  out.insert(out.end(), r.rdata.begin(), r.rdata.end());
}

std::vector<std::uint8_t> make_response(std::uint16_t id, const std::vector<raw_record>& answers,
                                        const std::vector<raw_record>& additional) {
  std::vector<std::uint8_t> out;
  put_u16(out, id);
  // 0x8400 sets the response bit (0x8000) and the authoritative-answer bit (0x0400).
  put_u16(out, 0x8400);
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(answers.size()));
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(additional.size()));
  for (const auto& r : answers) put_raw_record(out, r);
  for (const auto& r : additional) put_raw_record(out, r);
  return out;
}

std::vector<std::uint8_t> rdata_a(const char* dotted) {
  std::vector<std::uint8_t> out(4);
  inet_pton(AF_INET, dotted, out.data());
  return out;
}

std::vector<std::uint8_t> rdata_name(const std::string& name) {
  std::vector<std::uint8_t> out;
  put_name(out, name);
  return out;
}

std::vector<std::uint8_t> rdata_srv(std::uint16_t port, const std::string& target) {
  std::vector<std::uint8_t> out;
  // The two zeros are priority and weight, which come before the port in SRV data.
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, port);
  put_name(out, target);
  return out;
}

std::vector<std::uint8_t> rdata_txt(const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> out;
  for (const auto& s : strings) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::vector<std::uint8_t> rdata_aaaa(const char* text) {
  std::vector<std::uint8_t> out(16);
  inet_pton(AF_INET6, text, out.data());
  return out;
}

raw_record a_rec(const std::string& name, const char* addr, std::uint32_t ttl) {
  // 0x8001 is class IN (1) with the cache-flush bit (0x8000) on top.
  return {name, 1, 0x8001, ttl, rdata_a(addr)};
}
raw_record aaaa_rec(const std::string& name, std::vector<std::uint8_t> addr) {
  return {name, 28, 0x8001, 120, std::move(addr)};
}
raw_record ptr_rec(const std::string& name, const std::string& target, std::uint32_t ttl) {
  return {name, 12, 1, ttl, rdata_name(target)};
}
raw_record srv_rec(const std::string& name, std::uint16_t port, const std::string& target) {
  return {name, 33, 0x8001, 120, rdata_srv(port, target)};
}
raw_record txt_rec(const std::string& name, const std::vector<std::string>& strings) {
  return {name, 16, 0x8001, 4500, rdata_txt(strings)};
}

std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  // -1 means no half byte is waiting. Characters that are not hex digits are skipped even between
  // two halves, so "0 1" gives the byte 01; a digit left without a partner at the end is dropped.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>((nibble << 4) | v));
      nibble = -1;
    }
  }
  return out;
}

std::string hex_text(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Two digits and the terminating NUL that snprintf writes.
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

}  // namespace qtest
