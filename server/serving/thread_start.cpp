#include "server/serving/thread_start.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace orvex {

namespace {
// runThreadBody: the entry that pthread_create calls with the body released
// to it; takes it back into an owner at once. The one place a body travels
// untyped: the thread library's entry takes nothing else.
void* runThreadBody(void* body) {
  std::unique_ptr<ThreadBody> own(static_cast<ThreadBody*>(body));
  own->run();
  return nullptr;
}
}  // namespace

int startDetachedThread(std::unique_ptr<ThreadBody>& body, std::size_t stackBytes, pthread_t* thread) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0 && stackBytes != 0) rc = pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t started;
  if (rc == 0) rc = pthread_create(&started, &attr, &runThreadBody, body.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  // Hand-off: the new thread owns the body from here on.
  static_cast<void>(body.release());
  if (thread != nullptr) *thread = started;
  return 0;
}

void releaseUnusedStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* lowest = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &lowest, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || lowest == nullptr) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  // This frame and the calls below it (the system call itself) stay well
  // within the margin; everything deeper is dead.
  constexpr uintptr_t kMargin = 2048;
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto low = reinterpret_cast<uintptr_t>(lowest);
  if (frame < low + kMargin) return;
  const uintptr_t end = (frame - kMargin) & ~static_cast<uintptr_t>(page - 1);
  if (end <= low) return;
  // The system call directly: a sanitizer's wrapper would run on the very
  // pages being given back.
  syscall(SYS_madvise, lowest, end - low, MADV_DONTNEED);
}

}  // namespace orvex
