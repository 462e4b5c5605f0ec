#include "server/serving/mapped_stack_threads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace orvex {

struct ServingThreads::Launch {
  ServingThreads* owner;
  std::unique_ptr<ThreadBody> body;
  void* stack;
  std::size_t bytes;
};

int ServingThreads::start(std::unique_ptr<ThreadBody>& body, std::size_t stackBytes) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return EINVAL;
  const std::size_t bytes = (stackBytes + static_cast<std::size_t>(page) - 1) & ~(static_cast<std::size_t>(page) - 1);
  void* stack =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // The lowest page catches an overflow, as the library's own guard would.
  if (mprotect(stack, static_cast<std::size_t>(page), PROT_NONE) != 0) {
    const int err = errno;
    munmap(stack, bytes);
    return err;
  }
  auto launch = std::make_unique<Launch>(Launch{this, std::move(body), stack, bytes});
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstack(&attr, stack, bytes);
    pthread_t started;
    if (rc == 0) rc = pthread_create(&started, &attr, &ServingThreads::trampoline, launch.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    // Not run: the body goes back to the caller.
    body = std::move(launch->body);
    munmap(stack, bytes);
    return rc;
  }
  static_cast<void>(launch.release());  // the thread's now
  return 0;
}

void* ServingThreads::trampoline(void* p) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(p));
  ServingThreads* owner = launch->owner;
  std::unique_ptr<ThreadBody> body = std::move(launch->body);
  void* stack = launch->stack;
  const std::size_t bytes = launch->bytes;
  launch.reset();
  body->run();
  // What the body owned goes before the stack is handed over for reaping.
  body.reset();
  owner->finished(stack, bytes);
  return nullptr;
}

void ServingThreads::finished(void* stack, std::size_t bytes) {
  {
    MutexLock lock(lock_);
    finished_.push_back(Finished{pthread_self(), stack, bytes});
  }
  nudge_();
}

void ServingThreads::reap() {
  std::vector<Finished> done;
  {
    MutexLock lock(lock_);
    done.swap(finished_);
  }
  for (const Finished& f : done) {
    // Returns once the thread has ended: only then is its stack free.
    pthread_join(f.thread, nullptr);
    munmap(f.stack, f.bytes);
  }
}

}  // namespace orvex
