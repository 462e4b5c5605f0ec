/*
 * Overlays settings on the values already in a ServerConfig: one that is unset or empty leaves its
 * field as it was. Reading stops at the first failure, when earlier fields may already have
 * changed, so out is complete only on true.
 */
#include "server/server_config.h"

#include "protocol/settings.h"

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

}  // namespace

bool readServerConfig(ServerConfig& out, std::string& error) {
  if (!readPath("ORVEX_SERVER_CERT_FILE", out.certFile, error) ||
      !readPath("ORVEX_SERVER_KEY_FILE", out.keyFile, error) ||
      !readPath("ORVEX_LOG_FILE", out.logFile, error) ||
      !readPath("ORVEX_CLIENT_CA_FILE", out.clientCaFile, error) ||
      !readPath("ORVEX_CRL_FILE", out.crlFile, error) ||
      !readPath("ORVEX_METRICS_FILE", out.metricsFile, error)) {
    return false;
  }
  // Preset so that an unset or empty ORVEX_TRACE passes the check below as packets.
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
  return true;
}

}  // namespace orvex
