// ServingThreads: threads on stacks of their own, whose every page goes back
// to the system when the thread ends.
//
// A thread whose stack the C library made leaves that stack, when it ends,
// in the library's cache of stacks, with the pages it touched still in
// memory: a serving thread that ends because its connection went quiet (see
// idle_parking.h) would keep its stack's top pages resident all the same.
// So serving threads run on stacks mapped here. Each one, as its last step,
// hands its id and stack over; reap joins it (so that nothing runs on the
// stack any more) and unmaps the stack. Something must call reap after the
// nudge: the parking's thread does.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "protocol/thread_annotations.h"
#include "server/serving/thread_start.h"

namespace orvex {

class ServingThreads {
 public:
  // Nudge: called by a thread that has finished, so that reap runs soon.
  using Nudge = std::function<void()>;
  explicit ServingThreads(Nudge nudge) : nudge_(std::move(nudge)) {}
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;

  // start: runs body on a new thread with a stack of stackBytes mapped
  // here. Returns 0 and the thread has taken body (null here); or an error
  // number, in which case no thread exists and body is still the caller's,
  // not run.
  int start(std::unique_ptr<ThreadBody>& body, std::size_t stackBytes) ORVEX_EXCLUDES(lock_);

  // reap: joins the threads that have finished and unmaps their stacks.
  void reap() ORVEX_EXCLUDES(lock_);

 private:
  struct Launch;
  struct Finished {
    pthread_t thread;
    void* stack;
    std::size_t bytes;
  };
  // trampoline: the thread's entry, given its Launch (see runThreadBody).
  static void* trampoline(void* launch);
  void finished(void* stack, std::size_t bytes) ORVEX_EXCLUDES(lock_);

  const Nudge nudge_;
  Mutex lock_;
  std::vector<Finished> finished_ ORVEX_GUARDED_BY(lock_);
};

}  // namespace orvex
