// Thread-safety annotations and a small annotated mutex, so that a clang
// build with -Wthread-safety checks which lock guards which field. Under GCC
// the macros are empty.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVEX_TSA(x) __attribute__((x))
#else
#define ORVEX_TSA(x)
#endif

#define CAPABILITY(x) ORVEX_TSA(capability(x))
#define SCOPED_CAPABILITY ORVEX_TSA(scoped_lockable)
#define GUARDED_BY(x) ORVEX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORVEX_TSA(pt_guarded_by(x))
#define REQUIRES(...) ORVEX_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVEX_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) ORVEX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRE(...) ORVEX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVEX_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ORVEX_TSA(no_thread_safety_analysis)

namespace orvex {

// Mutex: std::mutex with capability annotations.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// MutexLock: scoped holder of a Mutex.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace orvex
