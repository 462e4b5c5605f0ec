// Client: the servers it may connect to, and the start-up's trying of them
// in turn until one answers: a cluster's node that is down or broken must
// not keep the client off the others.
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/output/client_output.h"

namespace orvex {

bool Client::setServer(const char* newHost, long newPort) {
  if (newHost == nullptr) return false;
  return setServers({ServerAddress{newHost, newPort}});
}

bool Client::setServers(std::vector<ServerAddress> servers) {
  if (servers.empty()) return false;
  for (ServerAddress& s : servers) {
    // The host field is a C string: a name cut short at a zero byte would
    // be another server than the one named.
    if (s.host.size() >= sizeof host || s.host.find('\0') != std::string::npos) return false;
    s.port &= 0xffff;
  }
  servers_ = std::move(servers);
  useServer(0);
  return true;
}

void Client::useServer(std::size_t index) {
  const ServerAddress& s = servers_[index];
  std::memcpy(host, s.host.c_str(), s.host.size() + 1);
  port = static_cast<int>(s.port);
}

Client::ConnectStep Client::connectToServer(int* len) {
  if (len != nullptr) *len = 0;
  const bool several = servers_.size() > 1;
  std::vector<ServerAttempt> attempts;
  ConnectStep step = ConnectStep::kConnection;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    useServer(i);
    int replyBytes = 0;
    if (openConnection() != kOk) {
      step = ConnectStep::kConnection;
    } else if (startSSL(nullptr, &replyBytes) != kOk) {
      step = ConnectStep::kHandshake;
    } else if (replyBytes == 0 && several) {
      // Among several, a server that takes the handshake but not the
      // greeting is as unusable as one that is down.
      step = ConnectStep::kGreeting;
    } else {
      if (len != nullptr) *len = replyBytes;
      if (several) say("Connected to server " + serverAddress() + "\n");
      return ConnectStep::kConnected;
    }
    abandonServer(step, attempts, i + 1 < servers_.size());
  }
  startFailure_ = noServerFailure(attempts);
  return step;
}

void Client::abandonServer(ConnectStep step, std::vector<ServerAttempt>& attempts, bool another) {
  using Kind = StartFailure::Kind;
  ServerAttempt attempt{serverAddress(), startFailure_};
  if (attempt.failure.kind == Kind::kNone) {
    // The step found no cause of its own: the words the console has
    // always used for it.
    attempt.failure.kind = Kind::kUnreachable;
    attempt.failure.reason =
        step == ConnectStep::kConnection
            ? "cannot connect to " + attempt.server + " (ORVEX_SERVER_HOST, ORVEX_SERVER_PORT)"
            : "the TLS handshake with " + attempt.server + " failed (ORVEX_SERVER_HOST, ORVEX_SERVER_PORT)";
  }
  startFailure_ = StartFailure{};
  attempts.push_back(std::move(attempt));
  if (!another) return;
  outf("CLIENT %d: the server %s cannot be used, trying the next: %s\n", static_cast<int>(getpid()),
       attempts.back().server.c_str(), attempts.back().failure.reason.c_str());
  // The next server starts from nothing: the failed connection is gone
  // before another is made. The last one's is left as the steps left it.
  connection_.attach(nullptr);
  if (ssl) ssl->close();
  ssl.reset();
  sock.reset();
}

}  // namespace orvex
