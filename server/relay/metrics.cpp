/*
 * Turns the server's counters and gauges into one text and puts that text in a file for a
 * collector to read. formatMetrics builds the whole text in memory, each metric as a HELP and TYPE
 * header followed by its samples, and leaves out the CRL and cluster metrics when the flags in the
 * gauges say they do not apply. writeMetricsFile knows nothing of the format: it writes the bytes
 * to a temporary file beside the target and renames it into place. The two share no state, so a
 * caller passes the result of the first to the second.
 */
#include "server/relay/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/trace_writer.h"

namespace orvex {

namespace {

// Must come once per metric, before its first sample: the format wants all lines of one metric
// together under a single header.
void family(std::string& out, const char* name, const char* type, const char* help) {
  appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// labels is pasted as it stands, so it carries its own braces and quotes, or is empty. Name
// orvex_reloads_total, labels {result="failure"} and value 3 give:
// orvex_reloads_total{result="failure"} 3.
void sample(std::string& out, const char* name, const char* labels, long long value) {
  appendf(out, "%s%s %lld\n", name, labels, value);
}

// The cast matches the %lld in sample.
long long load(const std::atomic<uint64_t>& v) { return static_cast<long long>(v.load()); }

}  // namespace

// Each counter is loaded on its own while other threads may go on counting, so the text is not a
// snapshot of a single instant.
std::string formatMetrics(const ServerMetrics& m, const MetricsGauges& g) {
  std::string out;
  family(out, "orvex_build_info", "gauge", "Version of the running server.");
  // The value is a constant 1; the information is in the label.
  appendf(out, "orvex_build_info{version=\"%s\"} 1\n", ORVEX_VERSION);
  family(out, "orvex_clients_connected", "gauge", "Clients with an established TLS connection.");
  sample(out, "orvex_clients_connected", "", g.clientsConnected);
  family(out, "orvex_registrations_total", "counter", "Registrations, by result.");
  sample(out, "orvex_registrations_total", "{result=\"registered\"}", load(m.registrations));
  sample(out, "orvex_registrations_total", "{result=\"refused\"}", load(m.registrationsRefused));
  family(out, "orvex_tls_handshakes_total", "counter", "TLS handshakes, by result.");
  sample(out, "orvex_tls_handshakes_total", "{result=\"accepted\"}", load(m.handshakesAccepted));
  sample(out, "orvex_tls_handshakes_total", "{result=\"rejected\"}", load(m.handshakesRejected));
  sample(out, "orvex_tls_handshakes_total", "{result=\"timeout\"}", load(m.handshakesTimedOut));
  family(out, "orvex_packets_relayed_total", "counter", "Call packets relayed to the other end.");
  sample(out, "orvex_packets_relayed_total", "", load(m.packetsRelayed));
  family(out, "orvex_calls_active", "gauge", "Calls recorded and not yet ended.");
  sample(out, "orvex_calls_active", "", g.callsActive);
  family(out, "orvex_calls_ended_total", "counter", "Calls ended.");
  // A counter by type although it comes from the gauges struct: the total is read when the file is
  // written.
  sample(out, "orvex_calls_ended_total", "", g.callsEnded);
  family(out, "orvex_conferences_active", "gauge", "Conferences that have not ended.");
  sample(out, "orvex_conferences_active", "", g.conferencesActive);
  family(out, "orvex_conferences_ended_total", "counter", "Conferences ended.");
  sample(out, "orvex_conferences_ended_total", "", g.conferencesEnded);
  family(out, "orvex_conference_packets_relayed_total", "counter",
         "Conference links relayed, and frames written to each other member.");
  sample(out, "orvex_conference_packets_relayed_total", "", load(m.conferencePacketsRelayed));
  family(out, "orvex_reloads_total", "counter", "Configuration reloads (SIGHUP), by result.");
  sample(out, "orvex_reloads_total", "{result=\"success\"}", load(m.reloadsSucceeded));
  sample(out, "orvex_reloads_total", "{result=\"failure\"}", load(m.reloadsFailed));
  family(out, "orvex_revoked_connections_closed_total", "counter",
         "Established connections closed because a new CRL revokes their certificate.");
  sample(out, "orvex_revoked_connections_closed_total", "", load(m.revokedConnectionsClosed));
  family(out, "orvex_server_certificate_not_after_timestamp_seconds", "gauge",
         "End of the server certificate's validity.");
  sample(out, "orvex_server_certificate_not_after_timestamp_seconds", "", g.certificateNotAfter);
  // Left out rather than written as 0, which as a timestamp would mean 1970, a CRL long expired.
  if (g.hasCrl) {
    family(out, "orvex_crl_next_update_timestamp_seconds", "gauge",
           "Earliest nextUpdate of the loaded CRLs; clients are refused after it.");
    sample(out, "orvex_crl_next_update_timestamp_seconds", "", g.crlNextUpdate);
    family(out, "orvex_crl_expiry_warning", "gauge", "1 when a CRL expires within 7 days or has expired.");
    sample(out, "orvex_crl_expiry_warning", "", g.crlExpiring ? 1 : 0);
  }
  if (g.clustered) {
    family(out, "orvex_cluster_nats_connected", "gauge", "1 while this node is connected to NATS.");
    sample(out, "orvex_cluster_nats_connected", "", g.natsConnected ? 1 : 0);
    family(out, "orvex_cluster_nodes", "gauge", "Nodes of the cluster that beat, this one included.");
    sample(out, "orvex_cluster_nodes", "", g.clusterNodes);
    family(out, "orvex_cluster_clients", "gauge", "Clients registered across the cluster.");
    sample(out, "orvex_cluster_clients", "", g.clusterClients);
    family(out, "orvex_cluster_calls_failed_total", "counter",
           "Calls between nodes ended because a packet between the nodes was lost, repeated or could not leave.");
    sample(out, "orvex_cluster_calls_failed_total", "", load(m.callsFailedAcrossNodes));
    family(out, "orvex_cluster_clients_stalled_total", "counter",
           "Clients of this node disconnected for taking nothing that other nodes sent them for a second.");
    sample(out, "orvex_cluster_clients_stalled_total", "", load(m.clientsStalled));
    family(out, "orvex_cluster_messages_dropped_total", "counter",
           "Messages from other nodes refused as malformed or from a node that does not hold their sender.");
    sample(out, "orvex_cluster_messages_dropped_total", "", g.nodeMessagesDropped);
  }
  return out;
}

bool writeMetricsFile(const std::string& path, const std::string& text, std::string& error) {
  // The temporary name does not end in .prom, so the collector skips it.
  std::string tmp = path + ".XXXXXX";
  // mkstemp replaces the six X in place, so tmp holds the real name from here on. Being in the
  // same directory keeps the later rename within one file system.
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    error = path + ": cannot write a temporary file beside it: " + std::strerror(errno);
    return false;
  }
  // mkstemp creates the file with mode 0600, which would shut out a collector running as another
  // user.
  bool ok = fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  // write may take only part: of 5000 bytes it may take 4096, and the next turn offers the
  // remaining 904. Empty text skips the loop and gives an empty file.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 ends the loop as a failure too, so it cannot spin without progress.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Saved now because close may overwrite errno.
  const int err = errno;
  // close can report a write error that came late, so its failure also prevents the rename.
  if (::close(fd) != 0 && ok) ok = false;
  // Only a completely written and closed file replaces the old one; after any failure the old file
  // stays as it was.
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  // ok still true here means that the rename failed, so errno is the one to report.
  error = path + ": cannot be written: " + std::strerror(ok ? errno : err);
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace orvex
