// RecordServing: the life of an established connection after its
// handshake. A serving thread with a small stack (thread_start.h) reads its
// records one at a time and hands each to the packet step (handlePacket).
// Waiting for a record holds no lock at all; only taking a record out of
// the received bytes takes the channel's lock, so writers on other servlets
// can reach this connection while it waits. A connection quiet for the idle
// time gives its buffers back and goes to the parking (idle_parking.h)
// without a thread; its next record, or its peer's hang-up, gets it a new
// serving thread. When its records end it leaves the established list, its
// registrations end (endServlet) and it is closed.
//
// Ownership: a connection's ServingState belongs to exactly one of its
// serving thread, the parking, or the thread that calls run.
#pragma once

#include <functional>
#include <memory>

#include "server/relay/packet_handler.h"
#include "server/serving/idle_parking.h"
#include "server/serving/mapped_stack_threads.h"
#include "server/serving/serving_state.h"
#include "server/tls/established.h"

namespace orvex {

class RecordServing {
 public:
  // ContextSource: the packet step's view of the server, taken for each
  // stretch of serving.
  using ContextSource = std::function<ServerContext()>;
  // ErrorLog: names the failed step and drains the TLS error queue.
  using ErrorLog = std::function<void(const char* step)>;
  // Ended: a connection served here has ended (called on its last thread).
  using Ended = std::function<void()>;

  // RecordServing: established is the list a connection leaves when it
  // ends; it must outlive this object, as must what context returns.
  RecordServing(ContextSource context, EstablishedConnections& established, ErrorLog logErrors, Ended ended)
      : context_(std::move(context)),
        established_(established),
        logErrors_(std::move(logErrors)),
        ended_(std::move(ended)) {}
  RecordServing(const RecordServing&) = delete;
  RecordServing& operator=(const RecordServing&) = delete;

  // startParking: makes the parking's thread now, so that serving threads
  // run on stacks of their own from the first connection (without it they
  // are served unparked, on detached threads). False when it cannot be made.
  bool startParking() { return parking_.start(); }

  // start: a new serving thread for st, which takes it (null afterwards);
  // the thread ends the connection, or parks it, and says so through
  // Ended. False when no thread could be made: st is left to the caller.
  bool start(std::unique_ptr<ServingState>& st);

  // run: serves st on the calling thread, handing it to the parking each
  // time it goes quiet. True when the parking has it (a new thread serves
  // it when it speaks again); false when it has ended here (Ended is the
  // caller's to report then).
  bool run(std::unique_ptr<ServingState> st);

 private:
  // serveRecords: serves st until it ends, then takes it out of the
  // established list, ends its registrations and closes it (false); or,
  // with mayPark, until it has been quiet for the idle time (true, its
  // buffers given back).
  bool serveRecords(ServingState& st, bool mayPark);

  const ContextSource context_;
  EstablishedConnections& established_;
  const ErrorLog logErrors_;
  const Ended ended_;
  // threads_: the serving threads, on stacks that go back whole when they
  // end; joined by the parking's thread. Declared before the parking, so
  // that the parking's thread has stopped before these go.
  ServingThreads threads_{[this] { parking_.nudge(); }};
  // parking_: the quiet established connections, held without a thread.
  IdleParking parking_{[this](std::unique_ptr<ServingState>& st) { return start(st); }, [this] { threads_.reap(); }};
};

}  // namespace orvex
