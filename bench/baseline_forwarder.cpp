// orvex_baseline: the bench's baseline, a minimal TLS forwarder. It does what
// the server's relay path cannot do without, and nothing else: one thread per
// connection, the same TLS context settings and certificates as the server,
// connections paired in the order they are accepted, and every record read
// from one side written whole to the other. With --echo every connection is
// paired with itself, which gives the set-up figure its one round trip per
// request.
//
//   orvex_baseline [--echo] [--port N] [--fault drop|flip|dup|swap]
//   (run in a directory that holds server.crt and serverkey.pem; pass phrase
//   from ORVEX_SERVER_PASSPHRASE(_FILE))
//
// --fault spoils the 100th record forwarded (drops it, flips one of its bits,
// sends it twice, or sends it after the next one), so that a check can show
// that the load generator fails a run that loses or corrupts a packet.
//
// It listens on 127.0.0.1 only (port 0: the system picks one; the bench reads
// it back from /proc). Threads: the main thread accepts; each connection's
// thread does its handshake, then waits for readability without any lock and
// takes its own connection's lock for one SSL_read, then its peer's lock for
// one whole SSL_write. A Pair is shared by its two threads and freed by the
// last one to end, so a connection is never freed under a writer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "protocol/packet.h"
#include "protocol/settings.h"
#include "protocol/thread_annotations.h"
#include "protocol/tls_policy.h"
#include "protocol/tls_ptr.h"

namespace {

using orvex::Mutex;
using orvex::MutexLock;

enum class Fault { kNone, kDrop, kFlip, kDup, kSwap };
constexpr long kFaultAt = 100;
Fault gFault = Fault::kNone;        // set before the first thread starts
std::atomic<long> gForwarded{0};

// Link: one accepted connection.
struct Link {
  Mutex ioLock;
  orvex::SslPtr ssl ORVEX_GUARDED_BY(ioLock);
  orvex::UniqueFd fd ORVEX_GUARDED_BY(ioLock);
  bool closed ORVEX_GUARDED_BY(ioLock) = false;
  int pollFd = -1;  // fixed before the thread starts; valid until closed
};

// Pair: two links (or one, paired with itself) and the readiness of each.
struct Pair {
  std::unique_ptr<Link> side[2];
  bool echo = false;
  std::mutex readyLock;
  std::condition_variable readyCv;
  int ready = 0;    // handshakes finished
  int joined = 1;   // links accepted into this pair

  Link* peerOf(int i) { return echo ? side[0].get() : side[1 - i].get(); }
};

bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool handshake(Link& l) ORVEX_NO_THREAD_SAFETY_ANALYSIS {
  // No other thread touches the link before it is marked ready.
  for (;;) {
    const int r = SSL_accept(l.ssl.get());
    if (r == 1) return true;
    const int err = SSL_get_error(l.ssl.get(), r);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ && waitFor(l.pollFd, POLLIN)) continue;
    if (err == SSL_ERROR_WANT_WRITE && waitFor(l.pollFd, POLLOUT)) continue;
    return false;
  }
}

void closeLink(Link& l) {
  MutexLock lock(l.ioLock);
  if (l.closed) return;
  l.closed = true;
  l.ssl.reset();
  l.fd.reset();
}

// writeRecord: one whole record under the peer's lock.
void writeRecord(Link& l, const uint8_t* buf, int n) {
  MutexLock lock(l.ioLock);
  while (!l.closed) {
    const int r = SSL_write(l.ssl.get(), buf, n);
    if (r > 0) return;
    const int err = SSL_get_error(l.ssl.get(), r);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_WRITE && waitFor(l.pollFd, POLLOUT)) continue;
    if (err == SSL_ERROR_WANT_READ && waitFor(l.pollFd, POLLIN)) continue;
    return;
  }
}

void serve(std::shared_ptr<Pair> pair, int index) {
  Link& self = *pair->side[index];
  const bool ok = handshake(self);
  {
    std::unique_lock<std::mutex> lk(pair->readyLock);
    pair->ready += ok ? 1 : 100;  // a failed side lets its peer give up too
    pair->readyCv.notify_all();
    const int need = pair->echo ? 1 : 2;
    pair->readyCv.wait(lk, [&] { return pair->ready >= need; });
    if (!ok || pair->ready >= 100) {
      lk.unlock();
      closeLink(self);
      return;
    }
  }
  Link& peer = *pair->peerOf(index);
  uint8_t buf[orvex::kPacketSize];
  uint8_t heldBuf[orvex::kPacketSize];  // --fault swap: the record sent late
  int held = 0;
  for (;;) {
    int n;
    {
      MutexLock lock(self.ioLock);
      if (self.closed) break;
      n = SSL_read(self.ssl.get(), buf, sizeof buf);
      if (n <= 0) {
        const int err = SSL_get_error(self.ssl.get(), n);
        ERR_clear_error();
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
      }
    }
    if (n > 0) {
      if (gFault == Fault::kNone || ++gForwarded != kFaultAt) {
        writeRecord(peer, buf, n);
        if (held > 0) {
          writeRecord(peer, heldBuf, held);
          held = 0;
        }
        continue;
      }
      switch (gFault) {
        case Fault::kDrop: break;
        case Fault::kFlip: buf[n / 2] ^= 0x10; writeRecord(peer, buf, n); break;
        case Fault::kDup: writeRecord(peer, buf, n); writeRecord(peer, buf, n); break;
        case Fault::kSwap: std::memcpy(heldBuf, buf, static_cast<std::size_t>(n)); held = n; break;
        default: writeRecord(peer, buf, n); break;
      }
      continue;
    }
    if (!waitFor(self.pollFd, POLLIN)) break;
  }
  closeLink(self);
}

orvex::SslCtxPtr makeContext() {
  orvex::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !orvex::applyTlsPolicy(ctx.get())) return nullptr;
  orvex::Setting pass = orvex::readSetting("ORVEX_SERVER_PASSPHRASE");
  if (pass.status == orvex::SettingStatus::kFileError) {
    std::fprintf(stderr, "baseline: ORVEX_SERVER_PASSPHRASE_FILE cannot be read\n");
    return nullptr;
  }
  SSL_CTX_load_verify_locations(ctx.get(), "server.crt", nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), pass.value.data());
  const bool loaded = SSL_CTX_use_certificate_file(ctx.get(), "server.crt", SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_use_PrivateKey_file(ctx.get(), "serverkey.pem", SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_check_private_key(ctx.get()) == 1;
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
  orvex::wipeString(pass.value);
  if (!loaded) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_verify_depth(ctx.get(), 4);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  bool echo = false;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--echo") == 0) echo = true;
    else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--fault") == 0 && i + 1 < argc) {
      const std::string f = argv[++i];
      gFault = f == "drop" ? Fault::kDrop : f == "flip" ? Fault::kFlip : f == "dup" ? Fault::kDup
             : f == "swap" ? Fault::kSwap : Fault::kNone;
      if (gFault == Fault::kNone) {
        std::fprintf(stderr, "baseline: unknown fault %s\n", f.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: orvex_baseline [--echo] [--port N] [--fault drop|flip|dup|swap]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  orvex::SslCtxPtr ctx = makeContext();
  if (!ctx) {
    std::fprintf(stderr, "baseline: cannot set up the TLS context\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  orvex::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), 10) != 0) {
    std::perror("baseline: listen");
    return 1;
  }
  std::shared_ptr<Pair> pending;
  for (;;) {
    const int c = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("baseline: accept");
      return 1;
    }
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(c, F_SETFL, fcntl(c, F_GETFL, 0) | O_NONBLOCK);
    auto link = std::make_unique<Link>();
    {
      MutexLock lock(link->ioLock);
      link->fd.reset(c);
      link->ssl.reset(SSL_new(ctx.get()));
      if (!link->ssl) continue;
      SSL_set_fd(link->ssl.get(), c);
    }
    link->pollFd = c;
    int index;
    std::shared_ptr<Pair> pair;
    if (echo || !pending) {
      pair = std::make_shared<Pair>();
      pair->echo = echo;
      pair->side[0] = std::move(link);
      index = 0;
      if (!echo) pending = pair;
    } else {
      pair = std::move(pending);
      pending.reset();
      {
        std::lock_guard<std::mutex> lk(pair->readyLock);
        pair->side[1] = std::move(link);
        pair->joined = 2;
      }
      index = 1;
    }
    std::thread(serve, pair, index).detach();
  }
}
