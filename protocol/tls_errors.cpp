#include "protocol/tls_errors.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>

#include <cctype>
#include <string_view>
#include <system_error>

#include "protocol/foreign_text.h"

namespace orvex {

namespace {

struct Drain {
  const char* step;
  std::string text;
};

// reasonOf: err's reason as a clause, or empty when the library has no text
// for it. The library gives none for a system error, whose reason is errno.
std::string reasonOf(unsigned long err) {
  if (err == 0) return {};
  if (ERR_SYSTEM_ERROR(err)) {
    std::string text = std::generic_category().message(ERR_GET_REASON(err));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }
  const char* text = ERR_reason_error_string(err);
  return text != nullptr ? text : std::string();
}

// oldestReason: the reason of the oldest error, else of the newest (the
// oldest may be one without a text, the newest the step's own summary).
std::string oldestReason() {
  for (unsigned long err : {ERR_peek_error(), ERR_peek_last_error()}) {
    std::string text = reasonOf(err);
    if (!text.empty()) return text;
  }
  return {};
}

bool isDecryptFailure(unsigned long err) {
  if (err == 0) return false;
  const int lib = ERR_GET_LIB(err);
  const int reason = ERR_GET_REASON(err);
  return (lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) || (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
         (lib == ERR_LIB_PKCS12 && reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR) ||
         (lib == ERR_LIB_PEM && (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ ||
                                 reason == PEM_R_PROBLEMS_GETTING_PASSWORD));
}

// isCertificateAlert: an alert from the peer about this end's certificate,
// as OpenSSL reports a received alert.
bool isCertificateAlert(unsigned long err) {
  if (err == 0 || ERR_GET_LIB(err) != ERR_LIB_SSL) return false;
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

}  // namespace

std::string takeTlsErrors(const char* step) {
  Drain d{step != nullptr ? step : "TLS", {}};
  ERR_print_errors_cb(
      [](const char* str, std::size_t len, void* u) {
        Drain& drain = *static_cast<Drain*>(u);
        drain.text += drain.step;
        drain.text += ": ";
        // A line may carry text the peer chose (an alert's or a name's):
        // it goes out gated, one line each.
        std::string_view line(str, len);
        while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        appendForeign(drain.text, line);
        drain.text += '\n';
        return 1;
      },
      &d);
  return d.text;
}

std::string queuedReason() {
  std::string text = oldestReason();
  return text.empty() ? "unknown error" : text;
}

std::string takeTlsReason() {
  std::string text = oldestReason();
  ERR_clear_error();
  return text.empty() ? "unknown" : text;
}

std::string queuedCertificateAlert() {
  for (unsigned long err : {ERR_peek_last_error(), ERR_peek_error()}) {
    if (isCertificateAlert(err)) return reasonOf(err);
  }
  return {};
}

bool queuedDecryptFailure() { return isDecryptFailure(ERR_peek_error()) || isDecryptFailure(ERR_peek_last_error()); }

}  // namespace orvex
