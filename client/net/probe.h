// runProbe: the client's --probe, a health check for monitoring. It does
// what a real client does on start-up with the same settings (TLS set-up
// with ORVEX_CA_FILE, client.crt and clientkey.pem with the pass phrase,
// the connection, the handshake with the server's certificate checked, and
// the greeting), then closes the connection. Nothing is registered.
#pragma once

#include <string>

#include "client/net/exit_status.h"

namespace orvex {

class Client;

// runProbe: the servers tried in order as the client tries them (Client::connectToServer). 0 with one line on
// standard output naming the server that answered the greeting; kExitUnavailable with the failed step, every server
// tried and the library's reason on standard error otherwise. The client's own trace is kept out of both. The pass
// phrase is wiped.
int runProbe(Client& client, std::string& passphrase);

}  // namespace orvex
