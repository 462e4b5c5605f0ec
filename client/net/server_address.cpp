#include "client/net/server_address.h"

namespace orvex {

std::string serverText(const std::string& host, long port) {
  // Only an IPv6 address holds a colon; unbracketed, its last group would
  // read as the port.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string serverListText(const std::vector<ServerAddress>& servers) {
  std::string text;
  for (const ServerAddress& s : servers) {
    if (!text.empty()) text += ", ";
    text += serverText(s);
  }
  return text;
}

}  // namespace orvex
