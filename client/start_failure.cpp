/*
 * Words the cause of a failed step and maps its kind to an exit status. The queue readers look at
 * the oldest and newest entries of the calling thread's OpenSSL error queue and pass the codes to
 * the local helpers, so they must run before anything clears that queue. System errors go from
 * errno through systemText and asClause instead.
 */
#include "client/start_failure.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/exit_status.h"

namespace orvex {

namespace {

// Reason numbers are unique only within one library, so each is compared together with its
// library. A wrong pass phrase can surface from the provider, EVP, PKCS12 or PEM code.
bool isDecryptFailure(unsigned long err) {
  if (err == 0) return false;
  const int lib = ERR_GET_LIB(err);
  const int reason = ERR_GET_REASON(err);
  return (lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) ||
         (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
         (lib == ERR_LIB_PKCS12 && reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR) ||
         (lib == ERR_LIB_PEM && (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ ||
                                 reason == PEM_R_PROBLEMS_GETTING_PASSWORD));
}

// isCertificateAlert: an alert from the server about this client's
// certificate, as OpenSSL reports a received alert.
bool isCertificateAlert(unsigned long err) {
  if (err == 0 || ERR_GET_LIB(err) != ERR_LIB_SSL) return false;
  // OpenSSL reports a received alert as 1000 plus its number: unknown_ca, 48, arrives as 1048.
  switch (ERR_GET_REASON(err)) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

std::string reasonOf(unsigned long err) {
  // A system error carries an errno value as its reason, and ERR_reason_error_string has no text
  // for those.
  if (ERR_SYSTEM_ERROR(err)) return systemText(ERR_GET_REASON(err));
  const char* text = ERR_reason_error_string(err);
  return text != nullptr ? text : std::string();
}

}  // namespace

int exitStatusFor(StartFailure::Kind kind) {
  switch (kind) {
    case StartFailure::Kind::kSettings:
      return kExitConfig;
    case StartFailure::Kind::kUnreachable:
      return kExitUnavailable;
    case StartFailure::Kind::kRejected:
      return kExitNoPermission;
    case StartFailure::Kind::kNone:
    default:
      return kExitOk;
  }
}

std::string unreadable(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return systemText(errno);
  std::fclose(f);
  return std::string();
}

std::string asClause(std::string text) {
  // The cast matters because tolower is undefined for a negative char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string systemText(int err) { return asClause(std::strerror(err)); }

std::string queuedReason() {
  // Oldest first, since later entries are usually added by outer calls. With one entry queued,
  // both peeks return it.
  for (unsigned long err : {ERR_peek_error(), ERR_peek_last_error()}) {
    if (err == 0) continue;
    const std::string text = reasonOf(err);
    if (!text.empty()) return text;
  }
  return "unknown error";
}

bool queuedDecryptFailure() {
  return isDecryptFailure(ERR_peek_error()) || isDecryptFailure(ERR_peek_last_error());
}

std::string queuedCertificateAlert() {
  // Newest first here: with such alerts at both ends, the newest is the one worded.
  for (unsigned long err : {ERR_peek_last_error(), ERR_peek_error()}) {
    if (isCertificateAlert(err)) return reasonOf(err);
  }
  return std::string();
}

}  // namespace orvex
