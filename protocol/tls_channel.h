// TlsChannel: one TLS connection shared by several threads.
//
// OpenSSL does not allow two threads to use one SSL at once, not even a read
// in one and a write in another (a TLS 1.3 read may write). So every SSL_*
// call on the channel runs under ioLock, and the socket is non-blocking: a
// reader waits for readability with poll() *without* the lock, then takes it
// only to pull one record. Writers take the lock for one whole record, so two
// writes never interleave and each 1024-byte packet leaves as one record.
//
// Lifetime: the channel is shared (std::shared_ptr) between its owner and
// any thread that found it for a write. close() marks it closed under the
// lock and frees the SSL and the descriptor there; a write that comes later
// fails cleanly instead of touching freed memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/thread_annotations.h"
#include "protocol/tls_ptr.h"

namespace orvex {

enum class IoStatus {
  kOk,          // bytes moved (the result holds how many)
  kWouldBlock,  // no record yet: only a wait, not a failed read
  kClosed,      // the peer closed, the connection broke, or close() ran
  kTimeout,     // a deadline passed
  kInterrupted, // interrupt() woke the wait
};

struct IoResult {
  IoStatus status;
  int bytes;  // > 0 with kOk; the raw SSL_* result otherwise
};

class TlsChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // TlsChannel: takes the SSL and the descriptor (the constructor binds them
  // with SSL_set_fd) and makes the socket non-blocking. With interruptible,
  // it also makes an eventfd so that interrupt() can wake a waiting reader;
  // without it a channel costs one descriptor only.
  TlsChannel(SslPtr ssl, UniqueFd fd, bool interruptible = false);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // handshake: SSL_accept (server) or SSL_connect (client), waiting for the
  // socket as needed until deadline. kOk on success; kTimeout when the
  // deadline passed; kClosed on any handshake failure (the error queue holds
  // the reason).
  IoResult handshake(bool asServer, Clock::time_point deadline) ORVEX_EXCLUDES(ioLock);

  // waitReadable: blocks without the lock until the socket is readable,
  // interrupt() is called, or timeoutMs passes (-1: no limit).
  IoStatus waitReadable(int timeoutMs) ORVEX_EXCLUDES(ioLock);

  // readRecord: one SSL_read of up to n bytes under the lock. kWouldBlock
  // when no whole record is there yet. pendingAfter (if given) says whether
  // decrypted bytes are already buffered, so the caller may skip the wait.
  IoResult readRecord(void* buf, std::size_t n, bool* pendingAfter = nullptr) ORVEX_EXCLUDES(ioLock);

  // read: waitReadable + readRecord until one record or a failure; a failure
  // is reported as kClosed with the raw result. interrupt() ends it with
  // kInterrupted.
  IoResult read(void* buf, std::size_t n) ORVEX_EXCLUDES(ioLock);

  // write: one whole record of n bytes under the lock, waiting for the
  // socket as needed (up to writeTimeoutMs in all; -1: no limit). kClosed
  // when the channel was closed or the write failed.
  IoResult write(const void* buf, std::size_t n, int writeTimeoutMs = -1) ORVEX_EXCLUDES(ioLock);

  // releaseBuffers: gives back the connection's TLS read and write buffers
  // while it is idle (nothing pending); the next read or write takes new ones.
  void releaseBuffers() ORVEX_EXCLUDES(ioLock);

  // close: frees the SSL and closes the descriptor, under the lock, once.
  // Later calls of any operation report kClosed.
  void close() ORVEX_EXCLUDES(ioLock);

  // interrupt: wakes a thread blocked in waitReadable or read (only on an
  // interruptible channel); the wake stays set until clearInterrupt().
  void interrupt();
  void clearInterrupt();

  // ssl: the SSL for calls that only read state fixed by the handshake
  // (peer certificate, cipher name, verify result), made by the owner
  // before the channel is shared. Null once closed.
  SSL* sslForInspection() const ORVEX_NO_THREAD_SAFETY_ANALYSIS { return ssl_.get(); }
  int fd() const ORVEX_NO_THREAD_SAFETY_ANALYSIS { return fd_.get(); }

 private:
  // waitFor: poll the socket for events (and the wake fd) up to timeoutMs.
  IoStatus waitFor(short events, int timeoutMs);

  Mutex ioLock;
  SslPtr ssl_ ORVEX_GUARDED_BY(ioLock);
  UniqueFd fd_ ORVEX_GUARDED_BY(ioLock);
  bool closed_ ORVEX_GUARDED_BY(ioLock) = false;
  // The socket number, readable without the lock for poll(); only valid
  // while !closed_, and the owner never closes while it polls.
  int pollFd_;
  UniqueFd wakeFd_;
};

}  // namespace orvex
