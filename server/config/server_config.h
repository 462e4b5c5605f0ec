// ServerConfig: the server's file names and switches, read from the
// environment (each also as NAME_FILE, like every setting). The defaults are
// the fixed names in the working directory, so a server started without any
// of these settings behaves as it always has.
//
//   ORVEX_SERVER_CERT_FILE  certificate chain, leaf first     server.crt
//   ORVEX_SERVER_KEY_FILE   private key                       serverkey.pem
//   ORVEX_LOG_FILE          log, appended                     Log.txt
//   ORVEX_CLIENT_CA_FILE    CAs client certificates chain to  the CAs in the chain file
//   ORVEX_CRL_FILE          PEM CRLs checked for each client  none
//   ORVEX_METRICS_FILE      Prometheus text file, every 15 s  none
//   ORVEX_TRACE             packets | off                     packets
//   ORVEX_MAX_PER_CERTIFICATE  connections registered at once  4
//                           with one client certificate (1 to 99)
//   ORVEX_MAX_CONFERENCE    members of one conference, with   16
//                           its invitations outstanding (2 to 16)
//   ORVEX_MAX_CONNECTIONS   concurrent connections            512
//                           (1 to 1000000, server/limits.h)
//   ORVEX_HANDSHAKE_TIMEOUT_MS  the TLS handshake's limit     10000
//                           (1 to 3600000, server/limits.h)
//   ORVEX_WORKING_DIRECTORY where relative names above point  the current directory
//   ORVEX_CONTROL_SOCKET    the local socket of --status and  none
//                           --reload (server/ops/control_socket.h)
//
// With ORVEX_WORKING_DIRECTORY every relative file name is taken inside it,
// by the server (which changes into it) and by --check-config alike. A
// count that is not a whole number in its range stops both
// (readCountSetting).
#pragma once

#include <chrono>
#include <string>

#include "protocol/conference_wire.h"
#include "server/config/limits.h"

namespace orvex {

// kMaxPerCertificate: the default of ORVEX_MAX_PER_CERTIFICATE. A person
// may run a few clients with one certificate (two terminals, a laptop and a
// desktop), but one certificate must not take the registry's ids from
// everyone else.
constexpr int kMaxPerCertificate = 4;

// kMaxConference: the default of ORVEX_MAX_CONFERENCE, the most the wire
// carries; kMinConference: its least value, since a conference of one
// member could never invite anyone.
constexpr int kMaxConference = kMaxConferenceMembers;
constexpr int kMinConference = 2;

// The largest ORVEX_MAX_CONNECTIONS and ORVEX_HANDSHAKE_TIMEOUT_MS taken:
// beyond them a value is a typo (a descriptor each, an hour to say hello),
// and the deadline computed from the time-out stays far from overflow.
constexpr long kMaxConnectionsSetting = 1000000;
constexpr long kMaxHandshakeTimeoutMs = 3600000;

struct ServerConfig {
  std::string certFile = "server.crt";
  std::string keyFile = "serverkey.pem";
  std::string logFile = "Log.txt";
  std::string clientCaFile;      // empty: the CA certificates in certFile
  std::string crlFile;           // empty: no revocation check
  std::string metricsFile;       // empty: no metrics file
  std::string workingDirectory;  // empty: the current directory
  std::string controlSocket;     // empty: no control socket
  // tracePackets: the per-packet dumps and texts on standard output.
  bool tracePackets = true;
  // maxPerCertificate: connections registered at once with one certificate.
  int maxPerCertificate = kMaxPerCertificate;
  // maxConference: members of one conference and invitations to it.
  int maxConference = kMaxConference;
  // maxConnections and handshakeTimeout: the limits of server/limits.h as
  // the settings override them.
  int maxConnections = kMaxConnections;
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;

  // clientCaPath: the file that client certificates are verified against.
  const std::string& clientCaPath() const { return clientCaFile.empty() ? certFile : clientCaFile; }
};

// kControlSocketDefault: where --status and --reload look when
// ORVEX_CONTROL_SOCKET is not set (the service's runtime directory).
inline constexpr const char* kControlSocketDefault = "/run/orvex/control.sock";

// readServerConfig: the settings above, relative file names resolved. False when one cannot be used;
// error then names the setting and why (never a value that could be secret).
[[nodiscard]] bool readServerConfig(ServerConfig& out, std::string& error);

}  // namespace orvex
