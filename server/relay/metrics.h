// Metrics for Prometheus's node_exporter textfile collector: counters kept
// with plain atomics where things happen, gauges read when the file is
// written. The file is written whole to a temporary name in the same
// directory and renamed over the old one, so a reader never sees half of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace orvex {

struct ServerMetrics {
  std::atomic<uint64_t> registrations{0};         // REGISTER answered with an id
  std::atomic<uint64_t> registrationsRefused{0};  // REGISTER refused (registry full)
  std::atomic<uint64_t> handshakesAccepted{0};
  std::atomic<uint64_t> handshakesRejected{0};  // verification or TLS failure
  std::atomic<uint64_t> handshakesTimedOut{0};
  std::atomic<uint64_t> packetsRelayed{0};  // DATA and END_CALL passed on
  // conferencePacketsRelayed: CONF_LINK passed on, and each member's copy
  // of a CONF_FRAME.
  std::atomic<uint64_t> conferencePacketsRelayed{0};
  std::atomic<uint64_t> reloadsSucceeded{0};
  std::atomic<uint64_t> reloadsFailed{0};
  std::atomic<uint64_t> revokedConnectionsClosed{0};
  // callsFailedAcrossNodes: calls between nodes ended because a packet
  // between the nodes was lost, repeated or could not leave.
  std::atomic<uint64_t> callsFailedAcrossNodes{0};
  // clientsStalled: clients cut off for taking nothing from their node's
  // delivery thread (kNodeDeliveryStall).
  std::atomic<uint64_t> clientsStalled{0};
};

// MetricsGauges: values read at the moment the file is written.
struct MetricsGauges {
  int64_t clientsConnected = 0;  // established TLS connections
  int64_t callsActive = 0;
  int64_t callsEnded = 0;
  int64_t conferencesActive = 0;
  int64_t conferencesEnded = 0;
  int64_t certificateNotAfter = 0;  // the server leaf's, seconds since the epoch
  bool hasCrl = false;
  int64_t crlNextUpdate = 0;  // the earliest nextUpdate of the CRLs
  bool crlExpiring = false;   // inside the warning window or expired
  // A node of a cluster only.
  bool clustered = false;
  bool natsConnected = false;
  int64_t clusterNodes = 0;    // this one and the peers that beat
  int64_t clusterClients = 0;  // registered across the cluster
  int64_t nodeMessagesDropped = 0;
};

// formatMetrics: the Prometheus text exposition of both.
std::string formatMetrics(const ServerMetrics& m, const MetricsGauges& g);

// writeMetricsFile: text into path through a temporary file and a rename;
// the file is readable by other users (the collector runs as its own user).
// False with error (the file and the system's reason).
bool writeMetricsFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace orvex
