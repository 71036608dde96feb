// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string>

#include "api/context.h"
#include "bench_support.h"
#include "browser/browser.h"
#include "base/core.h"
#include "mdns.h"

namespace qbench {

// Each label goes out as a length byte and its text, and a zero byte ends the name:
// "_ipp._tcp.local" becomes 4 _ipp 4 _tcp 5 local 0, 17 bytes. An empty name gives the zero byte
// alone. Labels must stay within 63 bytes, as the length is not checked here.
void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

std::vector<std::uint8_t> make_query(std::uint16_t id, const std::vector<question>& questions, bool unicast_response) {
  // The ID goes high byte first (0x1234 gives 0x12, 0x34) and zero flags mark a query. Only the
  // low byte of the question count is filled, so pass at most 255 questions.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0,
                                 static_cast<std::uint8_t>(questions.size()), 0, 0, 0, 0, 0, 0};
  for (const question& qu : questions) {
    put_name(q, qu.name);
    q.push_back(static_cast<std::uint8_t>(qu.type >> 8));
    q.push_back(static_cast<std::uint8_t>(qu.type));
    q.push_back(unicast_response ? 0x80 : 0x00);
    q.push_back(0x01);
  }
  return q;
}

std::string service_type(int i) {
  char type[32];
  std::snprintf(type, sizeof type, "_svc%02d._tcp", i);
  return type;
}

void publish(int count) {
  mdns_clear_services();
  mdns_set_hostname("bench");
  mdns_set_addr("10.77.0.1");
  mdns_set_addr6("fd00:77::1");
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Service %02d", i);
    mdns_add_service(service_type(i).c_str(), name, 8000 + i, "{\"path\":\"/\",\"v\":\"1\"}");
  }
}

qmdns::txt_bytes txt_of(const std::string& text) {
  static std::uint8_t rdata[qmdns::kTxtBytes];
  std::size_t n = 0;
  for (std::size_t at = 0; at <= text.size() && n < qmdns::kMaxTxtLen;) {
    std::size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::size_t len = std::min({end - at, std::size_t{255}, qmdns::kMaxTxtLen - n - 1});
    rdata[n++] = static_cast<std::uint8_t>(len);
    std::memcpy(rdata + n, text.data() + at, len);
    n += len;
    at = end + 1;
  }
  return {rdata, n};
}

void fill_browse_cache(int count) {
  mdns_browse_clear();
  qmdns::lock_hold hold;
  static const std::uint16_t kTypes[] = {12, 33, 16, 1};
  for (int i = 0; i < count; ++i) {
    char name[64], from[16];
    std::snprintf(name, sizeof name, "Peer %03d._http._tcp.local", i);
    std::snprintf(from, sizeof from, "10.77.0.%d", 2 + i % 8);  // eight hosts: no one holds half the cache
    const std::uint16_t type = kTypes[i % 4];
    qmdns::browser_take_locked(qmdns::g_ctx.browser, name, type, type == 1 ? "10.77.0.2" : nullptr, type == 33 ? 8080 : 0,
                         type == 12 || type == 33 ? "peer.local" : nullptr, type == 16 ? txt_of("path=/;v=1") : qmdns::txt_bytes(), from,
                         4500);
  }
}

void fill_browse_cache_typical(int count) {
  mdns_browse_clear();
  qmdns::lock_hold hold;
  static const std::uint16_t kTypes[] = {12, 33, 16, 1, 28};
  for (int i = 0; i < count; ++i) {
    // Instance names of 30 to 100 bytes, TXT of 60 to 255, as printers and
    // media players publish them.
    const std::string instance = "Office Printer " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 67), 'x');
    const std::string name = instance + "._ipp._tcp.local";
    std::string txt = "txtvers=1;qtotal=1;rp=ipp/print;ty=Office Printer;pdl=application/pdf,image/urf";
    txt.resize(60 + static_cast<std::size_t>(i * 37 % 196), 'k');
    char from[16];
    std::snprintf(from, sizeof from, "10.77.0.%d", 2 + i % 8);
    const std::uint16_t type = kTypes[i % 5];
    const char* ip = type == 1 ? "10.77.0.2" : type == 28 ? "fe80::1c2d:3eff:fe4f:5a6b" : nullptr;
    const std::string target = type == 12 ? name : "office-printer-" + std::to_string(i) + ".local";
    qmdns::browser_take_locked(qmdns::g_ctx.browser, type == 12 ? "_ipp._tcp.local" : name.c_str(), type, ip, type == 33 ? 631 : 0,
                         type == 12 || type == 33 ? target.c_str() : nullptr, type == 16 ? txt_of(txt) : qmdns::txt_bytes(), from,
                         type == 1 || type == 28 || type == 33 ? 120 : 4500);
  }
}

}  // namespace qbench
