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
//   ORVEX_MAX_CLIENTS       clients registered at once: in    99
//                           one node the registry's size, in
//                           a cluster the ids of every node
//                           (1 to 100000)
//   ORVEX_CLUSTER_URL       the cluster's NATS servers,       none: one node
//                           nats:// or tls:// URLs,
//                           comma-separated (cluster_names.h)
//   ORVEX_NODE_NAME         this node's name in the cluster:  the host name, each
//                           1 to 64 of A-Z a-z 0-9 - _        other byte as '-'
//   ORVEX_CLUSTER_CERT_FILE this node's certificate towards   ORVEX_SERVER_CERT_FILE
//   ORVEX_CLUSTER_KEY_FILE  NATS, and its key                 ORVEX_SERVER_KEY_FILE
//   ORVEX_CLUSTER_CA_FILE   CAs the NATS servers chain to     the client CA file
//
// With ORVEX_WORKING_DIRECTORY every relative file name is taken inside it,
// by the server (which changes into it) and by --check-config alike. A
// count that is not a whole number in its range stops both
// (readCountSetting). ORVEX_MAX_PER_CERTIFICATE takes no more than
// ORVEX_MAX_CLIENTS. Without ORVEX_CLUSTER_URL the cluster's settings are
// still checked, and otherwise unused.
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

// kMaxClientsSetting: the largest ORVEX_MAX_CLIENTS; every node's registry
// holds a slot for each id, so the bound keeps that memory modest.
constexpr int kMaxClientsSetting = 100000;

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
  // maxClients: ids 1 to maxClients, registered at once.
  int maxClients = kMaxRegistered;
  // clusterUrls: the NATS servers as ORVEX_CLUSTER_URL lists them; empty:
  // one node, no cluster.
  std::string clusterUrls;
  // nodeName: this node's name (never empty once read in a cluster).
  std::string nodeName;
  std::string clusterCertFile;  // empty: certFile
  std::string clusterKeyFile;   // empty: keyFile
  std::string clusterCaFile;    // empty: clientCaPath()

  // clientCaPath: the file that client certificates are verified against.
  const std::string& clientCaPath() const { return clientCaFile.empty() ? certFile : clientCaFile; }
  // clusterCertPath / clusterKeyPath / clusterCaPath: the files of this
  // node's TLS towards the NATS servers, the defaults applied.
  const std::string& clusterCertPath() const { return clusterCertFile.empty() ? certFile : clusterCertFile; }
  const std::string& clusterKeyPath() const { return clusterKeyFile.empty() ? keyFile : clusterKeyFile; }
  const std::string& clusterCaPath() const { return clusterCaFile.empty() ? clientCaPath() : clusterCaFile; }
  // clustered: the server is a node of a cluster.
  bool clustered() const { return !clusterUrls.empty(); }
};

// kControlSocketDefault: where --status and --reload look when
// ORVEX_CONTROL_SOCKET is not set (the service's runtime directory).
inline constexpr const char* kControlSocketDefault = "/run/orvex/control.sock";

// readServerConfig: the settings above, relative file names resolved. False when one cannot be used;
// error then names the setting and why (never a value that could be secret).
[[nodiscard]] bool readServerConfig(ServerConfig& out, std::string& error);

}  // namespace orvex
