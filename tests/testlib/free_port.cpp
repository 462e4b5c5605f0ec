#include "tests/testlib/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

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

bool isListening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    unsigned localAddr = 0, localPort = 0, remAddr = 0, remPort = 0, state = 0;
    int slot = 0;
    if (std::sscanf(line.c_str(), " %d: %x:%x %x:%x %x", &slot, &localAddr, &localPort, &remAddr,
                    &remPort, &state) != 6) {
      continue;
    }
    if (static_cast<int>(localPort) == port && state == 0x0A) return true;  // 0A: LISTEN
  }
  return false;
}

}  // namespace orvex::testing
