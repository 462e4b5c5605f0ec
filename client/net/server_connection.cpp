#include "client/net/server_connection.h"

#include <openssl/err.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "protocol/tls_errors.h"

namespace orvex {

namespace {

// The loop wakes this often when nothing comes, so that a time limit (an
// authenticated call's handshake) is looked at in time.
constexpr int kTickMs = 1000;

}  // namespace

ServerConnection::ServerConnection() { lostFd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void ServerConnection::run(PacketSink& sink) {
  std::string alert;
  bool pending = false;
  for (;;) {
    if (stopRequested_.load() || channel_ == nullptr) break;
    if (!pending) {
      const IoStatus w = channel_->waitReadable(kTickMs);
      if (w == IoStatus::kInterrupted) break;
      if (w == IoStatus::kTimeout) {
        sink.onTick();
        continue;
      }
      if (w != IoStatus::kOk) break;
    }
    Packet in = zeroPacket();
    const IoResult r = channel_->readRecord(&in, sizeof in, &pending);
    if (r.status == IoStatus::kWouldBlock) continue;
    if (r.status != IoStatus::kOk) {
      // Closed or broken: every further read would fail at once. A server
      // that ends the connection because it no longer accepts the
      // certificate says so with its alert.
      alert = queuedCertificateAlert();
      ERR_clear_error();
      break;
    }
    Packet reply = zeroPacket();
    const bool more = sink.onRecord(&in, static_cast<std::size_t>(r.bytes), reply);
    if (reply.type != 0) {
      // Behind whatever the outbox holds (the answer to a call may follow
      // the channel's packets), never waiting for another thread's write.
      queue(reply);
      flush();
    }
    sink.onTick();
    if (!more) break;
  }
  // Marked before the sink ends what depends on the connection, so that
  // whoever sees the call go also sees why.
  const bool lostByItself = !stopRequested_.load();
  sink.onClosing(lostByItself, alert);
  if (lostByItself) markLost();
  sink.onEnded(lostByItself);
}

void ServerConnection::stop() {
  stopRequested_ = true;
  if (channel_ != nullptr) channel_->interrupt();
}

void ServerConnection::queue(const Packet& p) {
  MutexLock hold(lock_);
  outbox_.push_back(p);
}

bool ServerConnection::flush() {
  MutexLock hold(lock_);
  // A thread that is writing already takes what was queued here as well.
  if (writerActive_) return true;
  writerActive_ = true;
  bool written = true;
  while (!outbox_.empty()) {
    const Packet p = outbox_.front();
    outbox_.pop_front();
    lock_.unlock();
    written = write(p) && written;
    lock_.lock();
  }
  writerActive_ = false;
  return written;
}

bool ServerConnection::write(const Packet& p) {
  if (channel_ == nullptr) return false;
  const IoResult r = channel_->write(&p, sizeof p);
  if (r.status != IoStatus::kOk) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void ServerConnection::markLost() {
  if (lost_.exchange(true)) return;
  if (lostFd_.valid()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(lostFd_.get(), &one, sizeof one);
  }
}

}  // namespace orvex
