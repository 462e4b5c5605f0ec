// TlsChannel: one TLS connection shared by several threads, full duplex.
//
// The SSL object never touches the socket: it works on two BIOs in memory
// (the incoming one reads the channel's receive buffer, the outgoing one is
// a memory BIO), and the channel moves bytes between them and the socket
// itself. So no lock is
// held while a thread waits for the socket or is inside a system call on it,
// and a reader waits in the receive itself instead of in a poll() followed
// by reads that may only say "not yet".
//
// OpenSSL does not allow two threads inside one SSL at once, not even a read
// in one and a write in another (a TLS 1.3 read may write). Three locks:
//   - ioLock is held for one SSL_* or BIO_* call on those BIOs at a time,
//     never across a system call or a wait;
//   - writeLock is held by a writer for its whole record: it encrypts the
//     record into the outgoing BIO under ioLock and then sends those bytes
//     holding only writeLock, waiting for the socket as needed. Every byte
//     taken out of the outgoing BIO is sent by a holder of writeLock, in the
//     order taken, so records never interleave and each packet leaves as one
//     record. Bytes that a read or the handshake made (an alert, a key
//     update) are sent the same way;
//   - readLock keeps one reader at a time: the receive buffer is the
//     reader's, and bytes must reach the SSL in the order received.
// What may overlap: one reader waiting in recv() or poll() or filling the
// receive buffer, with one writer sending or waiting for POLLOUT. What never
// overlaps: two SSL_* calls, two writers, or two readers. Without this, a
// writer stuck on a full socket would keep the connection's own reader from
// draining the other direction, and two peers that both send faster than
// they read would wait for each other for ever.
//
// Lifetime: the channel is shared (std::shared_ptr) between its owner and
// any thread that found it for a write. close() marks it closed under
// ioLock, frees the SSL and shuts the socket down, which wakes a writer or
// reader still waiting on it; the descriptor itself is closed when the last
// holder lets the channel go, so no waiting thread can ever poll or receive
// on a descriptor number that has been reused. A write that comes after
// close() fails cleanly instead of touching freed memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/thread_annotations.h"
#include "protocol/tls_ptr.h"

namespace orvex {

enum class IoStatus {
  kOk,           // bytes moved (the result holds how many)
  kWouldBlock,   // no record yet: only a wait, not a failed read
  kClosed,       // the peer closed, the connection broke, or close() ran
  kTimeout,      // a deadline passed
  kInterrupted,  // interrupt() woke the wait
};

struct IoResult {
  IoStatus status;
  int bytes;  // > 0 with kOk; the raw SSL_* result otherwise
};

class TlsChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // TlsChannel: takes the SSL and the descriptor, gives the SSL its two
  // BIOs, and leaves the socket blocking (every call that must not
  // wait says so with MSG_DONTWAIT). With interruptible, it also makes an
  // eventfd so that interrupt() can wake a waiting reader; without it a
  // channel costs one descriptor only.
  TlsChannel(SslPtr ssl, UniqueFd fd, bool interruptible = false);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // handshake: SSL_accept (server) or SSL_connect (client), waiting for the
  // socket as needed until deadline. kOk on success; kTimeout when the
  // deadline passed; kClosed on any handshake failure (the error queue holds
  // the reason).
  IoResult handshake(bool asServer, Clock::time_point deadline) ORVEX_EXCLUDES(readLock, writeLock, ioLock);

  // waitReadable: blocks without a lock until the socket is readable,
  // interrupt() is called, or timeoutMs passes (-1: no limit). Returns at
  // once when received bytes wait in the channel already.
  IoStatus waitReadable(int timeoutMs) ORVEX_EXCLUDES(ioLock);

  // readRecord: the next record of up to n bytes, without waiting: what the
  // channel holds, else what the socket has right now. kWouldBlock when no
  // whole record is there yet. pendingAfter (if given) says whether more
  // received bytes are already held, so the caller may skip the wait.
  IoResult readRecord(void* buf, std::size_t n, bool* pendingAfter = nullptr)
      ORVEX_EXCLUDES(readLock, writeLock, ioLock);

  // WaitHook: what readWithin calls, with its argument, each time the
  // received bytes hold no whole record and it is about to wait for the
  // socket: the moment for the caller to write out what it has gathered.
  using WaitHook = void (*)(void* arg);

  // readWithin: the next record of up to n bytes, waiting up to timeoutMs
  // (-1: no limit) for it; kTimeout when nothing arrived for that long. On a
  // channel without a wake fd the wait is the receive itself, so a busy
  // connection costs one system call per burst of records; on an
  // interruptible one it is a poll, and interrupt() ends it with
  // kInterrupted. beforeWait (if given) runs before each such wait.
  IoResult readWithin(void* buf, std::size_t n, int timeoutMs, WaitHook beforeWait = nullptr, void* hookArg = nullptr)
      ORVEX_EXCLUDES(readLock, writeLock, ioLock);

  // read: readWithin without a time limit; a failure is reported as kClosed.
  IoResult read(void* buf, std::size_t n) ORVEX_EXCLUDES(readLock, writeLock, ioLock);

  // write: one whole record of n bytes, waiting for the socket as needed
  // (up to writeTimeoutMs in all; -1: no limit) with writeLock held but not
  // ioLock, so a reader can go on meanwhile. A record of n bytes leaves
  // with one send() when the socket has room. kClosed when the channel was
  // closed or the write failed; kTimeout when the deadline passed, after
  // which the channel takes no more writes (the record may be half sent).
  IoResult write(const void* buf, std::size_t n, int writeTimeoutMs = -1) ORVEX_EXCLUDES(ioLock, writeLock);

  // peerClosed: without waiting, whether the peer has shut its side down or
  // the connection has broken or been closed here (POLLRDHUP, POLLHUP,
  // POLLERR): a record written now would reach no one. Takes no lock.
  bool peerClosed() const;

  // releaseBuffers: gives back the connection's receive buffer, its TLS
  // read and write buffers and the outgoing BIO's storage while it is idle
  // (nothing held); the next read or write takes new ones. Called by the
  // reader.
  void releaseBuffers() ORVEX_EXCLUDES(readLock, ioLock);

  // sendCloseNotify: the TLS close_notify alert, written within
  // writeTimeoutMs, so that the peer reads an orderly end instead of a cut
  // connection. Nothing more can be written afterwards; reads go on. kOk
  // when the alert left, kClosed when the connection was closed or broken
  // already, kTimeout when the socket took nothing in time.
  IoStatus sendCloseNotify(int writeTimeoutMs) ORVEX_EXCLUDES(writeLock, ioLock);

  // close: frees the SSL and shuts the socket down, under ioLock, once; a
  // thread waiting on the socket wakes. Later calls of any operation report
  // kClosed. The descriptor is closed by the destructor.
  void close() ORVEX_EXCLUDES(ioLock);

  // interrupt: wakes a thread blocked in waitReadable or read (only on an
  // interruptible channel); the wake stays set until clearInterrupt().
  void interrupt();
  void clearInterrupt();

  // sslForInspection: the SSL for calls that only read state fixed by the handshake
  // (peer certificate, cipher name, verify result), made by the owner
  // before the channel is shared. Null once closed.
  SSL* sslForInspection() const ORVEX_NO_THREAD_SAFETY_ANALYSIS { return ssl_.get(); }
  int fd() const { return fd_.get(); }

 private:
  // waitFor: poll the socket for events (and, if wakeable, the wake fd) up
  // to timeoutMs. Takes no lock.
  IoStatus waitFor(short events, int timeoutMs, bool wakeable);

  // takeRecord: one SSL_read from the received bytes. kWouldBlock when they
  // hold no whole record; mustFlush says that the read made bytes to send.
  IoResult takeRecord(void* buf, std::size_t n, bool* pendingAfter, bool* mustFlush) ORVEX_REQUIRES(readLock)
      ORVEX_EXCLUDES(ioLock);
  // receive: one recv() into the receive buffer (flags: 0 to wait,
  // MSG_DONTWAIT not to), for the SSL to take. kWouldBlock when the socket
  // had nothing (or SO_RCVTIMEO passed); an end of the stream is handed on
  // as such, so that the SSL call after it reports it.
  IoStatus receive(int flags) ORVEX_REQUIRES(readLock) ORVEX_EXCLUDES(ioLock);
  // mayTake: whether an SSL_read may find something without the socket:
  // the receive buffer is in place (it is given back only when empty),
  // decrypted bytes wait, or the channel is closed (the read reports it).
  bool mayTake() ORVEX_EXCLUDES(ioLock);
  // The incoming BIO's callbacks: they hand the SSL the received bytes
  // straight from the receive buffer. They run inside SSL_* calls, so
  // under ioLock.
  static int receiveBioRead(BIO* b, char* out, std::size_t outl,
                            std::size_t* readbytes) ORVEX_NO_THREAD_SAFETY_ANALYSIS;
  static long receiveBioCtrl(BIO* b, int cmd, long num, void* ptr) ORVEX_NO_THREAD_SAFETY_ANALYSIS;
  static BIO_METHOD* receiveMethod();
  // setReceiveTimeout: SO_RCVTIMEO for the waiting receive (-1: none), set
  // only when it changes.
  void setReceiveTimeout(int timeoutMs) ORVEX_REQUIRES(readLock);
  // drain: takes up to sizeof chunk of the outgoing BIO's bytes; more says
  // whether bytes are left behind.
  int drain(uint8_t* chunk, std::size_t size, bool* more) ORVEX_REQUIRES(ioLock);
  // sendOutput: sends chunk, then the rest of the outgoing BIO, by the
  // deadline (Clock::time_point::max(): none).
  IoStatus sendOutput(uint8_t* chunk, std::size_t size, int len, bool more, Clock::time_point deadline)
      ORVEX_REQUIRES(writeLock) ORVEX_EXCLUDES(ioLock);
  IoStatus sendAll(const uint8_t* p, std::size_t len, Clock::time_point deadline);
  // flushOutput: sends what a read or the handshake left in the outgoing
  // BIO. A send that gives up half way marks the channel as a write would.
  IoStatus flushOutput(Clock::time_point deadline) ORVEX_EXCLUDES(writeLock, ioLock);

  // readLock: one reader at a time. Taken before writeLock (a reader may
  // have to send what its read made), never the other way round.
  Mutex readLock ORVEX_ACQUIRED_BEFORE(writeLock);
  int receiveTimeoutMs_ ORVEX_GUARDED_BY(readLock) = -1;

  // writeLock: one writer at a time, for the whole record. Always taken
  // before ioLock, never the other way round.
  Mutex writeLock ORVEX_ACQUIRED_BEFORE(ioLock);
  // A write that gave up half way leaves part of a record on the wire that
  // nothing may follow.
  bool writeBroken_ ORVEX_GUARDED_BY(writeLock) = false;

  // ioLock: held for one SSL_* or BIO_* call at a time, never across a
  // system call or a wait.
  Mutex ioLock;
  SslPtr ssl_ ORVEX_GUARDED_BY(ioLock);
  // Received bytes wait in receiveBuf_ from receiveStart_ to receiveEnd_,
  // and the SSL takes them from there through in_, so nothing is copied
  // into a growing BIO store. Only the reader receives into the buffer
  // (after receiveEnd_, outside ioLock) or gives it back. Mapped on its
  // own, outside the heap: it comes and goes with each busy spell of the
  // connection, and in the heap its pages would stay pinned by the small
  // lasting allocations made around it.
  struct Unmapper {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], Unmapper> receiveBuf_ ORVEX_GUARDED_BY(ioLock);
  std::size_t receiveStart_ ORVEX_GUARDED_BY(ioLock) = 0;
  std::size_t receiveEnd_ ORVEX_GUARDED_BY(ioLock) = 0;
  BIO* in_ ORVEX_GUARDED_BY(ioLock) = nullptr;   // owned by ssl_
  BIO* out_ ORVEX_GUARDED_BY(ioLock) = nullptr;  // owned by ssl_
  bool closed_ ORVEX_GUARDED_BY(ioLock) = false;
  bool eof_ ORVEX_GUARDED_BY(ioLock) = false;  // the stream has ended

  // The socket, open for the channel's whole life so that its number stays
  // valid for poll() and recv() without a lock; close() only shuts it down.
  const UniqueFd fd_;
  UniqueFd wakeFd_;
};

}  // namespace orvex
