// E2eContext: what every authenticated call of this client shares: its own
// certificate and key, the CA certificates that a peer's certificate must
// chain to, and the TLS settings of the end-to-end channel (TLS 1.3 only, no
// tickets, no resumption, peers verified as TLS clients on both ends). Built
// once from the files; each call's E2eChannel makes its own SSL from it, so
// that the key's pass phrase is needed only here.
//
// Threads: after load() nothing in it changes. OpenSSL allows SSL_new on one
// SSL_CTX from several threads, so the channels of calls on different threads
// may share one context (std::shared_ptr keeps it alive for each of them).
#pragma once

#include <memory>
#include <string>

#include "protocol/tls_ptr.h"

namespace orvex {

// E2eIdentityFiles: where the context comes from.
struct E2eIdentityFiles {
  std::string certFile;          // this client's certificate, PEM (client.crt)
  std::string keyFile;           // its private key, PEM (clientkey.pem)
  const char* passphrase = "";   // the key's pass phrase; read during load() only
  std::string peerCaFile;        // CA certificates for peers (ORVEX_PEER_CA_FILE)
};

class E2eContext {
  struct Private {};

 public:
  // Made only by load(); the tag keeps others from building an empty one.
  explicit E2eContext(Private) {}

  // load: the context from the files. Null on failure, with *error (when
  // given) saying which step failed and the library's reason; the OpenSSL
  // error queue is empty afterwards. Nothing secret is put in *error.
  static std::shared_ptr<const E2eContext> load(const E2eIdentityFiles& files, std::string* error);

  E2eContext(const E2eContext&) = delete;
  E2eContext& operator=(const E2eContext&) = delete;

  // ctx: the TLS context for E2eChannel's SSL_new. Owned here.
  SSL_CTX* ctx() const { return ctx_.get(); }
  // ownCert: this client's certificate (owned by ctx()).
  X509* ownCert() const { return ownCert_; }
  // ownKeyPin: the pin of this client's own public key (see keyPin).
  const std::string& ownKeyPin() const { return ownKeyPin_; }

 private:
  SslCtxPtr ctx_;
  X509* ownCert_ = nullptr;
  std::string ownKeyPin_;
};

// takeTlsReason: the library's reason text of the oldest queued error (for
// instance "certificate verify failed"), or "unknown" when none is queued;
// the queue is empty afterwards.
std::string takeTlsReason();

// keyPin: the SHA-256 of cert's whole SubjectPublicKeyInfo (DER) as 64
// lowercase hexadecimal digits; empty when cert is null or has no key.
std::string keyPin(const X509* cert);

}  // namespace orvex
