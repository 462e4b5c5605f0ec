#include "server/config/server_config.h"

#include <string>

#include "protocol/settings.h"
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

}  // namespace

bool readServerConfig(ServerConfig& out, std::string& error) {
  if (!readPath("ORVEX_SERVER_CERT_FILE", out.certFile, error) ||
      !readPath("ORVEX_SERVER_KEY_FILE", out.keyFile, error) || !readPath("ORVEX_LOG_FILE", out.logFile, error) ||
      !readPath("ORVEX_CLIENT_CA_FILE", out.clientCaFile, error) || !readPath("ORVEX_CRL_FILE", out.crlFile, error) ||
      !readPath("ORVEX_METRICS_FILE", out.metricsFile, error) ||
      !readPath("ORVEX_WORKING_DIRECTORY", out.workingDirectory, error) ||
      !readPath("ORVEX_CONTROL_SOCKET", out.controlSocket, error)) {
    return false;
  }
  if (!out.workingDirectory.empty() && out.workingDirectory.front() != '/') {
    error = "ORVEX_WORKING_DIRECTORY must be an absolute path";
    return false;
  }
  for (std::string* path : {&out.certFile, &out.keyFile, &out.logFile, &out.clientCaFile, &out.crlFile,
                            &out.metricsFile, &out.controlSocket}) {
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
  if (!readCount("ORVEX_MAX_PER_CERTIFICATE", kMaxRegistered, out.maxPerCertificate, error) ||
      !readCountFrom("ORVEX_MAX_CONFERENCE", kMinConference, kMaxConference, out.maxConference, error) ||
      !readCount("ORVEX_MAX_CONNECTIONS", kMaxConnectionsSetting, out.maxConnections, error) ||
      !readCountSetting("ORVEX_HANDSHAKE_TIMEOUT_MS", kMaxHandshakeTimeoutMs, timeoutMs, error)) {
    return false;
  }
  out.handshakeTimeout = std::chrono::milliseconds(timeoutMs);
  return true;
}

}  // namespace orvex
