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

#define ORVEX_CAPABILITY(x) ORVEX_TSA(capability(x))
#define ORVEX_SCOPED_CAPABILITY ORVEX_TSA(scoped_lockable)
#define ORVEX_GUARDED_BY(x) ORVEX_TSA(guarded_by(x))
#define ORVEX_PT_GUARDED_BY(x) ORVEX_TSA(pt_guarded_by(x))
#define ORVEX_REQUIRES(...) ORVEX_TSA(requires_capability(__VA_ARGS__))
#define ORVEX_EXCLUDES(...) ORVEX_TSA(locks_excluded(__VA_ARGS__))
#define ORVEX_ACQUIRED_BEFORE(...) ORVEX_TSA(acquired_before(__VA_ARGS__))
#define ORVEX_ACQUIRE(...) ORVEX_TSA(acquire_capability(__VA_ARGS__))
#define ORVEX_RELEASE(...) ORVEX_TSA(release_capability(__VA_ARGS__))
#define ORVEX_NO_THREAD_SAFETY_ANALYSIS ORVEX_TSA(no_thread_safety_analysis)

namespace orvex {

// Mutex: std::mutex with capability annotations. The std::mutex inside is
// not reachable, so every lock and unlock goes through the analysis.
class ORVEX_CAPABILITY("mutex") Mutex {
 public:
  void lock() ORVEX_ACQUIRE() { m_.lock(); }
  void unlock() ORVEX_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// MutexLock: scoped holder of a Mutex.
class ORVEX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ORVEX_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() ORVEX_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace orvex
