/*
 * Lets the kernel pick a port, and finds listeners by reading /proc. The kernel's TCP table gives
 * the inodes of the sockets listening on a port; a process holds one of them if a link in its fd
 * directory names the same inode. A table or directory that can't be opened counts as not
 * listening.
 */
#include "tests/testlib/free_port.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace orvex::testing {

int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(s);
  return port;
}

namespace {

// listeningInodes: the socket inodes of the sockets that listen on the IPv4
// port, from /proc/net/tcp.
std::vector<unsigned long> listeningInodes(int port) {
  std::vector<unsigned long> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    unsigned localAddr = 0, localPort = 0, remAddr = 0, remPort = 0, state = 0;
    unsigned long txQueue = 0, rxQueue = 0, timerWhen = 0, uid = 0, timeouts = 0, inode = 0;
    unsigned timerActive = 0, retransmits = 0;
    int slot = 0;
    // Addresses, ports, state and queues are hexadecimal, while uid, timeouts and inode are
    // decimal: port 8080 stands there as 1F90 and is read back as 8080. A line that doesn't yield
    // all 14 fields is skipped.
    if (std::sscanf(line.c_str(), " %d: %x:%x %x:%x %x %lx:%lx %x:%lx %x %lu %lu %lu", &slot, &localAddr, &localPort,
                    &remAddr, &remPort, &state, &txQueue, &rxQueue, &timerActive, &timerWhen, &retransmits, &uid,
                    &timeouts, &inode) != 14) {
      continue;
    }
    // The local address is not compared, so a listener on any IPv4 address of the machine counts.
    if (static_cast<int>(localPort) == port && state == 0x0A) inodes.push_back(inode);  // 0A: LISTEN
  }
  return inodes;
}

}  // namespace

bool isListening(int port) { return !listeningInodes(port).empty(); }

bool isListeningIn(pid_t pid, int port) {
  const std::vector<unsigned long> inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    // readlink writes no terminator, so one byte is kept free for the one set below. A longer
    // target is cut to 63 bytes, which is ample for a socket link.
    const ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 &&
        std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace orvex::testing
