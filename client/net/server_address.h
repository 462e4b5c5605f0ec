// ServerAddress: one server the client may connect to, and how the client
// names it in its lines.
#pragma once

#include <string>
#include <vector>

namespace orvex {

struct ServerAddress {
  // host: a name or an address as written, an IPv6 address without the
  // brackets that set it apart from its port.
  std::string host;
  long port = 0;
};

// serverText: "host:port", or "[host]:port" for an IPv6 address, as a
// person would write it back into ORVEX_SERVER_HOST.
std::string serverText(const std::string& host, long port);
inline std::string serverText(const ServerAddress& server) { return serverText(server.host, server.port); }

// serverListText: every server's serverText, separated by ", ".
std::string serverListText(const std::vector<ServerAddress>& servers);

}  // namespace orvex
