// SPDX-License-Identifier: MIT
// Several hosts with the same names, started together on one link (the
// bridge of support/bridge.h, one publisher process per host, the group
// listener on br0). The hosts must settle on distinct names within 5 s and
// keep them; the renames and the packets it took are printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge.h"
#include "netns.h"
#include "wire.h"

using namespace std::chrono_literals;
using qtest::datagram;

namespace {

#ifndef QMDNS_PUBLISHER
#define QMDNS_PUBLISHER ""
#endif

constexpr long long kRunMs = 9000;     // settle within 5 s, then stay for 4 more
constexpr long long kSettleMs = 5000;

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct host_report {
  int host_renames = 0, service_renames = 0;
  long long last_rename_ms = 0;
  std::string host, service;  // as the host published them at the end
};

host_report parse(const std::string& out) {
  host_report r;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what, kind;
    long long at = 0;
    words >> what;
    if (what == "rename") {
      words >> at >> kind;
      (kind == "host" ? r.host_renames : r.service_renames)++;
      r.last_rename_ms = std::max(r.last_rename_ms, at);
    } else if (what == "final") {
      const std::string json = line.substr(6);
      const auto host_at = json.find("\"hostname\":\"");
      if (host_at != std::string::npos) r.host = json.substr(host_at + 12, json.find('"', host_at + 12) - host_at - 12);
      // The name the service is published under, beside the one it was registered with.
      const auto name_at = json.find("\"published\":\"");
      if (name_at != std::string::npos) r.service = json.substr(name_at + 13, json.find('"', name_at + 13) - name_at - 13);
    }
  }
  return r;
}

class Storm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(QMDNS_PUBLISHER).empty()) GTEST_SKIP() << "the publisher was not built";
  }

  // Starts n publishers of the same label and service at one moment and
  // returns their reports and the datagrams heard meanwhile.
  void storm(int n, std::vector<host_report>* reports, std::vector<datagram>* heard, qtest::clock::time_point* t0) {
    qtest::bridge_link link(n);
    ASSERT_TRUE(link.ok());
    qtest::listener group(5353, false, "br0");
    const long long start = epoch_ms() + 1500;  // every process is up by then
    *t0 = qtest::clock::now() + std::chrono::milliseconds(start - epoch_ms());
    const std::string dir = "/tmp/qmdns-storm-" + std::to_string(getpid());
    qtest::sh("mkdir -p " + dir);
    std::vector<std::string> outs;
    for (int i = 1; i <= n; ++i) {
      outs.push_back(dir + "/host" + std::to_string(i));
      ASSERT_GT(link.spawn(i, {QMDNS_PUBLISHER, qtest::bridge_link::host_addr(i), "storm", std::to_string(start),
                               std::to_string(kRunMs), "_qstorm._tcp", "Storm", std::to_string(7000 + i)},
                           outs.back()),
                0);
    }
    const auto read_all = [](const std::string& path) {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const std::string& out : outs) {
      EXPECT_TRUE(qtest::eventually([&] { return read_all(out).find("final ") != std::string::npos; },
                                    std::chrono::milliseconds(kRunMs + 10000)))
          << out << ":\n" << read_all(out);
      reports->push_back(parse(read_all(out)));
    }
    *heard = group.snapshot();
    qtest::sh("rm -rf " + dir);
  }

  void check_and_print(int n) {
    std::vector<host_report> reports;
    std::vector<datagram> heard;
    qtest::clock::time_point t0;
    ASSERT_NO_FATAL_FAILURE(storm(n, &reports, &heard, &t0));
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(n));
    std::set<std::string> hosts, services;
    int host_renames = 0, service_renames = 0;
    long long settled = 0;
    for (const host_report& r : reports) {
      hosts.insert(r.host);
      services.insert(r.service);
      host_renames += r.host_renames;
      service_renames += r.service_renames;
      settled = std::max(settled, r.last_rename_ms);
    }
    // Settled: every final name announced (its first A record with a TTL).
    std::size_t bytes = 0, probes = 0;
    std::map<std::string, qtest::clock::time_point> announced;
    for (const datagram& d : heard) {
      bytes += d.bytes.size();
      const qtest::message m = qtest::decode(d.bytes);
      if (m.ok && (m.flags & 0x8000) == 0 && m.nscount > 0) ++probes;
      if (!m.ok || (m.flags & 0x8000) == 0) continue;
      for (const auto& r : m.answers)
        if (r.type == 1 && r.ttl > 0 && announced.count(r.name) == 0) announced[r.name] = d.at;
    }
    long long on_wire = 0;
    for (const host_report& r : reports) {
      const auto at = announced.find(r.host + ".local");
      ASSERT_NE(at, announced.end()) << r.host << " was never announced";
      on_wire = std::max<long long>(on_wire, std::chrono::duration_cast<std::chrono::milliseconds>(at->second - t0).count());
    }
    std::printf("[ figures  ] %d hosts: %d host renames, %d service renames, last rename after %.2f s, "
                "every final name announced after %.2f s; %zu packets (%zu probes), %zu bytes in %.0f s\n",
                n, host_renames, service_renames, static_cast<double>(settled) / 1000.0,
                static_cast<double>(on_wire) / 1000.0, heard.size(), probes, bytes, static_cast<double>(kRunMs) / 1000.0);
    std::string names;
    for (const host_report& r : reports) names += " " + r.host + "/" + r.service;
    std::printf("[ figures  ] final names:%s\n", names.c_str());
    EXPECT_EQ(hosts.size(), static_cast<std::size_t>(n)) << "host labels are not distinct:" << names;
    EXPECT_EQ(services.size(), static_cast<std::size_t>(n)) << "instance names are not distinct:" << names;
    EXPECT_EQ(hosts.count(""), 0u);
    EXPECT_LT(settled, kSettleMs) << "a rename came after the names should have settled";
    EXPECT_LT(on_wire, kSettleMs) << "the final names were announced late";
    // Every host but one gives up each name once in the best case; a storm
    // of renames is many times that.
    EXPECT_LE(host_renames, 3 * (n - 1) + 2);
    EXPECT_LE(service_renames, 3 * (n - 1) + 2);
  }
};

TEST_F(Storm, TwoHostsWithOneLabelSettleOnDistinctNames) { check_and_print(2); }

TEST_F(Storm, FiveHostsWithOneLabelSettleOnDistinctNames) { check_and_print(5); }

}  // namespace
