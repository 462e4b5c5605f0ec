// The load generator's TLS client side: one context with the project's TLS
// policy, the client certificate and the CA that the server's certificate
// must verify against, and blocking connect/exchange helpers for the set-up
// phase of a load (before a connection switches to non-blocking).
#pragma once

#include <cstdint>
#include <string>

#include "protocol/packet.h"
#include "protocol/tls_ptr.h"

namespace orvex::bench {

struct ClientTlsFiles {
  std::string certFile;    // client.crt
  std::string keyFile;     // clientkey.pem
  std::string caFile;      // ca.crt
  std::string passphrase;  // of clientkey.pem; wiped after loading
};

// makeClientContext: the context, or null after printing why (never the pass
// phrase) to stderr.
SslCtxPtr makeClientContext(ClientTlsFiles& files);

// Connection: one TLS connection to 127.0.0.1, owned as SSL + descriptor.
struct Connection {
  SslPtr ssl;
  UniqueFd fd;
};

// connectTls: TCP connect to 127.0.0.1:port and the TLS handshake, blocking,
// with a send/receive time limit of timeoutMs on the socket so that a stuck
// peer ends the run instead of hanging it. False after printing why.
[[nodiscard]] bool connectTls(SSL_CTX* ctx, int port, int timeoutMs, Connection& out);

// writePacket / readRecord: one blocking 1024-byte record. readRecord
// returns the bytes read (0 or less on failure).
[[nodiscard]] bool writePacket(Connection& c, const Packet& p);
int readRecord(Connection& c, Packet& p);

// setNonBlocking: switches the connection's socket for the event loop.
[[nodiscard]] bool setNonBlocking(Connection& c);

// printSslErrors: drains the OpenSSL error queue to stderr after a heading.
void printSslErrors(const char* what);

}  // namespace orvex::bench
