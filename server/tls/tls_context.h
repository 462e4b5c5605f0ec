// The server's TLS context, built whole from its files: the certificate
// chain, the private key with its pass phrase, the client CAs and the CRLs.
// Start-up, --check-config and every reload build it the same way; a reload
// swaps the new context in for new connections only, since each connection
// holds a reference to the context it was made from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/tls_ptr.h"
#include "server/config/server_config.h"
#include "server/tls/cert_facts.h"
#include "server/tls/revocation.h"

namespace orvex {

enum class TlsFailure {
  kNone,
  kContext,      // the library could not make a context
  kCertificate,  // the chain file cannot be read, does not parse, or its leaf expired
  kKey,          // the key file cannot be read or decrypted (wrong pass phrase)
  kKeyMismatch,  // the key is not the certificate's
  kClientCa,     // the client CA file cannot be read
  kCrl,          // the CRL file cannot be read or does not match the client CAs
};

// TlsFacts: what the loaded files say, for the log, metrics and the
// revocation check of established connections.
struct TlsFacts {
  std::vector<CertificateFacts> chain;  // leaf first
  std::vector<CertificateFacts> clientCas;
  std::shared_ptr<const RevocationList> crls;  // never null; empty without a CRL file
  std::vector<std::string> warnings;           // lines for the log (no newline)
};

struct TlsBuild {
  SslCtxPtr ctx;  // null unless failure is kNone
  TlsFailure failure = TlsFailure::kNone;
  std::string reason;     // one line: the file and what is wrong with it
  std::string tlsErrors;  // the library's error queue at the failure
  TlsFacts facts;
};

// buildServerContext: a complete server context from cfg's files; the key
// is decrypted with passphrase (may be empty). The pass phrase is not kept.
// Clients must present a certificate that verifies to depth 4 against the
// client CAs (and the CRLs, when given).
TlsBuild buildServerContext(const ServerConfig& cfg, const std::string& passphrase);

}  // namespace orvex
