// TlsChannel: one TLS connection shared by several threads, full duplex.
//
// OpenSSL does not allow two threads inside one SSL at once, not even a read
// in one and a write in another (a TLS 1.3 read may write). It does allow a
// read to run between the retries of an unfinished write, as long as the
// write is retried with the same bytes. So two locks:
//   - ioLock is held only for the length of one SSL_* call, never while a
//     thread waits for the socket;
//   - writeLock is held by a writer for its whole record, including its
//     waits for the socket, so records never interleave and each packet
//     leaves as one record; it is retried with the same buffer and length.
// What may overlap: one writer waiting for POLLOUT with a reader waiting for
// POLLIN or inside SSL_read. What never overlaps: two SSL_* calls, or two
// writers. Without this, a writer stuck on a full socket would keep the
// connection's own reader from draining the other direction, and two peers
// that both send faster than they read would wait for each other for ever.
//
// Lifetime: the channel is shared (std::shared_ptr) between its owner and
// any thread that found it for a write. close() marks it closed under
// ioLock, frees the SSL and shuts the socket down, which wakes a writer or
// reader still waiting on it; the descriptor itself is closed when the last
// holder lets the channel go, so no waiting thread can ever poll a
// descriptor number that has been reused. A write that comes after close()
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
  IoResult readRecord(void* buf, std::size_t n, bool* pendingAfter = nullptr)
      ORVEX_EXCLUDES(ioLock);

  // read: waitReadable + readRecord until one record or a failure; a failure
  // is reported as kClosed with the raw result. interrupt() ends it with
  // kInterrupted.
  IoResult read(void* buf, std::size_t n) ORVEX_EXCLUDES(ioLock);

  // write: one whole record of n bytes, waiting for the socket as needed
  // (up to writeTimeoutMs in all; -1: no limit) with writeLock held but not
  // ioLock, so a reader can go on meanwhile. kClosed when the channel was
  // closed or the write failed; kTimeout when the deadline passed, after
  // which the channel takes no more writes (the record may be half sent).
  IoResult write(const void* buf, std::size_t n, int writeTimeoutMs = -1)
      ORVEX_EXCLUDES(ioLock, writeLock);

  // peerClosed: without waiting, whether the peer has shut its side down or
  // the connection has broken or been closed here (POLLRDHUP, POLLHUP,
  // POLLERR): a record written now would reach no one. Takes no lock.
  bool peerClosed() const;

  // releaseBuffers: gives back the connection's TLS read and write buffers
  // while it is idle (nothing pending); the next read or write takes new ones.
  void releaseBuffers() ORVEX_EXCLUDES(ioLock);

  // close: frees the SSL and shuts the socket down, under ioLock, once; a
  // thread waiting on the socket wakes. Later calls of any operation report
  // kClosed. The descriptor is closed by the destructor.
  void close() ORVEX_EXCLUDES(ioLock);

  // interrupt: wakes a thread blocked in waitReadable or read (only on an
  // interruptible channel); the wake stays set until clearInterrupt().
  void interrupt();
  void clearInterrupt();

  // ssl: the SSL for calls that only read state fixed by the handshake
  // (peer certificate, cipher name, verify result), made by the owner
  // before the channel is shared. Null once closed.
  SSL* sslForInspection() const ORVEX_NO_THREAD_SAFETY_ANALYSIS { return ssl_.get(); }
  int fd() const { return fd_.get(); }

 private:
  // waitFor: poll the socket for events (and, if wakeable, the wake fd) up
  // to timeoutMs. Takes no lock.
  IoStatus waitFor(short events, int timeoutMs, bool wakeable);

  // writeLock: one writer at a time, for the whole record. Always taken
  // before ioLock, never the other way round.
  Mutex writeLock ORVEX_ACQUIRED_BEFORE(ioLock);
  // A write that gave up half way leaves bytes inside the SSL that only the
  // same record may finish; no other record may follow it.
  bool writeBroken_ ORVEX_GUARDED_BY(writeLock) = false;

  // ioLock: held for one SSL_* call at a time, never across a wait.
  Mutex ioLock;
  SslPtr ssl_ ORVEX_GUARDED_BY(ioLock);
  bool closed_ ORVEX_GUARDED_BY(ioLock) = false;

  // The socket, open for the channel's whole life so that its number stays
  // valid for poll() without a lock; close() only shuts it down.
  const UniqueFd fd_;
  UniqueFd wakeFd_;
};

}  // namespace orvex
