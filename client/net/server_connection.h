// ServerConnection: the client's side of its one connection to the server
// once the TLS handshake is done, apart from what the records mean: the
// records waiting to be written (the outbox) and the loop that reads every
// record and hands it to a sink. The Client is its sink; a test's sink can
// be a vector.
//
// Ownership: the TLS channel stays the Client's (`ssl`); this borrows it
// from attach() until the Client releases it, after stop().
//
// Threads: run() is the listener thread's loop, the channel's only reader
// while it runs. Any thread queues and flushes: a flush writes the outbox
// unless another thread is writing it already (that thread then writes what
// was queued here too), so the reader never waits for another thread's
// write. lost() and lostFd() may be read anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>

#include "protocol/packet.h"
#include "protocol/thread_annotations.h"
#include "protocol/tls_channel.h"
#include "protocol/tls_ptr.h"

namespace orvex {

// PacketSink: what the reading loop tells its owner.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // onRecord: one record of n bytes as read. reply receives the answer to
  // write behind the outbox (type 0: none). false ends the loop after it.
  virtual bool onRecord(const void* bytes, std::size_t n, Packet& reply) = 0;
  // onTick: about once a second while nothing comes, and after each
  // record: time limits are looked at here.
  virtual void onTick() = 0;
  // onClosing: the loop is ending; lost when the connection closed or broke
  // by itself (not by stop()), with the certificate alert the server sent,
  // if any. Before lost() holds, so that whoever sees it sees why too.
  virtual void onClosing(bool lost, const std::string& alert) = 0;
  // onEnded: the loop has ended (lost() holds by now when it was lost).
  virtual void onEnded(bool lost) = 0;
};

class ServerConnection {
 public:
  ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // attach: the channel to use (not owned; null detaches). Before run().
  void attach(TlsChannel* channel) { channel_ = channel; }

  // run: reads every record and hands it to sink until the connection
  // ends, stop() is called or the sink says so; then sink.onEnded. A lost
  // connection also sets lost() and wakes lostFd().
  void run(PacketSink& sink);
  // stop: asks run() to end; wakes it (the channel must be interruptible).
  void stop();

  // queue / flush: a record behind those waiting; the outbox written, as
  // described above. flush gives false when a write of this thread failed.
  void queue(const Packet& p) ORVEX_EXCLUDES(lock_);
  bool flush() ORVEX_EXCLUDES(lock_);
  // write: one whole record now, past the outbox (the start-up's requests,
  // before anything is queued). false when it was not written.
  bool write(const Packet& p);

  // lost: the connection closed or broke by itself; lostFd becomes readable
  // then and stays so (-1 when none could be made).
  bool lost() const { return lost_.load(); }
  int lostFd() const { return lostFd_.get(); }
  // markLost: lost() from now on (also for a failure seen elsewhere).
  void markLost();

 private:
  TlsChannel* channel_ = nullptr;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> lost_{false};
  UniqueFd lostFd_;

  // lock_ guards the outbox and whether a thread is writing it.
  Mutex lock_;
  std::deque<Packet> outbox_ ORVEX_GUARDED_BY(lock_);
  bool writerActive_ ORVEX_GUARDED_BY(lock_) = false;
};

}  // namespace orvex
