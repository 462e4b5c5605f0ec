#include "server/config/server_config.h"

#include <string>
#include <utility>

#include "protocol/settings.h"
#include "server/config/cluster_names.h"
#include "server/config/limits.h"

namespace orvex {

namespace {

// readPath: a file-name setting; an empty value counts as unset.
bool readPath(const char* name, std::string& target, std::string& error) {
  const Setting s = readSetting(name);
  if (s.status == SettingStatus::kFileError) {
    error = std::string(name) + "_FILE cannot be read";
    return false;
  }
  if (s.status == SettingStatus::kOk && !s.value.empty()) target = s.value;
  return true;
}

// inside: path taken inside dir when it is relative.
void inside(const std::string& dir, std::string& path) {
  if (dir.empty() || path.empty() || path.front() == '/') return;
  path = (dir.back() == '/' ? dir : dir + "/") + path;
}

// readCount: a count setting into an int (readCountSetting says what it
// takes and how it refuses).
bool readCount(const char* name, int max, int& target, std::string& error) {
  long v = target;
  if (!readCountSetting(name, max, v, error)) return false;
  target = static_cast<int>(v);
  return true;
}

// readCountFrom: as readCount, for a count whose least value is min; the
// refusal states the whole range.
bool readCountFrom(const char* name, int min, int max, int& target, std::string& error) {
  int v = target;
  const bool read = readCount(name, max, v, error);
  if (read && v >= min) {
    target = v;
    return true;
  }
  // A file that cannot be read keeps its own words.
  if (read || readSetting(name).status != SettingStatus::kFileError) {
    error = std::string(name) + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  }
  return false;
}

// readCluster: the cluster's settings other than files. The node name is
// checked even without a cluster, so that a typo shows before the day the
// node joins one.
bool readCluster(ServerConfig& out, std::string& error) {
  if (!readPath("ORVEX_CLUSTER_URL", out.clusterUrls, error)) return false;
  error = clusterUrlError(out.clusterUrls);
  if (!error.empty()) return false;
  // Blanks alone are no list: one node, as when unset.
  if (out.clusterUrls.find_first_not_of(" \t") == std::string::npos) out.clusterUrls.clear();
  std::string name;
  if (!readPath("ORVEX_NODE_NAME", name, error)) return false;
  if (name.empty()) {
    out.nodeName = hostNodeName();
    if (out.nodeName.empty() && out.clustered()) {
      error = "ORVEX_NODE_NAME must be set: the host name cannot be read";
      return false;
    }
    return true;
  }
  if (!isNodeName(name)) {
    error = "ORVEX_NODE_NAME must be 1 to " + std::to_string(kMaxNodeNameBytes) + " letters, digits, '-' or '_'";
    return false;
  }
  out.nodeName = std::move(name);
  return true;
}

}  // namespace

bool readServerConfig(ServerConfig& out, std::string& error) {
  if (!readPath("ORVEX_SERVER_CERT_FILE", out.certFile, error) ||
      !readPath("ORVEX_SERVER_KEY_FILE", out.keyFile, error) || !readPath("ORVEX_LOG_FILE", out.logFile, error) ||
      !readPath("ORVEX_CLIENT_CA_FILE", out.clientCaFile, error) || !readPath("ORVEX_CRL_FILE", out.crlFile, error) ||
      !readPath("ORVEX_METRICS_FILE", out.metricsFile, error) ||
      !readPath("ORVEX_WORKING_DIRECTORY", out.workingDirectory, error) ||
      !readPath("ORVEX_CONTROL_SOCKET", out.controlSocket, error) ||
      !readPath("ORVEX_CLUSTER_CERT_FILE", out.clusterCertFile, error) ||
      !readPath("ORVEX_CLUSTER_KEY_FILE", out.clusterKeyFile, error) ||
      !readPath("ORVEX_CLUSTER_CA_FILE", out.clusterCaFile, error)) {
    return false;
  }
  if (!out.workingDirectory.empty() && out.workingDirectory.front() != '/') {
    error = "ORVEX_WORKING_DIRECTORY must be an absolute path";
    return false;
  }
  for (std::string* path :
       {&out.certFile, &out.keyFile, &out.logFile, &out.clientCaFile, &out.crlFile, &out.metricsFile,
        &out.controlSocket, &out.clusterCertFile, &out.clusterKeyFile, &out.clusterCaFile}) {
    inside(out.workingDirectory, *path);
  }
  std::string trace = "packets";
  if (!readPath("ORVEX_TRACE", trace, error)) return false;
  if (trace == "packets") {
    out.tracePackets = true;
  } else if (trace == "off") {
    out.tracePackets = false;
  } else {
    error = "ORVEX_TRACE must be packets or off";
    return false;
  }
  long timeoutMs = out.handshakeTimeout.count();
  // No more per certificate than the registry holds.
  if (!readCount("ORVEX_MAX_CLIENTS", kMaxClientsSetting, out.maxClients, error) ||
      !readCount("ORVEX_MAX_PER_CERTIFICATE", out.maxClients, out.maxPerCertificate, error) ||
      !readCountFrom("ORVEX_MAX_CONFERENCE", kMinConference, kMaxConference, out.maxConference, error) ||
      !readCount("ORVEX_MAX_CONNECTIONS", kMaxConnectionsSetting, out.maxConnections, error) ||
      !readCountSetting("ORVEX_HANDSHAKE_TIMEOUT_MS", kMaxHandshakeTimeoutMs, timeoutMs, error)) {
    return false;
  }
  out.handshakeTimeout = std::chrono::milliseconds(timeoutMs);
  return readCluster(out, error);
}

}  // namespace orvex
