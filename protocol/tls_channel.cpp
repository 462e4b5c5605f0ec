#include "protocol/tls_channel.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orvex {

namespace {

// One receive takes in every record that has arrived, up to this much: at
// full load a burst of about fifteen 1024-byte records.
constexpr std::size_t kReceiveBytes = 16 * 1024;
// What one pass of a writer takes out of the outgoing BIO: a whole relayed
// record (1024 bytes and the record's own 22); a handshake flight takes a
// few passes.
constexpr std::size_t kChunkBytes = 2048;
// How long a reader waits to send what its own read made (an alert, a key
// update) when the peer does not take it.
constexpr int kReaderFlushMs = 10000;

constexpr TlsChannel::Clock::time_point kNoDeadline = TlsChannel::Clock::time_point::max();

int msUntil(TlsChannel::Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TlsChannel::Clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > INT32_MAX) return INT32_MAX;
  return static_cast<int>(left.count());
}

TlsChannel::Clock::time_point deadlineIn(int ms) {
  return ms < 0 ? kNoDeadline : TlsChannel::Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

void TlsChannel::Unmapper::operator()(uint8_t* p) const { ::munmap(p, kReceiveBytes); }

int TlsChannel::receiveBioRead(BIO* b, char* out, std::size_t outl, std::size_t* readbytes) {
  auto* ch = static_cast<TlsChannel*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const std::size_t held = ch->receiveEnd_ - ch->receiveStart_;
  if (held == 0) {
    *readbytes = 0;
    // Nothing yet is a retry; after the end of the stream it is the end.
    if (!ch->eof_) BIO_set_retry_read(b);
    return 0;
  }
  const std::size_t n = std::min(held, outl);
  std::memcpy(out, ch->receiveBuf_.get() + ch->receiveStart_, n);
  ch->receiveStart_ += n;
  *readbytes = n;
  return 1;
}

long TlsChannel::receiveBioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  const auto* ch = static_cast<const TlsChannel*>(BIO_get_data(b));
  const std::size_t held = ch->receiveEnd_ - ch->receiveStart_;
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(held);
    case BIO_CTRL_EOF:
      return ch->eof_ && held == 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* TlsChannel::receiveMethod() {
  // Made once and kept for the life of the process.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvex receive");
    if (m == nullptr) return m;
    BIO_meth_set_read_ex(m, &TlsChannel::receiveBioRead);
    BIO_meth_set_ctrl(m, &TlsChannel::receiveBioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

TlsChannel::TlsChannel(SslPtr ssl, UniqueFd fd, bool interruptible) : ssl_(std::move(ssl)), fd_(std::move(fd)) {
  if (fd_.valid()) {
    const int flags = fcntl(fd_.get(), F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  if (ssl_) {
    BIO_METHOD* method = receiveMethod();
    BioPtr in(method != nullptr ? BIO_new(method) : nullptr);
    BioPtr out(BIO_new(BIO_s_mem()));
    if (in && out) {
      BIO_set_data(in.get(), this);
      // Hand-off: the SSL owns both BIOs from here and frees them with itself.
      in_ = in.release();
      out_ = out.release();
      SSL_set_bio(ssl_.get(), in_, out_);
    } else {
      // Without its BIOs the SSL can do nothing; the channel starts closed.
      ssl_.reset();
    }
  }
  if (interruptible) wakeFd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

TlsChannel::~TlsChannel() { close(); }

IoStatus TlsChannel::waitFor(short events, int timeoutMs, bool wakeable) {
  pollfd fds[2];
  fds[0] = {fd_.get(), events, 0};
  nfds_t n = 1;
  if (wakeable && wakeFd_.valid()) {
    fds[1] = {wakeFd_.get(), POLLIN, 0};
    n = 2;
  }
  for (;;) {
    const int r = ::poll(fds, n, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return IoStatus::kClosed;
    if (r == 0) return IoStatus::kTimeout;
    if (n == 2 && (fds[1].revents & POLLIN)) return IoStatus::kInterrupted;
    // Errors and hang-ups count as ready: the next call reports them.
    return IoStatus::kOk;
  }
}

int TlsChannel::drain(uint8_t* chunk, std::size_t size, bool* more) {
  *more = false;
  if (out_ == nullptr) return 0;
  const int len = BIO_read(out_, chunk, static_cast<int>(size));
  *more = BIO_ctrl_pending(out_) > 0;
  return len > 0 ? len : 0;
}

IoStatus TlsChannel::sendAll(const uint8_t* p, std::size_t len, Clock::time_point deadline) {
  while (len > 0) {
    const ssize_t w = ::send(fd_.get(), p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      len -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int left = msUntil(deadline);
      if (left == 0) return IoStatus::kTimeout;
      // No wake fd: interrupt() is meant for the reader, not for a record
      // that must be finished; close() wakes this wait by shutting the socket.
      const IoStatus s = waitFor(POLLOUT, left, false);
      if (s == IoStatus::kTimeout || s == IoStatus::kClosed) return s;
      continue;
    }
    return IoStatus::kClosed;
  }
  return IoStatus::kOk;
}

IoStatus TlsChannel::sendOutput(uint8_t* chunk, std::size_t size, int len, bool more, Clock::time_point deadline) {
  for (;;) {
    if (len > 0) {
      const IoStatus s = sendAll(chunk, static_cast<std::size_t>(len), deadline);
      if (s != IoStatus::kOk) return s;
    }
    if (!more) return IoStatus::kOk;
    MutexLock io(ioLock);
    if (closed_) return IoStatus::kClosed;
    len = drain(chunk, size, &more);
  }
}

IoStatus TlsChannel::flushOutput(Clock::time_point deadline) {
  MutexLock writer(writeLock);
  if (writeBroken_) return IoStatus::kClosed;
  uint8_t chunk[kChunkBytes];
  // Nothing taken yet: sendOutput drains the BIO from its start.
  const IoStatus s = sendOutput(chunk, sizeof chunk, 0, true, deadline);
  if (s == IoStatus::kTimeout) writeBroken_ = true;
  return s;
}

void TlsChannel::setReceiveTimeout(int timeoutMs) {
  if (timeoutMs == receiveTimeoutMs_) return;
  timeval tv{};
  if (timeoutMs > 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
  }
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) {
    receiveTimeoutMs_ = timeoutMs;
  }
}

IoStatus TlsChannel::receive(int flags) {
  uint8_t* into;
  std::size_t room;
  {
    MutexLock io(ioLock);
    if (closed_ || !ssl_) return IoStatus::kClosed;
    if (!receiveBuf_) {
      void* p = ::mmap(nullptr, kReceiveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return IoStatus::kClosed;
      receiveBuf_.reset(static_cast<uint8_t*>(p));
      receiveStart_ = receiveEnd_ = 0;
    }
    // The SSL takes whatever is there before a receive, so this is mostly
    // an empty buffer starting over.
    if (receiveStart_ > 0) {
      std::memmove(receiveBuf_.get(), receiveBuf_.get() + receiveStart_, receiveEnd_ - receiveStart_);
      receiveEnd_ -= receiveStart_;
      receiveStart_ = 0;
    }
    into = receiveBuf_.get() + receiveEnd_;
    room = kReceiveBytes - receiveEnd_;
  }
  if (room == 0) return IoStatus::kOk;  // the SSL has a full buffer to take first
  // Outside the lock: the SSL reads only what lies before receiveEnd_, and
  // the buffer is given back only by this reader.
  ssize_t r;
  do {
    r = ::recv(fd_.get(), into, room, flags);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IoStatus::kWouldBlock;
  MutexLock io(ioLock);
  if (closed_ || !ssl_) return IoStatus::kClosed;
  if (r <= 0) {
    // The end of the stream, or a broken connection: from now on the BIO
    // says end-of-file, and the SSL call that meets it tells which it was
    // (a close_notify before it, or a truncation).
    eof_ = true;
    return IoStatus::kOk;
  }
  receiveEnd_ += static_cast<std::size_t>(r);
  return IoStatus::kOk;
}

IoResult TlsChannel::handshake(bool asServer, Clock::time_point deadline) {
  for (;;) {
    int r;
    int err;
    {
      MutexLock lock(ioLock);
      if (closed_ || !ssl_) return {IoStatus::kClosed, -1};
      r = asServer ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_READ && eof_) err = SSL_ERROR_SYSCALL;
    }
    // The flight it made, or the alert that tells the peer why it failed.
    const IoStatus sent = flushOutput(deadline);
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      return {IoStatus::kClosed, r};
    }
    if (sent != IoStatus::kOk) return {sent == IoStatus::kTimeout ? sent : IoStatus::kClosed, -1};
    if (r == 1) return {IoStatus::kOk, 1};
    const int left = msUntil(deadline);
    if (left == 0) return {IoStatus::kTimeout, -1};
    MutexLock reader(readLock);
    const IoStatus w = waitFor(POLLIN, left, true);
    if (w != IoStatus::kOk) return {w, -1};
    const IoStatus got = receive(MSG_DONTWAIT);
    if (got == IoStatus::kClosed) return {IoStatus::kClosed, -1};
  }
}

bool TlsChannel::mayTake() {
  MutexLock lock(ioLock);
  if (closed_ || !ssl_) return true;
  return receiveBuf_ != nullptr || SSL_pending(ssl_.get()) > 0;
}

IoStatus TlsChannel::waitReadable(int timeoutMs) {
  {
    MutexLock lock(ioLock);
    if (closed_ || !ssl_) return IoStatus::kClosed;
    // After a read that found no whole record the incoming BIO is empty, so
    // this never turns into a loop around a part of a record.
    if (BIO_ctrl_pending(in_) > 0 || SSL_pending(ssl_.get()) > 0) return IoStatus::kOk;
  }
  return waitFor(POLLIN, timeoutMs, true);
}

IoResult TlsChannel::takeRecord(void* buf, std::size_t n, bool* pendingAfter, bool* mustFlush) {
  MutexLock lock(ioLock);
  if (closed_ || !ssl_) return {IoStatus::kClosed, -1};
  const int r = SSL_read(ssl_.get(), buf, static_cast<int>(n));
  *mustFlush = BIO_ctrl_pending(out_) > 0;
  if (r > 0) {
    if (pendingAfter != nullptr) {
      *pendingAfter = BIO_ctrl_pending(in_) > 0 || SSL_pending(ssl_.get()) > 0;
    }
    return {IoStatus::kOk, r};
  }
  const int err = SSL_get_error(ssl_.get(), r);
  if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && !eof_) {
    // Nothing is left queued for a mere wait; only real failures are reported.
    ERR_clear_error();
    return {IoStatus::kWouldBlock, r};
  }
  return {IoStatus::kClosed, r};
}

IoResult TlsChannel::readRecord(void* buf, std::size_t n, bool* pendingAfter) {
  MutexLock reader(readLock);
  if (pendingAfter != nullptr) *pendingAfter = false;
  for (;;) {
    bool flush = false;
    const IoResult r = takeRecord(buf, n, pendingAfter, &flush);
    if (flush) flushOutput(deadlineIn(kReaderFlushMs));
    if (r.status != IoStatus::kWouldBlock) return r;
    const IoStatus got = receive(MSG_DONTWAIT);
    if (got == IoStatus::kWouldBlock) return r;
    if (got != IoStatus::kOk) return {IoStatus::kClosed, -1};
  }
}

IoResult TlsChannel::readWithin(void* buf, std::size_t n, int timeoutMs, WaitHook beforeWait, void* hookArg) {
  MutexLock reader(readLock);
  for (;;) {
    // After releaseBuffers nothing is taken until bytes arrive: an SSL_read
    // that can only say "not yet" would take the TLS buffers back at once.
    const bool armed = mayTake();
    if (armed) {
      bool flush = false;
      const IoResult r = takeRecord(buf, n, nullptr, &flush);
      if (flush) flushOutput(deadlineIn(kReaderFlushMs));
      if (r.status != IoStatus::kWouldBlock) return r;
    }
    IoStatus got;
    if (beforeWait != nullptr && timeoutMs != 0) beforeWait(hookArg);
    if (wakeFd_.valid()) {
      const IoStatus w = waitFor(POLLIN, timeoutMs, true);
      if (w != IoStatus::kOk) return {w, -1};
      got = receive(MSG_DONTWAIT);
      if (got == IoStatus::kWouldBlock) continue;
    } else if (!armed && timeoutMs < 0) {
      // A connection that gave its buffers back holds none while it waits
      // without a limit: the wait comes first, the buffer with the bytes.
      const IoStatus w = waitFor(POLLIN, -1, false);
      if (w != IoStatus::kOk) return {IoStatus::kClosed, -1};
      got = receive(MSG_DONTWAIT);
      if (got == IoStatus::kWouldBlock) continue;
    } else if (timeoutMs == 0) {
      got = receive(MSG_DONTWAIT);
      if (got == IoStatus::kWouldBlock) return {IoStatus::kTimeout, -1};
    } else {
      setReceiveTimeout(timeoutMs);
      got = receive(0);
      if (got == IoStatus::kWouldBlock) return {IoStatus::kTimeout, -1};
    }
    if (got != IoStatus::kOk) return {IoStatus::kClosed, -1};
  }
}

IoResult TlsChannel::read(void* buf, std::size_t n) {
  const IoResult r = readWithin(buf, n, -1);
  if (r.status == IoStatus::kOk || r.status == IoStatus::kInterrupted) return r;
  return {IoStatus::kClosed, r.bytes};
}

IoResult TlsChannel::write(const void* buf, std::size_t n, int writeTimeoutMs) {
  const Clock::time_point deadline = deadlineIn(writeTimeoutMs);
  // Held until the record has left: the next writer's bytes follow it.
  MutexLock writer(writeLock);
  if (writeBroken_) return {IoStatus::kClosed, -1};
  uint8_t chunk[kChunkBytes];
  bool more;
  int len;
  {
    MutexLock io(ioLock);
    if (closed_ || !ssl_) return {IoStatus::kClosed, -1};
    // Into memory: this never waits, and a failure is final.
    const int r = SSL_write(ssl_.get(), buf, static_cast<int>(n));
    if (r <= 0) return {IoStatus::kClosed, r};
    len = drain(chunk, sizeof chunk, &more);
  }
  const IoStatus s = sendOutput(chunk, sizeof chunk, len, more, deadline);
  if (s == IoStatus::kOk) return {IoStatus::kOk, static_cast<int>(n)};
  if (s == IoStatus::kTimeout) {
    // Part of the record may be on the wire already, and the rest is lost
    // with this call: nothing may follow it.
    writeBroken_ = true;
    return {IoStatus::kTimeout, -1};
  }
  return {IoStatus::kClosed, -1};
}

IoStatus TlsChannel::sendCloseNotify(int writeTimeoutMs) {
  const Clock::time_point deadline = deadlineIn(writeTimeoutMs);
  MutexLock writer(writeLock);
  if (writeBroken_) return IoStatus::kClosed;
  uint8_t chunk[kChunkBytes];
  bool more;
  int len;
  {
    MutexLock io(ioLock);
    if (closed_ || !ssl_) return IoStatus::kClosed;
    // Into memory like every record: 0 means sent here, the peer's not yet
    // read, which is all an orderly end needs.
    const int r = SSL_shutdown(ssl_.get());
    if (r < 0) {
      ERR_clear_error();
      return IoStatus::kClosed;
    }
    len = drain(chunk, sizeof chunk, &more);
  }
  const IoStatus s = sendOutput(chunk, sizeof chunk, len, more, deadline);
  if (s != IoStatus::kOk) writeBroken_ = true;
  return s;
}

bool TlsChannel::peerClosed() const {
  if (!fd_.valid()) return true;
  pollfd p = {fd_.get(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void TlsChannel::releaseBuffers() {
  MutexLock reader(readLock);
  MutexLock lock(ioLock);
  if (closed_ || !ssl_) return;
  // Only when nothing received waits in it.
  if (receiveStart_ == receiveEnd_) {
    receiveBuf_.reset();
    receiveStart_ = receiveEnd_ = 0;
  }
  // Refused (and harmless) while a record is partly read or pending.
  static_cast<void>(SSL_free_buffers(ssl_.get()));
  // An emptied memory BIO keeps the storage of its largest flight; a fresh
  // one starts with none. Only when nothing is held: a writer may be
  // between two parts of its record.
  if (BIO_ctrl_pending(out_) > 0) return;
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return;
  // Hand-off: the SSL owns the new BIO, and frees the one it replaces.
  out_ = out.release();
  SSL_set0_wbio(ssl_.get(), out_);
}

void TlsChannel::close() {
  MutexLock lock(ioLock);
  if (closed_) return;
  closed_ = true;
  ssl_.reset();
  in_ = nullptr;
  out_ = nullptr;
  // Shut down rather than closed: a thread may still be polling or
  // receiving on this descriptor, and shutdown wakes it with a hang-up,
  // where a close would leave it waiting and free the number for reuse
  // under it.
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void TlsChannel::interrupt() {
  if (!wakeFd_.valid()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(wakeFd_.get(), &one, sizeof one);
}

void TlsChannel::clearInterrupt() {
  if (!wakeFd_.valid()) return;
  uint64_t v;
  [[maybe_unused]] const ssize_t r = ::read(wakeFd_.get(), &v, sizeof v);
}

}  // namespace orvex
