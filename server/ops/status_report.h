// The administrator's view of who is connected (orvex-server --status):
// every established connection with its client id, the name and serial of
// its certificate, since when it is connected, and whom it is in a call
// with. Read in two steps, one after the other and never both locks at
// once: the registries under registryLock (registrationsOf), then the
// established list under its own lock (statusEntries, which SSLServer's
// statusEntries combines); formatted after both are released.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/cluster/cluster_node.h"
#include "server/relay/client_list.h"
#include "server/relay/connection_list.h"
#include "server/tls/established.h"
#include "server/tls/record_writer.h"

namespace orvex {

// StatusEntry: one connection. id and peer are 0 when there is none.
struct StatusEntry {
  int32_t id = 0;         // its registration, or 0 (connected, not registered)
  std::string name;       // the certificate's common name, as the certificate holds it
  std::string serial;     // the certificate's serial (hexadecimal)
  int64_t since = 0;      // end of its TLS handshake, seconds since the epoch
  int32_t peer = 0;       // the other end of its running call, or 0
  int64_t callSince = 0;  // when that call started
};

// Registration: what the registries say of one connection.
struct Registration {
  int32_t id = 0;
  int32_t peer = 0;
  int64_t callSince = 0;
};
// Registrations: by connection, as the registrations name it.
using Registrations = std::map<const RecordWriter*, Registration>;

// registrationsOf: each connection's first registration and its running
// call. The caller holds the lock that guards both registries.
Registrations registrationsOf(const ClientList& clients, const ConnectionList& calls);

// statusEntries: one entry per established connection (in the order
// given), with what registered says of it.
std::vector<StatusEntry> statusEntries(const Registrations& registered,
                                       std::vector<EstablishedConnections::Listed> connections);

// formatStatus: headline, then a table of entries with a header line.
// Names are foreign text: escaped (protocol/foreign_text.h) and cut to 64
// bytes, so a certificate cannot write to the administrator's terminal.
std::string formatStatus(const std::string& headline, const std::vector<StatusEntry>& entries);

// clusterLine: a node's part of the status line: its name and life, NATS,
// its peers and the cluster's count of clients.
std::string clusterLine(const ClusterView& v);

}  // namespace orvex
