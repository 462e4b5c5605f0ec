// The TLS policy that server and client share: TLS 1.2 or 1.3 only, TLS 1.2
// limited to ECDHE key exchange with AEAD ciphers, TLS 1.3 with its standard
// suites, no renegotiation and no compression.
#pragma once

#include <openssl/ssl.h>

namespace orvex {

// kTls12Ciphers: the TLS 1.2 cipher list (ECDHE with AES-GCM or ChaCha20-Poly1305).
extern const char* const kTls12Ciphers;

// applyTlsPolicy: sets the versions, ciphers and options above on ctx.
// Returns false when the library refuses one of them; the error queue then
// says which.
[[nodiscard]] bool applyTlsPolicy(SSL_CTX* ctx);

}  // namespace orvex
