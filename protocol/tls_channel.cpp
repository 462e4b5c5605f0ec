#include "protocol/tls_channel.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

namespace orvex {

namespace {

int msUntil(TlsChannel::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - TlsChannel::Clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > INT32_MAX) return INT32_MAX;
  return static_cast<int>(left.count());
}

}  // namespace

TlsChannel::TlsChannel(SslPtr ssl, UniqueFd fd, bool interruptible)
    : ssl_(std::move(ssl)), fd_(std::move(fd)), pollFd_(fd_.get()) {
  if (fd_.valid()) {
    const int flags = fcntl(fd_.get(), F_GETFL, 0);
    if (flags >= 0) fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
  if (ssl_ && fd_.valid()) SSL_set_fd(ssl_.get(), fd_.get());
  if (interruptible) wakeFd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

TlsChannel::~TlsChannel() { close(); }

IoStatus TlsChannel::waitFor(short events, int timeoutMs) {
  pollfd fds[2];
  fds[0] = {pollFd_, events, 0};
  nfds_t n = 1;
  if (wakeFd_.valid()) {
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
    const IoStatus w = waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left);
    if (w == IoStatus::kTimeout) return {IoStatus::kTimeout, -1};
    if (w != IoStatus::kOk) return {w, -1};
  }
}

IoStatus TlsChannel::waitReadable(int timeoutMs) { return waitFor(POLLIN, timeoutMs); }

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
  MutexLock lock(ioLock);
  for (;;) {
    if (closed_ || !ssl_) return {IoStatus::kClosed, -1};
    const int r = SSL_write(ssl_.get(), buf, static_cast<int>(n));
    if (r > 0) return {IoStatus::kOk, r};
    const int err = SSL_get_error(ssl_.get(), r);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return {IoStatus::kClosed, r};
    // The lock stays held while the socket drains, so that this record is
    // finished before any other write or read touches the SSL.
    const int left = writeTimeoutMs < 0 ? -1 : msUntil(deadline);
    if (writeTimeoutMs >= 0 && left == 0) return {IoStatus::kTimeout, r};
    pollfd p{pollFd_, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int pr;
    do {
      pr = ::poll(&p, 1, left);
    } while (pr < 0 && errno == EINTR);
    if (pr < 0) return {IoStatus::kClosed, r};
    if (pr == 0) return {IoStatus::kTimeout, r};
  }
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
  fd_.reset();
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
