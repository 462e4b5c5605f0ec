// ReplyMailbox: how the replies to a request reach the main thread once the
// listener thread is the connection's only reader. The main thread opens the
// mailbox before its request leaves, the listener posts each reply packet,
// and the main thread takes them, waiting on a condition variable with a
// time-out. Packets of the kind are kept only while the mailbox is open, and
// only up to a bound, so that nothing the server sends unasked piles up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>

#include "protocol/packet.h"
#include "protocol/thread_annotations.h"

namespace orvex {

class ReplyMailbox {
 public:
  // At most this many packets wait to be taken: far more than the longest
  // user-list reply (one id packet and a few name packets for 98 clients).
  static constexpr std::size_t kCapacity = 64;

  enum class Take {
    kOk,        // p holds the next reply
    kTimedOut,  // none came within the time-out
    kClosed,    // none will come: the listener has ended
  };

  // open: replies are kept from now on (main thread, before the request is
  // written); whatever an earlier request left is dropped.
  void open() ORVEX_EXCLUDES(lock_);
  // close: no more replies are wanted; what is kept is dropped.
  void close() ORVEX_EXCLUDES(lock_);

  // post: the listener's reply packet p. false (and p dropped) when the
  // mailbox is not open or is full.
  bool post(const Packet& p) ORVEX_EXCLUDES(lock_);

  // take: the next reply into p, waiting at most timeoutMs for it.
  Take take(Packet& p, int timeoutMs) ORVEX_EXCLUDES(lock_);

  // listenerEnded: no reply can come any more; a waiting take returns
  // kClosed once the kept packets are taken.
  void listenerEnded() ORVEX_EXCLUDES(lock_);

 private:
  Mutex lock_;
  bool open_ ORVEX_GUARDED_BY(lock_) = false;
  bool ended_ ORVEX_GUARDED_BY(lock_) = false;
  std::deque<Packet> kept_ ORVEX_GUARDED_BY(lock_);
  std::condition_variable_any posted_;
};

}  // namespace orvex
