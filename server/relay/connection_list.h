// ConnectionList: the registry of calls between two clients.
//
// A call between ids a and b is recorded under the smaller id lo: partner[lo]
// holds the larger, startTime[lo] != 0 marks the call as running, and
// connected[] flags each id that is in a call. partner[] keeps its value after
// a call ends. Ids outside 0 to maxClients are refused by every operation.
//
// Locking: none of its own; every call runs under the server's registryLock.
// terminateConnection traces into the caller's buffer, which the caller
// writes after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "server/config/limits.h"

namespace orvex {

class ConnectionList {
 public:
  // TimeSource: seconds since the epoch; replaceable for tests.
  using TimeSource = int64_t (*)();

  // ConnectionList: no calls, for ids up to maxClients (a value below 1
  // counts as 1).
  explicit ConnectionList(int32_t maxClients = kMaxRegistered);

  // maxClients: the largest id a call may have.
  int32_t maxClients() const { return maxClients_; }

  // startConnection: records a call between a and b starting now. Returns the
  // smaller id, or 0 (also the result of a refusal) when an id is out of range.
  int32_t startConnection(int32_t a, int32_t b);

  // hasConnection: 1 when partner[smaller] is the larger id (also after the
  // call ended), else 0.
  int32_t hasConnection(int32_t a, int32_t b) const;

  // terminateConnection(id): ends the call indexed by id and traces its
  // duration; returns the duration, or 0 ("Invalid connection ID" when no
  // call runs under id).
  int32_t terminateConnection(int32_t id, std::string& trace);

  // terminateConnection(a, b): ends the call between a and b if partner
  // says it is theirs. Always 0.
  int32_t terminateConnection(int32_t a, int32_t b, std::string& trace);

  // isConnected: 1 while id is in a call, else 0.
  int32_t isConnected(int32_t id) const;

  // isCallRunning: true while a call between exactly a and b runs (not
  // merely recorded once, as hasConnection says).
  bool isCallRunning(int32_t a, int32_t b) const;

  // peerOf: the other end of a running call of id, or 0.
  int32_t peerOf(int32_t id) const;

  // endCallsOf: ends every running call of id, tracing each duration as
  // terminateConnection does, and clears id's in-call flag, for a client
  // that has gone (its id may be given to someone else next). Returns the
  // other end of each call that ended.
  std::vector<int32_t> endCallsOf(int32_t id, std::string& trace);

  void setTimeSource(TimeSource now) { now_ = now; }

  // version: changes with every call that starts or ends. The one member
  // that may be read without the lock (it changes only under it), so that a
  // relay can tell without the lock whether the call it checked last still
  // stands.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // activeCalls: calls recorded and not ended (for metrics).
  int32_t activeCalls() const;
  // endedCalls: calls ended by terminateConnection so far.
  int64_t endedCalls = 0;

  // By id, 0 to maxClients.
  std::vector<int32_t> partner;
  std::vector<int32_t> startTime;
  std::vector<int32_t> connected;

 private:
  bool valid(int32_t id) const { return id >= 0 && id <= maxClients_; }
  int32_t now32() const;

  void changed() { version_.fetch_add(1, std::memory_order_release); }

  int32_t maxClients_;
  TimeSource now_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace orvex
