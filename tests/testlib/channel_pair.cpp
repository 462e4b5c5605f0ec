/*
 * Builds one TLS context per end, lays a channel over each end of a local socketpair and runs both
 * handshakes at once. A context that can't be built stays null, which make reports as false.
 * handshake dereferences both channels, so it may only follow a make that returned true.
 */
#include "tests/testlib/channel_pair.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>

#include "protocol/tls_policy.h"
#include "tests/testlib/pki.h"

namespace orvex::testing {

namespace {

using namespace std::chrono_literals;

SslCtxPtr serverContext() {
  Pki& pki = Pki::shared();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !applyTlsPolicy(ctx.get())) return nullptr;
  // The pass phrase is needed only while the key is read.
  std::string pass = pki.serverPassphrase();
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), pass.data());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), pki.serverCert().c_str()) != 1) return nullptr;
  const int keyLoaded = SSL_CTX_use_PrivateKey_file(ctx.get(), pki.serverKey().c_str(), SSL_FILETYPE_PEM);
  // Cleared before keyLoaded is checked, because pass dies with this function while the context
  // lives on with the raw pointer.
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
  if (keyLoaded != 1) return nullptr;
  return ctx;
}

SslCtxPtr clientContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !applyTlsPolicy(ctx.get())) return nullptr;
  if (SSL_CTX_load_verify_locations(ctx.get(), Pki::shared().caCert().c_str(), nullptr) != 1) {
    return nullptr;
  }
  // An OpenSSL client context doesn't verify by default, and a certificate that doesn't chain to
  // the CA loaded above would not stop the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

TlsChannelPair::TlsChannelPair() : serverCtx(serverContext()), clientCtx(clientContext()) {}

bool TlsChannelPair::make(bool interruptible) {
  if (!serverCtx || !clientCtx) return false;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  for (int fd : sv) {
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  server = std::make_unique<TlsChannel>(SslPtr(SSL_new(serverCtx.get())), UniqueFd(sv[0]), interruptible);
  client = std::make_unique<TlsChannel>(SslPtr(SSL_new(clientCtx.get())), UniqueFd(sv[1]), interruptible);
  return true;
}

bool TlsChannelPair::handshake() {
  const auto deadline = TlsChannel::Clock::now() + 10s;
  // The accepting end needs its own thread: each handshake waits for the other's messages, so run
  // one after the other, the first would wait in vain.
  auto accepted = std::async(std::launch::async, [&] { return server->handshake(true, deadline).status; });
  const IoStatus connected = client->handshake(false, deadline).status;
  return accepted.get() == IoStatus::kOk && connected == IoStatus::kOk;
}

}  // namespace orvex::testing
