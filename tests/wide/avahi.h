// SPDX-License-Identifier: MIT
// avahi-daemon as an outside client of the zone: started in the server's
// namespace with a private D-Bus and a resolv.conf of its own naming the
// server, so it browses example.test over unicast DNS (wide area) as any
// host of the domain would. Publishes nothing; stopped by its PIDs.
#pragma once

#include <string>
#include <vector>

#include "netns.h"

namespace qtest {

class avahi_client {
 public:
  explicit avahi_client(const peer_ns& ns);
  ~avahi_client();
  avahi_client(const avahi_client&) = delete;
  avahi_client& operator=(const avahi_client&) = delete;

  // The bus and the daemon up; false with why() on failure.
  bool start();
  const std::string& why() const { return why_; }
  // avahi-browse -d example.test -r -p -t -k TYPE: its resolved lines
  // ("=;...") with the interface and protocol fields cut, so
  // "=;INSTANCE;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT", sorted.
  std::vector<std::string> resolved(const std::string& type) const;

 private:
  const peer_ns& ns_;
  std::string dir_, why_;
  int bus_pid_ = -1, daemon_pid_ = -1;
};

// Whether avahi-daemon, avahi-browse and dbus-daemon are installed.
bool avahi_available();

}  // namespace qtest
