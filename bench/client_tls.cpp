/*
 * Builds the load generator's TLS client side: one context from the certificate, key and CA files,
 * then loopback connections that exchange fixed-size packets as TLS records. The context comes
 * first and is shared by the connections made on it. A connection is set up with blocking calls
 * bounded by a timeout, and can be switched to non-blocking afterwards.
 */
#include "bench/client_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/settings.h"
#include "protocol/tls_policy.h"

namespace orvex::bench {

void printSslErrors(const char* what) {
  std::fprintf(stderr, "loadgen: %s\n", what);
  ERR_print_errors_fp(stderr);
}

// Uses up files.passphrase: it is wiped whether or not the key loads, so another call with the
// same files needs it filled in again. Returns null on failure, after printing the reason.
SslCtxPtr makeClientContext(ClientTlsFiles& files) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    printSslErrors("cannot make the TLS client context");
    return nullptr;
  }
  if (!applyTlsPolicy(ctx.get())) {
    printSslErrors("the TLS policy was refused");
    return nullptr;
  }
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), files.passphrase.data());
  const bool loaded = SSL_CTX_use_certificate_file(ctx.get(), files.certFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_use_PrivateKey_file(ctx.get(), files.keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_check_private_key(ctx.get()) == 1;
  // Cleared before the wipe, so the context keeps no pointer into the string.
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
  wipeString(files.passphrase);
  if (!loaded) {
    printSslErrors("cannot load the client certificate or key");
    return nullptr;
  }
  if (SSL_CTX_load_verify_locations(ctx.get(), files.caFile.c_str(), nullptr) != 1) {
    printSslErrors("cannot load the CA file");
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // As the client program does.
  sendChainWithoutRoot(ctx.get());
  // The generator's threads handshake on this one context at once.
  primeTrustStore(SSL_CTX_get_cert_store(ctx.get()));
  // Every connection makes a full handshake, as a fresh client does.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

// out is changed only after the handshake succeeds; on failure the local socket and SSL are
// released.
bool connectTls(SSL_CTX* ctx, int port, int timeoutMs, Connection& out) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    std::perror("loadgen: socket");
    return false;
  }
  const int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Split into seconds and microseconds: 2500 ms gives 2 s and 500000 us. Zero would mean no
  // timeout.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("loadgen: connect");
    return false;
  }
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    printSslErrors("SSL_new failed");
    return false;
  }
  // Must precede the handshake, which then also fails if the certificate does not name this
  // address.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  SSL_set_fd(ssl.get(), fd.get());
  if (SSL_connect(ssl.get()) != 1) {
    printSslErrors("TLS handshake failed");
    return false;
  }
  out.ssl = std::move(ssl);
  out.fd = std::move(fd);
  return true;
}

bool writePacket(Connection& c, const Packet& p) {
  return SSL_write(c.ssl.get(), asBytes(p), static_cast<int>(kPacketSize)) == static_cast<int>(kPacketSize);
}

// Zeroed first, so a record shorter than a packet leaves zeros after its bytes. Returns SSL_read's
// own result, so zero or less means no data.
int readRecord(Connection& c, Packet& p) {
  p = zeroPacket();
  return SSL_read(c.ssl.get(), asBytes(p), static_cast<int>(kPacketSize));
}

// Call only after connectTls, which takes an unfinished SSL_connect as failure.
bool setNonBlocking(Connection& c) {
  const int flags = fcntl(c.fd.get(), F_GETFL, 0);
  return flags >= 0 && fcntl(c.fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace orvex::bench
