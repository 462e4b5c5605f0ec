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

// primeTrustStore: has the library fill, now, the fields it caches lazily
// in each trusted certificate (extensions, key identifiers). Every handshake
// reads them to find a peer certificate's issuer; filled on first use, the
// first handshakes on threads sharing one context would fill them while
// others read them. Call it once the CAs are loaded, before the context is
// shared.
void primeTrustStore(X509_STORE* store);

// sendChainWithoutRoot: fixes, once, the chain that ctx's certificate is
// sent with: its intermediate CAs from the trust store, not the root. The
// library's automatic chain would send the root too, which the peer must
// already hold to trust anything, so it only costs bytes on the wire and a
// parsed copy per connection on the peer. Where no chain can be built the
// automatic one stays. Call it once the certificate and the CAs are loaded.
void sendChainWithoutRoot(SSL_CTX* ctx);

}  // namespace orvex
