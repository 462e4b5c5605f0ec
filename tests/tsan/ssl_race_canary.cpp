// ssl_race_canary: one SSL object used from two threads without a lock, on
// purpose. It exists only in the ThreadSanitizer build, and ctest runs it
// with the project's suppression file through expect-race.sh, which passes
// only when ThreadSanitizer reports the race. If a suppression ever hides a
// race between SSL_read and SSL_write on one connection -- the fault that
// TlsChannel's lock exists to prevent -- this check fails.
//
// The two ends of a socketpair speak TLS 1.3 with a certificate made at run
// time. The server end is used by one thread only: it echoes every record
// and asks for a key update every few records, so that the client's reads
// must answer on the write side (a TLS 1.3 read may write). On the client
// end, one thread writes while another reads, with nothing between them.
//
// Exits 0 when every round ran to its end (no race seen means the
// suppressions hid it; the wrapper says so), 1 when the set-up failed. An
// alarm bounds the run in case the misuse wedges the connection.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "protocol/tls_ptr.h"

namespace {

using orvex::EvpPkeyPtr;
using orvex::SslCtxPtr;
using orvex::SslPtr;
using orvex::X509Ptr;

constexpr int kRecords = 2000;
constexpr int kRounds = 20;
constexpr int kRecordSize = 1024;
constexpr int kKeyUpdateEvery = 8;
constexpr unsigned kAlarmSeconds = 60;

bool fail(const char* what) {
  std::fprintf(stderr, "ssl_race_canary: %s\n", what);
  ERR_print_errors_fp(stderr);
  return false;
}

// selfSigned: a fresh P-256 key and a certificate for it, valid for a day.
bool selfSigned(EvpPkeyPtr& key, X509Ptr& cert) {
  key.reset(EVP_EC_gen("P-256"));
  cert.reset(X509_new());
  if (!key || !cert) return fail("key or certificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ssl-race-canary"), -1,
                             -1, 0);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return fail("self-signing");
  }
  return true;
}

SslCtxPtr tls13Context(const SSL_METHOD* method) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (ctx) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  }
  return ctx;
}

// serveEcho: the server end, on one thread only: echo each record, and ask
// for a key update every kKeyUpdateEvery records. Ends when the client stops.
void serveEcho(SSL* ssl) {
  unsigned char buf[kRecordSize];
  for (int n = 1;; ++n) {
    const int got = SSL_read(ssl, buf, sizeof buf);
    if (got <= 0) break;
    if (n % kKeyUpdateEvery == 0) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
    if (SSL_write(ssl, buf, got) <= 0) break;
  }
  ERR_clear_error();
}

// exchange: one connection, its handshake, then the unlocked use. False
// when the set-up failed.
bool exchange(SSL_CTX* serverCtx, SSL_CTX* clientCtx) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    fail("socketpair");
    return false;
  }
  orvex::UniqueFd serverFd(fds[0]);
  orvex::UniqueFd clientFd(fds[1]);
  SslPtr server(SSL_new(serverCtx));
  SslPtr client(SSL_new(clientCtx));
  if (!server || !client || SSL_set_fd(server.get(), serverFd.get()) != 1 ||
      SSL_set_fd(client.get(), clientFd.get()) != 1) {
    fail("SSL objects");
    return false;
  }

  std::thread serverThread([&] {
    if (SSL_accept(server.get()) == 1) serveEcho(server.get());
    ERR_clear_error();
  });
  if (SSL_connect(client.get()) != 1) {
    fail("handshake");
    ::shutdown(clientFd.get(), SHUT_RDWR);
    serverThread.join();
    return false;
  }

  // The misuse: SSL_write here while SSL_read runs on the reader thread, on
  // the same SSL, with no lock.
  std::thread reader([&] {
    unsigned char buf[kRecordSize];
    long total = 0;
    while (total < static_cast<long>(kRecords) * kRecordSize) {
      const int got = SSL_read(client.get(), buf, sizeof buf);
      if (got <= 0) break;
      total += got;
    }
    // A reader that stopped early must not leave the writer waiting for room.
    ::shutdown(clientFd.get(), SHUT_RDWR);
  });
  unsigned char out[kRecordSize];
  std::memset(out, 'x', sizeof out);
  for (int i = 0; i < kRecords; ++i) {
    if (SSL_write(client.get(), out, sizeof out) <= 0) break;
  }
  reader.join();
  ::shutdown(clientFd.get(), SHUT_RDWR);
  serverThread.join();
  ERR_clear_error();
  return true;
}

}  // namespace

int main() {
  alarm(kAlarmSeconds);
  // The misuse may break the connection; a write to it must fail, not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  EvpPkeyPtr key;
  X509Ptr cert;
  if (!selfSigned(key, cert)) return 1;
  SslCtxPtr serverCtx = tls13Context(TLS_server_method());
  SslCtxPtr clientCtx = tls13Context(TLS_client_method());
  if (!serverCtx || !clientCtx || SSL_CTX_use_certificate(serverCtx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(serverCtx.get(), key.get()) != 1) {
    fail("contexts");
    return 1;
  }
  // The canary is about the two threads, not about trust: the client takes
  // the one certificate it is shown.
  SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_NONE, nullptr);

  // ThreadSanitizer orders a read of a socket after the write it returns,
  // so on a loaded machine a whole exchange can pass with the two threads
  // never overlapping between such points: a few rounds make the overlap
  // certain. The first report ends the run (halt_on_error).
  for (int round = 0; round < kRounds; ++round) {
    if (!exchange(serverCtx.get(), clientCtx.get())) return 1;
  }
  std::fprintf(stderr, "ssl_race_canary: %d rounds of %d records each way ran to the end\n", kRounds, kRecords);
  return 0;
}
