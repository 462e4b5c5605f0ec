// Servlet threads and their stacks.
//
// A connection's handshake and its life after it have very different needs.
// The handshake runs deep inside the TLS library (certificate parsing and
// verification, key exchange, signatures) and makes the library's
// per-thread state (random generators, error queue); an established
// connection only reads records and hands each to the packet step. So the
// handshake runs on a thread with the default stack, which ends once the
// handshake is done; the established connection is served on a thread of
// its own with a small stack. What the handshake touched on its stack, the
// per-thread state it made and the blocks its thread kept cached in the
// allocator go back when that thread ends, instead of staying with every
// idle client for the life of its connection.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace orvex {

// ThreadBody: what a thread started here runs. The thread owns its body
// from the moment it starts and destroys it when run returns.
class ThreadBody {
 public:
  virtual ~ThreadBody() = default;
  virtual void run() = 0;
};

// makeThreadBody: a ThreadBody that runs fn once; fn may own what it
// captured by move (a connection's record, its serving state).
template <typename Fn>
std::unique_ptr<ThreadBody> makeThreadBody(Fn fn) {
  class Body final : public ThreadBody {
   public:
    explicit Body(Fn f) : fn_(std::move(f)) {}
    void run() override { fn_(); }

   private:
    Fn fn_;
  };
  return std::make_unique<Body>(std::move(fn));
}

// kServletStackBytes: the stack of a thread that serves an established
// connection. Its deepest use is the packet step (about 4.5 KiB of frame)
// with its trace and log texts, under it a record written by the TLS
// library: 16 to 20 KiB of touched stack in a plain build after a greeting
// and a registration. Sanitizer builds make frames several times larger.
// Only touched pages cost memory, so the margin is wide.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kServletStackBytes = 2048 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr std::size_t kServletStackBytes = 2048 * 1024;
#else
constexpr std::size_t kServletStackBytes = 256 * 1024;
#endif
#else
constexpr std::size_t kServletStackBytes = 256 * 1024;
#endif

// startDetachedThread: runs body on a new detached thread with a stack of
// stackBytes (0: the process's default) and stores its id in *thread (if
// given). Returns 0 and the thread has taken body (null here); or the error
// number of pthread_create, in which case no thread exists and body is
// still the caller's, not run.
int startDetachedThread(std::unique_ptr<ThreadBody>& body, std::size_t stackBytes, pthread_t* thread = nullptr);

// releaseUnusedStack: gives the pages of the calling thread's stack below
// the caller's frame back to the system; the next use below it finds them
// zeroed. For a thread that has gone idle: the deepest calls (a record
// written, a packet's traces formatted) left their pages behind, and they
// would otherwise stay with the thread until it ends. Not for the main
// thread. Nothing happens when the stack cannot be found.
void releaseUnusedStack();

}  // namespace orvex
