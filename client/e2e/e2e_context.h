// E2eContext: what every authenticated call of this client shares: its own
// certificate and key, the CA certificates that a peer's certificate must
// chain to, and the TLS settings of the end-to-end channel (TLS 1.3 only, no
// tickets, no resumption, peers verified as TLS clients on both ends). Built
// once from the files; each call's E2eChannel makes its own SSL from it, so
// that the key's pass phrase is needed only here.
//
// Revocation. The context may hold CRLs: those of the file peerCrlFile, and
// those that the server hands over after login (addCrls). Every CRL is kept
// only if it is signed by a CA of the peer CA file whose subject is the CRL's
// issuer, so that nobody on the way can forge one: a CRL that the verifier
// could not use would otherwise refuse every peer of its CA. Once one is
// held, each channel checks the peer's own certificate against the CRL of its
// issuer (X509_V_FLAG_CRL_CHECK: the leaf only, as the CAs above it may have
// no CRL here); E2eChannel says whether the check could be made.
//
// Threads: after load() and the addCrls calls nothing in it changes.
// OpenSSL allows SSL_new on one SSL_CTX from several threads, so the channels
// of calls on different threads may share one context (std::shared_ptr keeps
// it alive for each of them).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tls_ptr.h"

namespace orvex {

// E2eIdentityFiles: where the context comes from.
struct E2eIdentityFiles {
  std::string certFile;         // this client's certificate, PEM (client.crt)
  std::string keyFile;          // its private key, PEM (clientkey.pem)
  const char* passphrase = "";  // the key's pass phrase; read during load() only
  // CA certificates for peers, PEM (ORVEX_PEER_CA_FILE). Only its
  // certificates are read: a CRL in it is not used, as it is not checked.
  std::string peerCaFile;
  // CRLs of the peer CAs, PEM, one or more (ORVEX_PEER_CRL_FILE); empty for
  // none. Certificates in it are not trusted: they belong in peerCaFile.
  std::string peerCrlFile;
};

class E2eContext {
  struct Private {};

 public:
  // Made only by load(); the tag keeps others from building an empty one.
  explicit E2eContext(Private) {}

  // load: the context from the files. Null on failure, with *error (when
  // given) saying which step failed and the library's reason; the OpenSSL
  // error queue is empty afterwards. Nothing secret is put in *error. A
  // peerCrlFile that cannot be read, holds no CRL, or holds one that is not
  // signed by a peer CA fails the load, naming the file: a local setting is
  // fixed by the one who made it, not dropped in silence.
  static std::shared_ptr<const E2eContext> load(const E2eIdentityFiles& files, std::string* error);

  // addCrls: CRLs that the server handed over, as the concatenated DER
  // encodings of one or more. Each one signed by its issuer among the peer
  // CAs is kept; one that is not (issued by another CA, a signature that
  // does not verify, a CA that may not sign CRLs) is dropped and blocks
  // nobody; bytes that are not a CRL end the parsing there. *report (when
  // given) says for each CRL what became of it, one item per CRL separated
  // by "; ", names shown through foreignText. True when every byte parsed
  // and every CRL was kept (also for no bytes at all). Never fatal: the
  // context works as before with whatever it holds. An expired CRL is kept:
  // its revoked certificates stay revoked (E2eChannel::crlExpired tells).
  //
  // Not thread-safe: call it on the main thread before any channel of this
  // context exists (the store that it adds to is read by the handshakes).
  bool addCrls(std::string_view der, std::string* report) const;

  // checksRevocation: at least one CRL is held, so channels check the peer's
  // certificate against the CRL of its issuer.
  bool checksRevocation() const;

  E2eContext(const E2eContext&) = delete;
  E2eContext& operator=(const E2eContext&) = delete;

  // ctx: the TLS context for E2eChannel's SSL_new. Owned here.
  SSL_CTX* ctx() const { return ctx_.get(); }
  // ownCert: this client's certificate (owned by ctx()).
  X509* ownCert() const { return ownCert_; }
  // ownKeyPin: the pin of this client's own public key (see keyPin).
  const std::string& ownKeyPin() const { return ownKeyPin_; }

 private:
  // admitCrl: adds crl to the store if a peer CA signed it; else why not.
  std::string admitCrl(X509_CRL* crl) const;
  // crlSummary: "of <issuer>" and what it holds, for a report.
  static std::string crlSummary(const X509_CRL* crl);

  SslCtxPtr ctx_;
  X509* ownCert_ = nullptr;  // owned by ctx_ (SSL_CTX_get0_certificate)
  std::string ownKeyPin_;
  // The certificates of the peer CA file, the same as in the context's store.
  std::vector<X509Ptr> peerCas_;
};

// holdsPublicCa: a certificate of caFile is one of the system's default trust
// store (the OpenSSL default certificate file and directory, or what
// SSL_CERT_FILE and SSL_CERT_DIR name): same subject, same public key. Such a
// CA issues certificates to anyone, so it must never be the peer CA by
// default. *which (when given) receives that CA's name, shown through
// foreignText. False when caFile cannot be read or holds no such CA.
bool holdsPublicCa(const std::string& caFile, std::string* which);

// readPemCertificates: every certificate of a PEM file, in order; false with
// *error (the library's reason) when the file cannot be read or holds a
// block that is not a certificate that can be read, or holds none.
bool readPemCertificates(const std::string& file, std::vector<X509Ptr>& certs, std::string* error);

// nameText: the first commonName of name as UTF-8 (at most kMaxCertNameBytes),
// or the whole name on one line when it has none; as is (show it through
// foreignText).
std::string nameText(const X509_NAME* name);

// serialText: cert's serial number in hexadecimal digits, as the CA lists it.
std::string serialText(const X509* cert);

// keyPin: the SHA-256 of cert's whole SubjectPublicKeyInfo (DER) as 64
// lowercase hexadecimal digits; empty when cert is null or has no key.
std::string keyPin(const X509* cert);

}  // namespace orvex
