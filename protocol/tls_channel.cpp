#include "protocol/tls_channel.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace orvex {

namespace {

// How long a write that wants to read looks at the socket before it tries
// the SSL again.
constexpr int kWriteReadRetryMs = 20;

int msUntil(TlsChannel::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - TlsChannel::Clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > INT32_MAX) return INT32_MAX;
  return static_cast<int>(left.count());
}

}  // namespace

TlsChannel::TlsChannel(SslPtr ssl, UniqueFd fd, bool interruptible)
    : ssl_(std::move(ssl)), fd_(std::move(fd)) {
  if (fd_.valid()) {
    const int flags = fcntl(fd_.get(), F_GETFL, 0);
    if (flags >= 0) fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
  if (ssl_ && fd_.valid()) SSL_set_fd(ssl_.get(), fd_.get());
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
    // Errors and hang-ups count as ready: the next SSL call reports them.
    return IoStatus::kOk;
  }
}

IoResult TlsChannel::handshake(bool asServer, Clock::time_point deadline) {
  for (;;) {
    int err;
    {
      MutexLock lock(ioLock);
      if (closed_ || !ssl_) return {IoStatus::kClosed, -1};
      const int r = asServer ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
      if (r == 1) return {IoStatus::kOk, 1};
      err = SSL_get_error(ssl_.get(), r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return {IoStatus::kClosed, r};
    }
    const int left = msUntil(deadline);
    if (left == 0) return {IoStatus::kTimeout, -1};
    const IoStatus w = waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left, true);
    if (w == IoStatus::kTimeout) return {IoStatus::kTimeout, -1};
    if (w != IoStatus::kOk) return {w, -1};
  }
}

IoStatus TlsChannel::waitReadable(int timeoutMs) { return waitFor(POLLIN, timeoutMs, true); }

IoResult TlsChannel::readRecord(void* buf, std::size_t n, bool* pendingAfter) {
  MutexLock lock(ioLock);
  if (pendingAfter != nullptr) *pendingAfter = false;
  if (closed_ || !ssl_) return {IoStatus::kClosed, -1};
  const int r = SSL_read(ssl_.get(), buf, static_cast<int>(n));
  if (r > 0) {
    if (pendingAfter != nullptr) *pendingAfter = SSL_has_pending(ssl_.get()) == 1;
    return {IoStatus::kOk, r};
  }
  const int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    // Nothing is left queued for a mere wait; only real failures are reported.
    ERR_clear_error();
    return {IoStatus::kWouldBlock, r};
  }
  return {IoStatus::kClosed, r};
}

IoResult TlsChannel::read(void* buf, std::size_t n) {
  for (;;) {
    const IoResult r = readRecord(buf, n);
    if (r.status != IoStatus::kWouldBlock) return r;
    const IoStatus w = waitReadable(-1);
    if (w == IoStatus::kInterrupted) return {IoStatus::kInterrupted, -1};
    if (w != IoStatus::kOk) return {IoStatus::kClosed, -1};
  }
}

IoResult TlsChannel::write(const void* buf, std::size_t n, int writeTimeoutMs) {
  const Clock::time_point deadline =
      writeTimeoutMs < 0 ? Clock::time_point::max()
                         : Clock::now() + std::chrono::milliseconds(writeTimeoutMs);
  // Held across the waits below: the record is finished before the next
  // writer starts, and every retry passes the same buffer and length.
  MutexLock writer(writeLock);
  if (writeBroken_) return {IoStatus::kClosed, -1};
  for (;;) {
    int r;
    int err;
    {
      MutexLock io(ioLock);
      if (closed_ || !ssl_) return {IoStatus::kClosed, -1};
      r = SSL_write(ssl_.get(), buf, static_cast<int>(n));
      if (r > 0) return {IoStatus::kOk, r};
      err = SSL_get_error(ssl_.get(), r);
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return {IoStatus::kClosed, r};
      ERR_clear_error();
    }
    int left = writeTimeoutMs < 0 ? -1 : msUntil(deadline);
    if (writeTimeoutMs >= 0 && left == 0) {
      writeBroken_ = true;
      return {IoStatus::kTimeout, r};
    }
    short events = POLLOUT;
    if (err == SSL_ERROR_WANT_READ) {
      // Only a handshake message makes a write read, and the connection's
      // reader may take those bytes first; so look again soon rather than
      // wait for readability that may never come.
      events = POLLIN;
      if (left < 0 || left > kWriteReadRetryMs) left = kWriteReadRetryMs;
    }
    // No wake fd: interrupt() is meant for the reader, not for a record
    // that must be finished; close() wakes this wait by shutting the socket.
    const IoStatus w = waitFor(events, left, false);
    if (w == IoStatus::kClosed) return {IoStatus::kClosed, r};
    if (w == IoStatus::kTimeout && err == SSL_ERROR_WANT_WRITE) {
      writeBroken_ = true;
      return {IoStatus::kTimeout, r};
    }
  }
}

bool TlsChannel::peerClosed() const {
  if (!fd_.valid()) return true;
  pollfd p = {fd_.get(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void TlsChannel::releaseBuffers() {
  MutexLock lock(ioLock);
  if (closed_ || !ssl_) return;
  // Refused (and harmless) while a record is partly read or pending.
  static_cast<void>(SSL_free_buffers(ssl_.get()));
}

void TlsChannel::close() {
  MutexLock lock(ioLock);
  if (closed_) return;
  closed_ = true;
  ssl_.reset();
  // Shut down rather than closed: a thread may still be polling this
  // descriptor, and shutdown wakes it with a hang-up, where a close would
  // leave it waiting and free the number for reuse under it.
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
