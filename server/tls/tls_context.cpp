/*
 * Builds a server SSL_CTX in four steps, each run only if the one before succeeded: context,
 * certificate chain, private key, client trust. The steps share one TlsBuild, adding to its facts
 * as they read the files, and a step that fails records why and drops the context, so the caller
 * gets a finished context or none. The chain must precede the key, which is checked against the
 * certificate already installed.
 */
#include "server/tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/tls_policy.h"
#include "protocol/trace_writer.h"

namespace orvex {

namespace {

// Returns false so that a step can end with it in one statement. Facts gathered before the failure
// stay in b.
bool fail(TlsBuild& b, TlsFailure failure, std::string reason) {
  b.failure = failure;
  b.reason = std::move(reason);
  b.tlsErrors += takeTlsErrors("TLS configuration");
  b.ctx.reset();
  return false;
}

bool makeContext(TlsBuild& b) {
  b.ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!b.ctx || !applyTlsPolicy(b.ctx.get())) {
    return fail(b, TlsFailure::kContext, "the TLS library cannot make a server context");
  }
  // Records are 1024 bytes: a write buffer for a 16 KiB record is never needed.
  SSL_CTX_set_max_send_fragment(b.ctx.get(), 1024);
  // Clients never resume a session: no tickets to build in every handshake.
  SSL_CTX_set_num_tickets(b.ctx.get(), 0);
  // For the same reason no server-side session cache: it would keep every
  // session, with its peer certificate, for minutes after the handshake.
  SSL_CTX_set_session_cache_mode(b.ctx.get(), SSL_SESS_CACHE_OFF);
  return true;
}

bool loadChain(TlsBuild& b, const ServerConfig& cfg) {
  std::vector<X509Ptr> chain;
  std::string error;
  if (!readCertificates(cfg.certFile, chain, error)) return fail(b, TlsFailure::kCertificate, error);
  for (const X509Ptr& c : chain) b.facts.chain.push_back(certificateFacts(c.get()));
  const CertificateFacts& leaf = b.facts.chain.front();
  // Only the leaf's expiry stops the build here. A notAfter of 0 skips the check; one equal to the
  // current second already counts as expired.
  if (leaf.notAfter != 0 && leaf.notAfter <= nowSeconds()) {
    return fail(b, TlsFailure::kCertificate,
                cfg.certFile + ": the certificate of " + leaf.subject + " expired on " + dateText(leaf.notAfter));
  }
  if (SSL_CTX_use_certificate_chain_file(b.ctx.get(), cfg.certFile.c_str()) != 1) {
    return fail(b, TlsFailure::kCertificate, cfg.certFile + ": the certificate chain does not load");
  }
  return true;
}

bool loadKey(TlsBuild& b, const ServerConfig& cfg, const std::string& passphrase) {
  // Cleared so that an old errno is not reported as the reason when BIO_new_file fails without
  // setting one.
  errno = 0;
  BioPtr bio(BIO_new_file(cfg.keyFile.c_str(), "r"));
  if (!bio) {
    const int err = errno;
    return fail(b, TlsFailure::kKey,
                cfg.keyFile + ": cannot be read: " + (err != 0 ? std::strerror(err) : "unknown error"));
  }
  // The library's default pass-phrase callback takes the user data as the
  // pass phrase; a key without encryption ignores it.
  std::string pass = passphrase;
  // pass.data() is never null, so the library does not fall back to prompting on the terminal,
  // even for an empty pass phrase.
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pass.data()));
  // Wipes this copy before the result is looked at, so on success and failure alike; the caller's
  // string stays as it is.
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!key) {
    return fail(b, TlsFailure::kKey,
                cfg.keyFile + ": the private key cannot be loaded (wrong pass phrase, or not a PEM key)");
  }
  if (SSL_CTX_use_PrivateKey(b.ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(b.ctx.get()) != 1) {
    return fail(b, TlsFailure::kKeyMismatch,
                cfg.keyFile + ": the private key does not match the certificate in " + cfg.certFile);
  }
  return true;
}

bool loadTrust(TlsBuild& b, const ServerConfig& cfg) {
  std::vector<X509Ptr> cas;
  std::string error;
  if (!readCertificates(cfg.clientCaPath(), cas, error)) return fail(b, TlsFailure::kClientCa, error);
  X509_STORE* store = SSL_CTX_get_cert_store(b.ctx.get());
  for (const X509Ptr& ca : cas) {
    b.facts.clientCas.push_back(certificateFacts(ca.get()));
    if (X509_STORE_add_cert(store, ca.get()) != 1) {
      return fail(b, TlsFailure::kClientCa, cfg.clientCaPath() + ": a CA certificate does not load");
    }
  }
  primeTrustStore(store);
  auto crls = std::make_shared<RevocationList>();
  if (!cfg.crlFile.empty()) {
    if (!crls->load(cfg.crlFile, cas, error)) return fail(b, TlsFailure::kCrl, error);
    if (!crls->addTo(store)) return fail(b, TlsFailure::kCrl, cfg.crlFile + ": the CRLs do not load");
    // A CA without a CRL: its clients fail the CRL check.
    const std::vector<CrlFacts> crlList = crls->facts();
    // A missing CRL is a warning, not a failure: with CAs A and B and a CRL of A alone, the build
    // goes on and one line names B.
    for (const CertificateFacts& ca : b.facts.clientCas) {
      if (!ca.isCa) continue;
      bool covered = false;
      for (const CrlFacts& crl : crlList) covered = covered || crl.issuer == ca.subject;
      if (!covered) {
        b.facts.warnings.push_back("Warning: " + cfg.crlFile + " holds no CRL of the client CA " + ca.subject +
                                   ": its clients are refused");
      }
    }
  }
  b.facts.crls = std::move(crls);
  SSL_CTX_set_verify(b.ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &rememberRejectedCertificate);
  SSL_CTX_set_verify_depth(b.ctx.get(), 4);
  return true;
}

}  // namespace

TlsBuild buildServerContext(const ServerConfig& cfg, const std::string& passphrase) {
  TlsBuild b;
  // Entries left in the queue by earlier calls would otherwise end up in the tlsErrors of this
  // build.
  ERR_clear_error();
  // Set before the steps so that crls is not null even when one fails before loadTrust.
  b.facts.crls = std::make_shared<RevocationList>();
  if (makeContext(b) && loadChain(b, cfg) && loadKey(b, cfg, passphrase) && loadTrust(b, cfg)) {
    ERR_clear_error();
  }
  return b;
}

}  // namespace orvex
