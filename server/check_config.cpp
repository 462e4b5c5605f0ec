/*
 * Runs the server's configuration through the same steps a start would need and reports the result
 * as text and an exit status. checkConfig reads the pass phrase, builds the TLS context, prints
 * the certificates and CRLs found in it, and then tests the output paths. The first failure ends
 * the check through configError, so err gets a single message, while out keeps what was printed
 * before it.
 */
#include "server/check_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "protocol/settings.h"
#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/trace_writer.h"
#include "server/options.h"
#include "server/tls_context.h"

namespace orvex {

namespace {

int configError(std::FILE* err, const std::string& what) {
  std::fprintf(err, "orvex-server: configuration error: %s\n", what.c_str());
  return kExitConfig;
}

// directoryOf: the directory part of path ("." for a bare name).
std::string directoryOf(const std::string& path) {
  // "logs/a.log" gives "logs", "a.log" gives "." and "/a.log" gives "/", where cutting at the
  // slash would leave an empty path.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// writable: the file could be appended to (or, missing, created), checked
// without opening it; with replaced, the file is renamed over, so its
// directory must be writable.
bool writable(const std::string& path, const char* setting, bool replaced, std::string& error) {
  // access tests with the real user id, so the answer holds for the user who runs the check.
  const bool exists = access(path.c_str(), F_OK) == 0;
  const std::string target = exists && !replaced ? path : directoryOf(path);
  if (access(target.c_str(), W_OK) == 0) return true;
  error = std::string(setting) + " " + path + ": cannot be written: " + std::strerror(errno);
  return false;
}

void printCertificate(std::FILE* out, const char* role, const CertificateFacts& c, int64_t now) {
  std::fprintf(out, "%s: %s, serial %s, expires %s (%s)\n", role, c.subject.c_str(),
               c.serial.c_str(), dateText(c.notAfter).c_str(), daysText(c.notAfter, now).c_str());
}

}  // namespace

int checkConfig(const ServerConfig& cfg, std::FILE* out, std::FILE* err) {
  Setting pass = readSetting("ORVEX_SERVER_PASSPHRASE");
  if (pass.status == SettingStatus::kFileError) {
    // Looked up only to name the file in the message.
    const char* file = std::getenv("ORVEX_SERVER_PASSPHRASE_FILE");
    return configError(err, std::string("ORVEX_SERVER_PASSPHRASE_FILE ") + (file ? file : "") +
                                ": cannot be read");
  }
  TlsBuild built = buildServerContext(cfg, pass.value);
  // Wiped as soon as the context is built, ahead of the failure return below, so no later path
  // leaves the pass phrase in this string.
  wipeString(pass.value);
  if (!built.ctx) {
    // The library's own words say what it found wrong (never the pass phrase).
    std::string detail = built.tlsErrors;
    // Only the first line of the library's text is kept, so the message stays on one line.
    const auto nl = detail.find('\n');
    if (nl != std::string::npos) detail.resize(nl);
    return configError(err, built.reason + (detail.empty() ? "" : " [" + detail + "]"));
  }
  // Taken once, so that all the remaining times and the expiry test refer to the same moment.
  const int64_t now = nowSeconds();
  for (std::size_t i = 0; i < built.facts.chain.size(); ++i) {
    printCertificate(out, i == 0 ? "server certificate" : "chain certificate", built.facts.chain[i], now);
  }
  for (const CertificateFacts& ca : built.facts.clientCas) {
    // Certificates in the client CA list that are not CAs are left out of the report.
    if (ca.isCa) printCertificate(out, "client CA", ca, now);
  }
  for (const CrlFacts& crl : built.facts.crls->facts()) {
    std::fprintf(out, "CRL: %s, %d revoked, next update %s (%s)\n", crl.issuer.c_str(), crl.revoked,
                 dateText(crl.nextUpdate).c_str(), daysText(crl.nextUpdate, now).c_str());
    // 0 means the CRL names no next update, so it does not count as expired. A date equal to now
    // does. The CRL's own line is already printed by then.
    if (crl.nextUpdate != 0 && crl.nextUpdate <= now) {
      return configError(err, cfg.crlFile + ": the CRL of " + crl.issuer + " expired on " +
                                  dateText(crl.nextUpdate) + ", so every client would be refused; " +
                                  kNewCrlHint);
    }
  }
  // Warnings are shown but do not change the exit status.
  for (const std::string& w : built.facts.warnings) std::fprintf(out, "%s\n", w.c_str());
  std::string error;
  if (!writable(cfg.logFile, "ORVEX_LOG_FILE", false, error)) return configError(err, error);
  // The metrics file is optional, and an empty setting skips its test. It is replaced by a rename,
  // so its directory is tested even when the file exists.
  if (!cfg.metricsFile.empty() && !writable(cfg.metricsFile, "ORVEX_METRICS_FILE", true, error)) {
    return configError(err, error);
  }
  std::fprintf(out, "configuration OK\n");
  return 0;
}

}  // namespace orvex
