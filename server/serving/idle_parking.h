// IdleParking: the connections that have gone quiet, held without a thread
// each.
//
// A servlet thread costs its stack pages and the allocator's and the TLS
// library's per-thread state for as long as it lives, and most registered
// clients are quiet most of the time. So a servlet whose connection has
// been silent for a while hands its serving state here and ends. One thread
// waits on the sockets of all parked connections (epoll, one shot each);
// when one becomes readable, or its peer hangs up, or the server shuts it
// down (revocation, eviction), its state goes to wake, which starts a new
// serving thread for it. Writers on other servlets never needed the owner's
// thread: the channel is full duplex and every writer sends for itself.
//
// If no thread can be made, the state stays here and the wake is tried
// again a little later; nothing is lost and the connection stays open.
//
// The same thread runs a chore whenever nudge() is called (the server has it
// join the serving threads that have ended, see mapped_stack_threads.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "protocol/thread_annotations.h"
#include "protocol/tls_ptr.h"

namespace orvex {

struct ServingState;

class IdleParking {
 public:
  // Wake: starts serving state again on a thread of its own and takes it
  // (state null afterwards); false when no thread could be made, state
  // left as it was (it stays here and is tried again later).
  using Wake = std::function<bool(std::unique_ptr<ServingState>& state)>;
  // Chore: what nudge() has the waiting thread run.
  using Chore = std::function<void()>;

  IdleParking(Wake wake, Chore chore) : wake_(std::move(wake)), chore_(std::move(chore)) {}
  // ~IdleParking: stops the waiting thread, then releases the states still
  // parked (each its connection's last owner here, so they close).
  ~IdleParking();
  IdleParking(const IdleParking&) = delete;
  IdleParking& operator=(const IdleParking&) = delete;

  // start: makes the waiting thread now (park makes it on first use
  // otherwise). False when it cannot be made.
  bool start() ORVEX_EXCLUDES(lock_);

  // park: takes state (null afterwards) and holds it until fd becomes
  // readable or hangs up; the waiting thread is made on first use. False
  // when it cannot be held: state is left to the caller, who keeps serving
  // it. fd must stay open while parked.
  [[nodiscard]] bool park(int fd, std::unique_ptr<ServingState>& state) ORVEX_EXCLUDES(lock_);

  // running: whether the waiting thread exists (and so runs the chore).
  bool running() ORVEX_EXCLUDES(lock_);

  // nudge: has the waiting thread run the chore soon. Takes no lock, so a
  // thread may call it on its way out; a no-op before start.
  void nudge();

 private:
  bool startLocked() ORVEX_REQUIRES(lock_);
  // run: the waiting thread; wakeFd is the eventfd of nudge and the stop.
  void run(int wakeFd) ORVEX_EXCLUDES(lock_);
  std::unique_ptr<ServingState> take(int fd) ORVEX_EXCLUDES(lock_);

  const Wake wake_;
  const Chore chore_;
  Mutex lock_;
  UniqueFd epoll_ ORVEX_GUARDED_BY(lock_);
  // An eventfd that wakes run(): for the chore, or to stop when stopping_.
  UniqueFd wakeEvent_ ORVEX_GUARDED_BY(lock_);
  std::unordered_map<int, std::unique_ptr<ServingState>> parked_ ORVEX_GUARDED_BY(lock_);
  std::thread thread_ ORVEX_GUARDED_BY(lock_);
  // Set once, before the thread starts; read by run() without the lock.
  int epollFd_ = -1;
  // The eventfd's number for nudge(), which takes no lock; -1 when stopped.
  std::atomic<int> wakeFd_{-1};
  std::atomic<bool> stopping_{false};
};

}  // namespace orvex
