// orvex_baseline: the bench's baseline, a minimal TLS forwarder, written to
// be as fast as a thread-per-connection TLS relay of 1024-byte records can
// be, so that the ratios of the bench measure the server against what the
// machine can do. It does what the server's relay path cannot do without,
// and nothing else: one thread per connection, the same TLS policy, context
// settings and certificates as the server, connections paired in the order
// they are accepted, and every record read from one side written whole to
// the other. With --echo every connection is paired with itself, which gives
// the set-up and login figures their one round trip per request.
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
// it back from /proc). It uses its own few lines of socket and TLS calls
// rather than the project's channel class, so that the reference does not
// move when the server's I/O layer changes.
//
// Threads and locks: the main thread accepts; each connection's thread does
// its handshake, then reads its own connection and writes every record to
// its peer. Two threads act on each connection (its reader, and its peer's
// reader writing to it), so each Link has two locks, the scheme of a full-
// duplex TLS connection:
//   - ioLock is held for one SSL_* or BIO_* call only, never across a wait;
//   - writeLock is held by the writer for a whole record, including its wait
//     in write(), so records never interleave; the connection's own reader
//     goes on meanwhile.
// The TLS object works on two memory BIOs and the socket stays blocking: the
// reader blocks in read() of up to 16 KiB with no lock held and hands what
// came to the TLS object (read-ahead on, so SSL_read takes it all in at
// once); SSL_write puts a record into memory under ioLock, and the writer
// sends it with write() holding only writeLock. So a wait is the read or the
// write itself: no poll() before a read, no read that only says "not yet",
// and a thread waits only when nothing whole is buffered.
// A Pair is shared by its two threads and freed by the last one to end, so a
// connection is never freed under a writer; a link's socket is shut down on
// close (which wakes a thread blocked on it) and closed with the Pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
Fault gFault = Fault::kNone;  // set before the first thread starts
std::atomic<long> gForwarded{0};

// Link: one accepted connection. Its TLS object reads from and writes to
// memory BIOs; the link's threads move the bytes between them and the
// blocking socket with no lock but the writer's held, so that a thread can
// block in read() or write() itself instead of polling first. (read and
// write rather than recv and send: /proc counts only those, and the bench
// counts the server's calls the same way.)
struct Link {
  explicit Link(int descriptor) : fd(descriptor) {}

  // writeLock: one writer for a whole record, held while it sends; taken
  // before ioLock.
  Mutex writeLock ORVEX_ACQUIRED_BEFORE(ioLock);
  // ioLock: one SSL_* or BIO_* call at a time.
  Mutex ioLock;
  orvex::SslPtr ssl ORVEX_GUARDED_BY(ioLock);
  BIO* in ORVEX_GUARDED_BY(ioLock) = nullptr;   // bytes received, for SSL_read (owned by ssl)
  BIO* out ORVEX_GUARDED_BY(ioLock) = nullptr;  // bytes SSL made, to be sent (owned by ssl)
  bool closed ORVEX_GUARDED_BY(ioLock) = false;
  // Open for the link's whole life, so that a thread may block on it
  // without a lock; closeLink only shuts it down, which wakes such a thread.
  const orvex::UniqueFd fd;
};

// Pair: two links (or one, paired with itself) and the readiness of each.
struct Pair {
  std::unique_ptr<Link> side[2];
  bool echo = false;
  std::mutex readyLock;
  std::condition_variable readyCv;
  int ready = 0;  // handshakes finished

  Link* peerOf(int i) { return echo ? side[0].get() : side[1 - i].get(); }
};

// A read takes in every record that has arrived, up to this much.
constexpr std::size_t kReceiveBytes = 16 * 1024;

void closeLink(Link& l) ORVEX_EXCLUDES(l.ioLock) {
  MutexLock lock(l.ioLock);
  if (l.closed) return;
  l.closed = true;
  l.ssl.reset();
  l.in = l.out = nullptr;
  ::shutdown(l.fd.get(), SHUT_RDWR);
}

bool sendAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// sendOutput: with the writer's lock held, sends what the TLS object has
// made, taking it out under ioLock and sending it without. record (if not
// null) is written first, under the same ioLock hold. False when the link is
// closed or broke.
bool sendOutput(Link& l, const uint8_t* record, int n) ORVEX_REQUIRES(l.writeLock) ORVEX_EXCLUDES(l.ioLock) {
  uint8_t wire[4096];
  for (;;) {
    int len;
    {
      MutexLock io(l.ioLock);
      if (l.closed) return false;
      if (record != nullptr) {
        // Into memory: it never waits, and a record is made whole or not at all.
        if (SSL_write(l.ssl.get(), record, n) != n) {
          ERR_clear_error();
          return false;
        }
        record = nullptr;
      }
      len = BIO_read(l.out, wire, sizeof wire);
    }
    if (len <= 0) return true;
    if (!sendAll(l.fd.get(), wire, static_cast<std::size_t>(len))) return false;
  }
}

// writeRecord: one whole record to l, sent before the next writer starts.
bool writeRecord(Link& l, const uint8_t* buf, int n) ORVEX_EXCLUDES(l.writeLock, l.ioLock) {
  MutexLock writer(l.writeLock);
  return sendOutput(l, buf, n);
}

// flushOutput: sends what an SSL_accept or SSL_read made (handshake
// messages, alerts).
bool flushOutput(Link& l) ORVEX_EXCLUDES(l.writeLock, l.ioLock) {
  MutexLock writer(l.writeLock);
  return sendOutput(l, nullptr, 0);
}

// receive: blocks in read() without a lock, then hands the bytes to the TLS
// object. False when the peer closed or the link broke.
bool receive(Link& l, uint8_t* buf) ORVEX_EXCLUDES(l.ioLock) {
  ssize_t r;
  do {
    r = ::read(l.fd.get(), buf, kReceiveBytes);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  MutexLock lock(l.ioLock);
  if (l.closed) return false;
  return BIO_write(l.in, buf, static_cast<int>(r)) == r;
}

// HandshakeGate: lets at most as many threads into SSL_accept at once as
// the process has cores. With many clients connecting at once, the extra
// threads wait here, off the CPU, instead of taking turns on the cores and
// on the TLS library's own locks; a handshake waiting for its client holds
// no place.
class HandshakeGate {
 public:
  HandshakeGate() {
    cpu_set_t set;
    free_ = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  }
  // Pass: a place in the gate for the life of the object.
  class Pass {
   public:
    explicit Pass(HandshakeGate& g) : g_(g) {
      std::unique_lock<std::mutex> lk(g_.lock_);
      g_.cv_.wait(lk, [this] { return g_.free_ > 0; });
      --g_.free_;
    }
    ~Pass() {
      {
        std::lock_guard<std::mutex> lk(g_.lock_);
        ++g_.free_;
      }
      g_.cv_.notify_one();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    HandshakeGate& g_;
  };

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int free_;
};

HandshakeGate gHandshakeGate;

bool handshake(Link& l, uint8_t* buf) ORVEX_EXCLUDES(l.ioLock, l.writeLock) {
  for (;;) {
    int r;
    int err;
    {
      HandshakeGate::Pass pass(gHandshakeGate);
      MutexLock lock(l.ioLock);
      r = SSL_accept(l.ssl.get());
      err = SSL_get_error(l.ssl.get(), r);
      ERR_clear_error();
    }
    if (!flushOutput(l)) return false;
    if (r == 1) return true;
    if (err != SSL_ERROR_WANT_READ || !receive(l, buf)) return false;
  }
}

enum class ReadStatus { kRecord, kEmpty, kClosed };

// readRecord: one SSL_read under the lock. kEmpty when the received bytes
// hold no whole record; replied says that the read made bytes to send.
ReadStatus readRecord(Link& l, uint8_t* buf, int size, int& n, bool& replied) ORVEX_EXCLUDES(l.ioLock) {
  MutexLock lock(l.ioLock);
  if (l.closed) return ReadStatus::kClosed;
  n = SSL_read(l.ssl.get(), buf, size);
  replied = BIO_ctrl_pending(l.out) > 0;
  if (n > 0) return ReadStatus::kRecord;
  const int err = SSL_get_error(l.ssl.get(), n);
  ERR_clear_error();
  return err == SSL_ERROR_WANT_READ ? ReadStatus::kEmpty : ReadStatus::kClosed;
}

// forward: passes one record on to peer, or spoils it as --fault says.
// heldBuf/held keep a record that --fault swap sends after the next one.
bool forward(Link& peer, uint8_t* buf, int n, uint8_t* heldBuf, int& held) {
  if (gFault == Fault::kNone || ++gForwarded != kFaultAt) {
    if (!writeRecord(peer, buf, n)) return false;
    if (held > 0) {
      const int h = held;
      held = 0;
      return writeRecord(peer, heldBuf, h);
    }
    return true;
  }
  switch (gFault) {
    case Fault::kDrop:
      return true;
    case Fault::kFlip:
      buf[n / 2] ^= 0x10;
      return writeRecord(peer, buf, n);
    case Fault::kDup:
      return writeRecord(peer, buf, n) && writeRecord(peer, buf, n);
    case Fault::kSwap:
      std::memcpy(heldBuf, buf, static_cast<std::size_t>(n));
      held = n;
      return true;
    default:
      return writeRecord(peer, buf, n);
  }
}

void serve(std::shared_ptr<Pair> pair, int index) {
  Link& self = *pair->side[index];
  // On the stack: only the pages that reads fill become resident.
  uint8_t received[kReceiveBytes];
  const bool ok = handshake(self, received);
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
  uint8_t heldBuf[orvex::kPacketSize];
  int held = 0;
  for (;;) {
    int n = 0;
    bool replied = false;
    const ReadStatus s = readRecord(self, buf, sizeof buf, n, replied);
    if (replied && !flushOutput(self)) break;
    if (s == ReadStatus::kClosed) break;
    if (s == ReadStatus::kRecord) {
      if (!forward(peer, buf, n, heldBuf, held)) break;
      continue;
    }
    // Nothing whole left: the one wait, in the read of the socket itself.
    if (!receive(self, received)) break;
  }
  closeLink(self);
}

orvex::SslCtxPtr makeContext() {
  orvex::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !orvex::applyTlsPolicy(ctx.get())) return nullptr;
  // What the server sets beside the shared policy: 1024-byte records need no
  // larger send buffer, and clients never resume a session.
  SSL_CTX_set_max_send_fragment(ctx.get(), 1024);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // One read() takes in every record that has arrived, not one header and
  // then one body per record.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  orvex::Setting pass = orvex::readSetting("ORVEX_SERVER_PASSPHRASE");
  if (pass.status == orvex::SettingStatus::kFileError) {
    std::fprintf(stderr, "baseline: ORVEX_SERVER_PASSPHRASE_FILE cannot be read\n");
    return nullptr;
  }
  SSL_CTX_load_verify_locations(ctx.get(), "server.crt", nullptr);
  // Every connection's thread handshakes on this one context.
  orvex::primeTrustStore(SSL_CTX_get_cert_store(ctx.get()));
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

// newLink: a link for an accepted socket (owned from here on), or null.
std::unique_ptr<Link> newLink(SSL_CTX* ctx, int c) ORVEX_NO_THREAD_SAFETY_ANALYSIS {
  // No other thread sees the link before its thread starts.
  auto link = std::make_unique<Link>(c);
  const int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  link->ssl.reset(SSL_new(ctx));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!link->ssl || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    ERR_clear_error();
    return nullptr;
  }
  // An empty BIO means "not yet", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(link->ssl.get(), in, out);  // hand-off: the SSL owns both
  link->in = in;
  link->out = out;
  return link;
}

}  // namespace

int main(int argc, char** argv) {
  bool echo = false;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--echo") == 0)
      echo = true;
    else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--fault") == 0 && i + 1 < argc) {
      const std::string f = argv[++i];
      gFault = f == "drop"   ? Fault::kDrop
               : f == "flip" ? Fault::kFlip
               : f == "dup"  ? Fault::kDup
               : f == "swap" ? Fault::kSwap
                             : Fault::kNone;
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
  // The backlog is the largest the system allows, so that many clients
  // connecting at once are not turned back or retried.
  if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0) {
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
    std::unique_ptr<Link> link = newLink(ctx.get(), c);
    if (!link) continue;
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
        // The first side's thread reads side[1] only after both are ready.
        std::lock_guard<std::mutex> lk(pair->readyLock);
        pair->side[1] = std::move(link);
      }
      index = 1;
    }
    std::thread(serve, pair, index).detach();
  }
}
