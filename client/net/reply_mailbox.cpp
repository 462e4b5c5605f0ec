/*
 * A bounded queue under one lock hands packets between threads: post adds while it is open and
 * wakes the waiter, take removes from the front, and listenerEnded sets a flag that open does not
 * clear.
 */
#include "client/net/reply_mailbox.h"

#include <chrono>

namespace orvex {

void ReplyMailbox::open() {
  MutexLock hold(lock_);
  kept_.clear();
  open_ = true;
}

void ReplyMailbox::close() {
  MutexLock hold(lock_);
  kept_.clear();
  open_ = false;
}

bool ReplyMailbox::post(const Packet& p) {
  {
    MutexLock hold(lock_);
    if (!open_ || kept_.size() >= kCapacity) return false;
    kept_.push_back(p);
  }
  posted_.notify_all();
  return true;
}

ReplyMailbox::Take ReplyMailbox::take(Packet& p, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MutexLock hold(lock_);
  while (kept_.empty()) {
    if (ended_) return Take::kClosed;
    // The queue is looked at again after a time-out, since a packet may be posted before the lock
    // is regained.
    if (posted_.wait_until(lock_, deadline) == std::cv_status::timeout && kept_.empty()) {
      return ended_ ? Take::kClosed : Take::kTimedOut;
    }
  }
  p = kept_.front();
  kept_.pop_front();
  return Take::kOk;
}

void ReplyMailbox::listenerEnded() {
  {
    MutexLock hold(lock_);
    ended_ = true;
  }
  posted_.notify_all();
}

}  // namespace orvex
