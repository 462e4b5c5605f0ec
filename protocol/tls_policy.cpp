#include "protocol/tls_policy.h"

#include <openssl/err.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvex {

const char* const kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

bool applyTlsPolicy(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return false;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A whole 1024-byte record is written per call, but on a non-blocking
  // socket a retry may come from a different stack buffer holding the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return true;
}

void primeTrustStore(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // Purpose -1: only the caching, no check.
    if (cert != nullptr) static_cast<void>(X509_check_purpose(cert, -1, 0));
  }
}

void sendChainWithoutRoot(SSL_CTX* ctx) {
  if (SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR) != 1) {
    // Nothing changed: the handshake builds its chain as before.
    ERR_clear_error();
  }
}

}  // namespace orvex
