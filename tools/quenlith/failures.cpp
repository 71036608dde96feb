// SPDX-License-Identifier: MIT
#include "failures.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace quenlith {

namespace {

// Recognises a library failure message by its wording, takes the port and errno out of it, and
// picks advice by errno. For a port in use it consults /proc in two steps: the UDP tables give the
// inodes and uids of sockets bound to the port, then a walk over the processes' open descriptors
// ties those inodes to pids. Sockets that no readable process accounts for are kept by uid alone.
// An explanation ends with the original message and the system's error text in parentheses; a
// message that matches no pattern comes back as it was.
constexpr int kMdnsPort = 5353;

// Socket inodes bound to `port`, with the uid that owns each, from one of
// the kernel's UDP tables ("sl local_address rem_address st ... uid timeout inode").
void read_udp_table(const char* path, int port, std::map<unsigned long, unsigned>* inodes) {
  // A table that cannot be opened yields no lines, so it simply adds nothing to the map.
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned uid = 0;
    int timeout = 0;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    // The local column is hexadecimal address and port joined by a colon: "0100007F:14E9" is port
    // 5353, as 0x14E9 is 5353. Hence the base 16 below.
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) (*inodes)[inode] = uid;
  }
}

std::string process_command(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "?" : name;
}

// Adds the processes that hold one of `inodes` open; returns the inodes found.
std::map<unsigned long, bool> find_owners(const std::map<unsigned long, unsigned>& inodes,
                                          std::vector<port_holder>* out) {
  std::map<unsigned long, bool> seen;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return seen;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries whose whole name is a positive number are processes; "self" or "net" leaves end
    // on a letter and is skipped.
    if (pid <= 0 || *end != '\0') continue;
    // Our own copy of a socket on the port, inherited from the parent that
    // bound it, is not what stands in the way: the parent is listed.
    bool listed = pid == getpid();
    std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    // Its sockets stay out of the returned map, which is how the caller learns to report them by
    // uid.
    if (fds == nullptr) continue;  // another user's process, or gone
    while (dirent* fd = readdir(fds)) {
      // readlink adds no terminator, so the buffer starts zeroed and its last byte is held back.
      char target[64] = {};
      std::string link = fd_dir + "/" + fd->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      auto it = inodes.find(inode);
      if (it == inodes.end()) continue;
      // Marked even for our own process, which is never listed, so that its inherited copy does
      // not turn up later as a holder nobody could identify.
      seen[inode] = true;
      // A process with several sockets on the port is listed once, but the scan goes on so that
      // the rest of its inodes are marked too. The uid is the socket's, from the table.
      if (!listed) out->push_back({static_cast<int>(pid), it->second, process_command(static_cast<int>(pid))});
      listed = true;
    }
    closedir(fds);
  }
  closedir(proc);
  return seen;
}

// The uid appears only when it differs from our effective one: "responder, pid 812, uid 108" for a
// known process, "a process of uid 108" for pid 0. No holders give "".
std::string describe_holders(const std::vector<port_holder>& holders) {
  std::string who;
  for (const auto& h : holders) {
    if (!who.empty()) who += ", ";
    who += h.pid > 0 ? h.command + ", pid " + std::to_string(h.pid) : "a process";
    if (h.uid != geteuid()) who += (h.pid > 0 ? ", uid " : " of uid ") + std::to_string(h.uid);
  }
  return who;
}

int unprivileged_port_start() {
  std::ifstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  // Stays 1024 when the file cannot be opened, because the read then fails before it touches the
  // value.
  int value = 1024;
  f >> value;
  return value;
}

std::string with_cause(const std::string& advice, const std::string& message, int err) {
  return advice + " (" + message + ": " + std::strerror(err) + ")";
}

std::string explain_bind(const std::string& message, int port, int err, bool can_move) {
  const std::string port_text = "port " + std::to_string(port);
  const char* other_port = can_move ? ", or choose another port with --port" : "";
  if (err == EADDRINUSE) {
    // Looked up now, after the bind failed, so the holder may already be gone; the text then names
    // no process.
    std::string who = describe_holders(udp_port_holders(port));
    std::string holder = port == kMdnsPort ? "another responder" : "another program";
    if (!who.empty()) holder += " (" + who + ")";
    return with_cause(port_text + " is in use by " + holder +
                          "; quenlith shares it when that one allows sharing (SO_REUSEPORT or SO_REUSEADDR)"
                          ": stop it or let it share the port" + other_port,
                      message, err);
  }
  if (err == EACCES || err == EPERM) {
    int floor = unprivileged_port_start();
    // With a floor of 1024, port 53 is explained by the missing privilege, while 5353 is above it
    // and leaves a policy as the explanation.
    std::string why = port < floor ? port_text + " is below " + std::to_string(floor) +
                                         " (net.ipv4.ip_unprivileged_port_start) and needs root or "
                                         "CAP_NET_BIND_SERVICE: run quenlith with that privilege"
                                   : port_text + " may not be bound here: a security policy forbids it";
    return with_cause(why + other_port, message, err);
  }
  return with_cause("cannot bind " + port_text, message, err);
}

std::string explain_socket(const std::string& message, int err) {
  if (err == EMFILE || err == ENFILE)
    return with_cause("no descriptor left for a socket: raise the open-file limit (ulimit -n)", message, err);
  if (err == EACCES || err == EPERM)
    return with_cause("creating a UDP socket is forbidden here (a security policy or a seccomp filter)", message,
                      err);
  return with_cause("cannot create a UDP socket", message, err);
}

}  // namespace

std::vector<port_holder> udp_port_holders(int port) {
  std::map<unsigned long, unsigned> inodes;
  read_udp_table("/proc/net/udp", port, &inodes);
  read_udp_table("/proc/net/udp6", port, &inodes);
  std::vector<port_holder> holders;
  if (inodes.empty()) return holders;
  auto seen = find_owners(inodes, &holders);
  // Keyed by uid, so several unidentified sockets of one user make a single entry with pid 0.
  std::map<unsigned, bool> unseen_uids;
  for (const auto& [inode, uid] : inodes)
    if (!seen.count(inode)) unseen_uids[uid] = true;
  for (const auto& [uid, unused] : unseen_uids) holders.push_back({0, uid, ""});
  return holders;
}

std::string explain_library_message(const std::string& message) {
  int port = 0, err = 0;
  // Both numbers must convert, and the literal text must match from the first character, so
  // "browse bind() ..." falls through to the next pattern.
  if (std::sscanf(message.c_str(), "bind() on port %d failed with error %d", &port, &err) == 2)
    return explain_bind(message, port, err, true);
  // The browser always listens on the Multicast DNS port.
  if (std::sscanf(message.c_str(), "browse bind() failed with error %d", &err) == 1)
    return explain_bind(message, kMdnsPort, err, false);
  if (std::sscanf(message.c_str(), "socket() failed with error %d", &err) == 1) return explain_socket(message, err);
  return message;
}

}  // namespace quenlith
