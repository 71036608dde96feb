// Starting and stopping the responder: its sockets, the group joins, and the
// two receive loops that hand every datagram to process_incoming.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "adapters.h"
#include "browser.h"
#include "dispatch.h"
#include "mdns.h"
#include "responder.h"
#include "source_check.h"

namespace qmdns {

namespace {

constexpr int kMaxJoinCandidates = 33;

// Whether g_thread6 was started and is still to be joined. Read and written
// only under g_lifecycle_lock.
bool g_thread6_live = false;

void set_int(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

void set_byte(int fd, int level, int name, unsigned char value) { setsockopt(fd, level, name, &value, sizeof value); }

void set_receive_timeout(int fd) {
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int open_udp(int family) { return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Binds fd to the any-address and port; 0 or the errno of the failure.
int bind_any4(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

bool bind_any6(int fd, int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  a.sin6_addr = in6addr_any;
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The group options of the IPv4 socket; none of their failures stops a start
// (without the join the responder simply hears no multicast).
void configure_ipv4_locked(int fd) {
  in_addr iface{};
  iface.s_addr = htonl(INADDR_ANY);
  if (g_selected_if[0] != '\0' && inet_pton(AF_INET, g_selected_if, &iface) == 1)
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
  ip_mreq join{};
  inet_pton(AF_INET, kGroup4, &join.imr_multiaddr);
  join.imr_interface = iface;
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
  set_byte(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  set_byte(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
  set_receive_timeout(fd);
  want_destination(fd, AF_INET);
}

bool join_group6(int fd, int ifindex) {
  ipv6_mreq join{};
  inet_pton(AF_INET6, kGroup6, &join.ipv6mr_multiaddr);
  join.ipv6mr_interface = static_cast<unsigned>(ifindex);
  return setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) == 0;
}

// The interface that holds the address we publish, else the one that holds
// the address we would detect, else 0 (the system's choice).
int preferred_ipv6_interface_locked() {
  int index = g_addr6[0] != '\0' ? ipv6_scope_for(g_addr6) : 0;
  if (index != 0) return index;
  char detected[kLabelText] = "";
  auto_detect_ipv6(detected);
  return detected[0] != '\0' ? ipv6_scope_for(detected) : 0;
}

// Indices of the up, non-loopback interfaces with an IPv6 address, each once,
// in the system's order; returns how many.
int ipv6_interfaces(int (&out)[kMaxJoinCandidates]) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int count = 0;
  for (const ifaddrs* e = list; e != nullptr && count < kMaxJoinCandidates; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET6) continue;
    if ((e->ifa_flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP || e->ifa_name == nullptr) continue;
    const int index = static_cast<int>(if_nametoindex(e->ifa_name));
    bool known = false;
    for (int i = 0; i < count && !known; ++i) known = out[i] == index;
    if (!known) out[count++] = index;
  }
  freeifaddrs(list);
  return count;
}

bool join_any_ipv6_interface(int fd) {
  int candidates[kMaxJoinCandidates];
  for (int i = ipv6_interfaces(candidates) - 1; i >= 0; --i)
    if (join_group6(fd, candidates[i])) return true;
  return false;
}

// Opens, binds and joins the IPv6 socket into g_sock6; nothing here makes the
// start fail. Without a socket at all IPv6 is left out silently; a socket
// that cannot be bound or joined leaves the warning.
void setup_ipv6_locked(int port) {
  const int fd = open_udp(AF_INET6);
  g_sock6.store(-1);
  if (fd < 0) return;
  set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  const bool joined =
      bind_any6(fd, port) && (join_group6(fd, preferred_ipv6_interface_locked()) || join_any_ipv6_interface(fd));
  if (!joined) {
    close(fd);
    store_error_locked("IPv6 socket unavailable; continuing on IPv4 only");
    return;
  }
  set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
  set_receive_timeout(fd);
  want_destination(fd, AF_INET6);
  g_sock6.store(fd);
}

// Receives one datagram from the socket in sock (read afresh, since stop
// takes it away) and hands it on; false when nothing was received. An empty
// datagram counts as received: resting after each one would let a trickle of
// them keep the loop from its queries. Only a stop's shutdown also reads as
// 0 bytes, and it clears g_running first.
bool receive_one(const std::atomic<std::int32_t>& sock, std::uint8_t (&buf)[kMaxMessage], sender_info* from) {
  bool to_group = false;
  const long n = receive_datagram(sock.load(), buf, sizeof buf, from, &to_group);
  if (n == 0) return g_running.load() != 0;
  if (n < 0) return false;
  if (datagram_heard(from, to_group)) process_incoming(buf, static_cast<std::size_t>(n), from);
  return true;
}

// Expires the browse cache at most once a second while the browser runs;
// with no traffic the receive timeout brings the loop back here.
void expiry_tick(std::uint64_t* deadline_ms) {
  const std::uint64_t now = now_ms();
  if (now < *deadline_ms) return;
  *deadline_ms = now + 1000;
  if (g_browsing.load() == 0) return;
  lock_hold hold;
  browse_prune_locked();
}

void receive_loop(const std::atomic<std::int32_t>& sock, bool with_expiry) {
  std::uint8_t buf[kMaxMessage];
  sender_info from;
  std::uint64_t deadline_ms = (static_cast<std::uint64_t>(now_seconds()) + 1) * 1000;
  while (g_running.load() != 0) {
    if (with_expiry) expiry_tick(&deadline_ms);
    if (receive_one(sock, buf, &from)) continue;
    if (g_running.load() == 0) break;
    usleep(5000);
  }
}

void* worker_thread(void*) {
  receive_loop(g_sock, true);
  return nullptr;
}

void* worker_thread6(void*) {
  receive_loop(g_sock6, false);
  return nullptr;
}

void close_socket(std::atomic<std::int32_t>& sock) {
  const int fd = sock.exchange(-1);
  if (fd >= 0) close(fd);
}

// Everything of a start that happens under g_lock; g_lock is released on
// every return, and the error is stored after that.
std::int32_t start_locked(std::int32_t requested) {
  if (g_running.load() != 0) {
    unlock();
    store_error("mDNS responder is already running");
    return -7;
  }
  const std::uint32_t port = requested == 0 ? kDefaultPort : static_cast<std::uint32_t>(requested);
  if (port > 65535) {
    unlock();
    store_error("Invalid port specified");
    return -1;
  }
  g_port = static_cast<std::int32_t>(port);

  const int fd = open_udp(AF_INET);
  if (fd < 0) {
    const int err = errno;
    unlock();
    store_errorf("socket() failed with error %d", err);
    return -1;
  }
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  if (const int err = bind_any4(fd, g_port); err != 0) {
    close(fd);
    g_sock.store(-1);
    unlock();
    store_errorf("bind() on port %d failed with error %d", static_cast<int>(port), err);
    return -2;
  }
  configure_ipv4_locked(fd);
  g_sock.store(fd);
  setup_ipv6_locked(g_port);

  g_running.store(1);
  if (pthread_create(&g_thread, nullptr, worker_thread, nullptr) != 0) {
    g_running.store(0);
    close_socket(g_sock);
    close_socket(g_sock6);
    unlock();
    store_error("pthread_create failed");
    return -3;
  }
  g_thread6_live = false;
  if (g_sock6.load() >= 0) {
    if (pthread_create(&g_thread6, nullptr, worker_thread6, nullptr) == 0)
      g_thread6_live = true;
    else
      close_socket(g_sock6);
  }
  unlock();
  return 0;
}

}  // namespace

}  // namespace qmdns

extern "C" int32_t mdns_start(int32_t port) {
  using namespace qmdns;
  lock_frame();
  pthread_mutex_lock(&g_lifecycle_lock);
  lock();
  const std::int32_t rc = start_locked(port);
  if (rc == 0 && g_sock.load() >= 0) send_announcements();
  pthread_mutex_unlock(&g_lifecycle_lock);
  return rc;
}

extern "C" int32_t mdns_stop(void) {
  using namespace qmdns;
  lock_frame();
  pthread_mutex_lock(&g_lifecycle_lock);
  send_goodbyes();
  lock();
  if (g_running.load() == 0) {
    unlock();
    pthread_mutex_unlock(&g_lifecycle_lock);
    return 0;
  }
  const pthread_t t4 = g_thread;
  const pthread_t t6 = g_thread6;
  const bool t6_live = g_thread6_live;
  g_running.store(0);
  const int s4 = g_sock.exchange(-1);
  const int s6 = g_sock6.exchange(-1);
  // Wakes a receive thread that waits in recvfrom at once.
  if (s4 >= 0) shutdown(s4, SHUT_RDWR);
  if (s6 >= 0) shutdown(s6, SHUT_RDWR);
  unlock();
  pthread_join(t4, nullptr);
  if (t6_live) pthread_join(t6, nullptr);
  g_thread6_live = false;
  // Closed only now, so no receive thread ever works on a descriptor that
  // the system may have handed out again.
  if (s4 >= 0) close(s4);
  if (s6 >= 0) close(s6);
  pthread_mutex_unlock(&g_lifecycle_lock);
  return 0;
}
