/*
 * Draws two strings from an X.509 certificate, its subject's common name and a hex SHA-256 digest,
 * and reports any failure as an empty string. The two functions share no state.
 */
#include "protocol/cert_names.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "protocol/tls_ptr.h"

namespace orvex {

std::string commonName(const X509* cert, std::size_t maxBytes) {
  if (cert == nullptr) return {};
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  // Takes ownership before len is tested, so that both returns below release the buffer OpenSSL
  // allocated.
  const OpenSslBytes owned(utf8);
  if (len < 0) return {};
  return std::string(reinterpret_cast<const char*>(owned.get()), std::min(static_cast<std::size_t>(len), maxBytes));
}

std::string certificateDigest(const X509* cert) {
  if (cert == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) {
    // Empties the thread's OpenSSL error queue, so that a later error check does not pick up this
    // failure.
    ERR_clear_error();
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two digits per byte: the 32 bytes of a SHA-256 give 64 characters.
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xf];
  }
  return hex;
}

}  // namespace orvex
