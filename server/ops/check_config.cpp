#include "server/ops/check_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "protocol/settings.h"
#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/trace_writer.h"
#include "server/config/options.h"
#include "server/tls/tls_context.h"

namespace orvex {

namespace {

int configError(std::FILE* err, const std::string& what) {
  std::fprintf(err, "orvex-server: configuration error: %s\n", what.c_str());
  return kExitConfig;
}

// directoryOf: the directory part of path ("." for a bare name).
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// madeAtStart: dir is the working directory, missing now, whose parent is
// there: the service manager makes it (StateDirectory=) before the server
// starts, so a file in it is not an error before the first start.
bool madeAtStart(const ServerConfig& cfg, const std::string& dir) {
  if (cfg.workingDirectory.empty()) return false;
  std::string wd = cfg.workingDirectory;
  while (wd.size() > 1 && wd.back() == '/') wd.pop_back();
  if (dir != wd || access(dir.c_str(), F_OK) == 0) return false;
  return access(directoryOf(wd).c_str(), F_OK) == 0;
}

// writable: the file could be appended to (or, missing, created), checked
// without opening it; with replaced, the file is renamed over, so its
// directory must be writable.
bool writable(const ServerConfig& cfg, const std::string& path, const char* setting, bool replaced,
              std::string& error) {
  const bool exists = access(path.c_str(), F_OK) == 0;
  const std::string target = exists && !replaced ? path : directoryOf(path);
  if (access(target.c_str(), W_OK) == 0) return true;
  const int err = errno;
  if (!exists && madeAtStart(cfg, target)) return true;
  error = std::string(setting) + " " + path + ": cannot be written: " + std::strerror(err);
  return false;
}

// settingOf: the setting that names the file a failed build stopped at.
const char* settingOf(const ServerConfig& cfg, TlsFailure failure) {
  switch (failure) {
    case TlsFailure::kCertificate:
      return "ORVEX_SERVER_CERT_FILE";
    case TlsFailure::kKey:
    case TlsFailure::kKeyMismatch:
      return "ORVEX_SERVER_KEY_FILE";
    case TlsFailure::kClientCa:
      return cfg.clientCaFile.empty() ? "ORVEX_SERVER_CERT_FILE" : "ORVEX_CLIENT_CA_FILE";
    case TlsFailure::kCrl:
      return "ORVEX_CRL_FILE";
    case TlsFailure::kNone:
    case TlsFailure::kContext:
    default:
      return nullptr;
  }
}

void printCertificate(std::FILE* out, const char* role, const CertificateFacts& c, int64_t now) {
  std::fprintf(out, "%s: %s, serial %s, expires %s (%s)\n", role, c.subject.c_str(), c.serial.c_str(),
               dateText(c.notAfter).c_str(), daysText(c.notAfter, now).c_str());
}

// clusterSettingOf: as settingOf, for the files of the node's TLS towards
// NATS; a file left to its default is named by the setting it came from.
const char* clusterSettingOf(const ServerConfig& cfg, TlsFailure failure) {
  switch (failure) {
    case TlsFailure::kCertificate:
      return cfg.clusterCertFile.empty() ? "ORVEX_SERVER_CERT_FILE" : "ORVEX_CLUSTER_CERT_FILE";
    case TlsFailure::kKey:
    case TlsFailure::kKeyMismatch:
      return cfg.clusterKeyFile.empty() ? "ORVEX_SERVER_KEY_FILE" : "ORVEX_CLUSTER_KEY_FILE";
    case TlsFailure::kClientCa:
      return !cfg.clusterCaFile.empty() ? "ORVEX_CLUSTER_CA_FILE" : settingOf(cfg, failure);
    case TlsFailure::kNone:
    case TlsFailure::kContext:
    case TlsFailure::kCrl:
    default:
      return nullptr;
  }
}

// buildError: the one line of a failed build, with the library's first
// words on it (never the pass phrase).
std::string buildError(const TlsBuild& built, const char* setting, const char* prefix) {
  std::string detail = built.tlsErrors;
  const auto nl = detail.find('\n');
  if (nl != std::string::npos) detail.resize(nl);
  return std::string(prefix) + (setting != nullptr ? std::string(setting) + " " : std::string()) + built.reason +
         (detail.empty() ? "" : " [" + detail + "]");
}

// clusterBuild: the node's certificate, key and CAs towards the NATS
// servers, loaded as the server's own are, with the same pass phrase.
TlsBuild clusterBuild(const ServerConfig& cfg, const std::string& passphrase) {
  ServerConfig files;
  files.certFile = cfg.clusterCertPath();
  files.keyFile = cfg.clusterKeyPath();
  files.clientCaFile = cfg.clusterCaPath();
  return buildServerContext(files, passphrase);
}

// printCluster: the node and how many servers are listed (never their
// URLs, one of which may carry a password), its certificate and CAs.
void printCluster(std::FILE* out, const ServerConfig& cfg, const TlsBuild& built, int64_t now) {
  std::size_t servers = 1;
  for (char c : cfg.clusterUrls) servers += c == ',' ? 1 : 0;
  std::fprintf(out, "cluster: node %s, %zu NATS server%s listed, up to %d clients in the cluster\n",
               cfg.nodeName.c_str(), servers, servers == 1 ? "" : "s", cfg.maxClients);
  printCertificate(out, "cluster certificate", built.facts.chain.front(), now);
  for (const CertificateFacts& ca : built.facts.clientCas) {
    if (ca.isCa) printCertificate(out, "cluster CA", ca, now);
  }
}

}  // namespace

int checkConfig(const ServerConfig& cfg, std::FILE* out, std::FILE* err) {
  // Quiet (the server's own start-up check): the report goes nowhere.
  std::FILE* sink = nullptr;
  if (out == nullptr) {
    sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) return configError(err, std::string("/dev/null: ") + std::strerror(errno));
    out = sink;
  }
  const int status = checkConfigTo(cfg, out, err);
  if (sink != nullptr) std::fclose(sink);
  return status;
}

int checkConfigTo(const ServerConfig& cfg, std::FILE* out, std::FILE* err) {
  Setting pass = readSetting("ORVEX_SERVER_PASSPHRASE");
  if (pass.status == SettingStatus::kFileError) {
    const char* file = std::getenv("ORVEX_SERVER_PASSPHRASE_FILE");
    return configError(err, std::string("ORVEX_SERVER_PASSPHRASE_FILE ") + (file ? file : "") + ": cannot be read");
  }
  TlsBuild built = buildServerContext(cfg, pass.value);
  if (!built.ctx) {
    wipeString(pass.value);
    // The library's own words say what it found wrong (never the pass phrase).
    return configError(err, buildError(built, settingOf(cfg, built.failure), ""));
  }
  const TlsBuild cluster = cfg.clustered() ? clusterBuild(cfg, pass.value) : TlsBuild{};
  wipeString(pass.value);
  if (cfg.clustered() && !cluster.ctx) {
    return configError(err, buildError(cluster, clusterSettingOf(cfg, cluster.failure), "cluster: "));
  }
  const int64_t now = nowSeconds();
  for (std::size_t i = 0; i < built.facts.chain.size(); ++i) {
    printCertificate(out, i == 0 ? "server certificate" : "chain certificate", built.facts.chain[i], now);
  }
  for (const CertificateFacts& ca : built.facts.clientCas) {
    if (ca.isCa) printCertificate(out, "client CA", ca, now);
  }
  for (const CrlFacts& crl : built.facts.crls->facts()) {
    std::fprintf(out, "CRL: %s, %d revoked, next update %s (%s)\n", crl.issuer.c_str(), crl.revoked,
                 dateText(crl.nextUpdate).c_str(), daysText(crl.nextUpdate, now).c_str());
    if (crl.nextUpdate != 0 && crl.nextUpdate <= now) {
      return configError(err, cfg.crlFile + ": the CRL of " + crl.issuer + " expired on " + dateText(crl.nextUpdate) +
                                  ", so every client would be refused; " + kNewCrlHint);
    }
  }
  for (const std::string& w : built.facts.warnings) std::fprintf(out, "%s\n", w.c_str());
  if (cfg.clustered()) {
    printCluster(out, cfg, cluster, now);
  } else {
    std::fprintf(out, "one node, up to %d clients\n", cfg.maxClients);
  }
  std::string error;
  if (!writable(cfg, cfg.logFile, "ORVEX_LOG_FILE", false, error)) return configError(err, error);
  if (!cfg.metricsFile.empty() && !writable(cfg, cfg.metricsFile, "ORVEX_METRICS_FILE", true, error)) {
    return configError(err, error);
  }
  if (!cfg.controlSocket.empty() && !writable(cfg, cfg.controlSocket, "ORVEX_CONTROL_SOCKET", true, error) &&
      access(directoryOf(cfg.controlSocket).c_str(), F_OK) == 0) {
    // A runtime directory that is missing is made at start like the
    // working directory; one that is there must take the socket.
    return configError(err, error);
  }
  if (madeAtStart(cfg, cfg.workingDirectory)) {
    std::fprintf(out, "working directory %s: not there yet; the service makes it when it starts\n",
                 cfg.workingDirectory.c_str());
  }
  std::fprintf(out, "configuration OK\n");
  return 0;
}

}  // namespace orvex
