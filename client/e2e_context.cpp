#include "client/e2e_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace orvex {

namespace {

// The peer may sit below an intermediate CA, as the server allows for
// client certificates.
constexpr int kVerifyDepth = 4;

bool fail(std::string* error, const std::string& step) {
  const std::string reason = takeTlsReason();
  if (error != nullptr) *error = step + ": " + reason;
  return false;
}

bool configure(SSL_CTX* ctx, const E2eIdentityFiles& files, std::string* error) {
  // TLS 1.3 only: its transcript binds both certificates and both key
  // shares, and every record carries an implicit sequence number.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(error, "TLS 1.3");
  }
  // Every call gets a fresh handshake with fresh ephemeral keys: no
  // tickets, no session cache, nothing that outlives the call.
  if (SSL_CTX_set_num_tickets(ctx, 0) != 1) return fail(error, "session tickets");
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  if (SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str()) != 1) {
    return fail(error, "certificate " + files.certFile);
  }
  // The library's own callback reads the user data as the pass phrase; it
  // is taken away again at once, so the context keeps no pointer to it.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(files.passphrase));
  const bool keyLoaded = SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (!keyLoaded) return fail(error, "private key " + files.keyFile);
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(error, "private key " + files.keyFile);

  if (SSL_CTX_load_verify_locations(ctx, files.peerCaFile.c_str(), nullptr) != 1) {
    return fail(error, "peer CA certificates " + files.peerCaFile);
  }
  // Both ends present client certificates (clientAuth only), the callee as
  // a TLS server too, so both verify their peer for the purpose of an SSL
  // client; the default on the caller's side would demand serverAuth.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_CLIENT) != 1) {
    return fail(error, "verification purpose");
  }
  SSL_CTX_set_verify_depth(ctx, kVerifyDepth);
  return true;
}

}  // namespace

std::string takeTlsReason() {
  const unsigned long err = ERR_peek_error();
  const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
  std::string text = reason != nullptr ? reason : "unknown";
  ERR_clear_error();
  return text;
}

std::string keyPin(const X509* cert) {
  if (cert == nullptr) return {};
  // The whole SubjectPublicKeyInfo, algorithm included, as SSH pins it.
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(len), digest, &digestLen, EVP_sha256(),
                             nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) {
    ERR_clear_error();
    return {};
  }
  std::string hex(2 * digestLen, '0');
  for (unsigned int i = 0; i < digestLen; ++i) {
    std::snprintf(&hex[2 * i], 3, "%02x", digest[i]);
  }
  return hex;
}

std::shared_ptr<const E2eContext> E2eContext::load(const E2eIdentityFiles& files, std::string* error) {
  auto context = std::make_shared<E2eContext>(Private{});
  context->ctx_.reset(SSL_CTX_new(TLS_method()));
  if (!context->ctx_) {
    fail(error, "TLS context");
    return nullptr;
  }
  if (!configure(context->ctx_.get(), files, error)) return nullptr;
  context->ownCert_ = SSL_CTX_get0_certificate(context->ctx_.get());
  context->ownKeyPin_ = keyPin(context->ownCert_);
  if (context->ownKeyPin_.empty()) {
    fail(error, "certificate " + files.certFile);
    return nullptr;
  }
  return context;
}

}  // namespace orvex
