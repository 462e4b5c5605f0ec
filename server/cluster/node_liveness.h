// NodeLiveness: this node's life in the cluster and its watch over the
// others'.
//
// A node takes a life number (its epoch) at start from a counter that every
// node moves with compare-and-set, and then writes its heartbeat, the
// epoch, under its name in a bucket whose TTL ends a heartbeat that is not
// renewed. NATS 2.9 says nothing when a key expires, so every node looks,
// after each beat, at the nodes that hold claims in its mirror: a claim is
// stale when its node has no heartbeat any more, or beats in a later life
// than the claim's (the node restarted). Stale claims are deleted only at
// the revision the mirror saw, so two survivors never fight over one and a
// claim that changed hands meanwhile is left alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

#include "protocol/thread_annotations.h"
#include "server/cluster/claim_mirror.h"
#include "server/cluster/nats_link.h"

namespace orvex {

struct LivenessSettings {
  std::string node;
  uint64_t epoch = 0;
  int64_t heartbeatMs = 1500;
  // heartbeatTtlMs: the nodes bucket's time-to-live.
  int64_t heartbeatTtlMs = 6000;
};

class NodeLiveness {
 public:
  // The handles are not owned and outlive this object.
  NodeLiveness(jsCtx* js, kvStore* ids, kvStore* nodes, const ClaimMirror& mirror, LivenessSettings settings,
               LinkLog log);
  ~NodeLiveness();
  NodeLiveness(const NodeLiveness&) = delete;
  NodeLiveness& operator=(const NodeLiveness&) = delete;

  // claimEpoch: the next life number from the counter in ids.
  [[nodiscard]] static natsStatus claimEpoch(kvStore* ids, uint64_t& epoch, std::string& error);

  // beat: writes this node's heartbeat once.
  [[nodiscard]] natsStatus beat(std::string& error);
  // sweep: deletes the stale claims the mirror shows; how many it deleted.
  int sweep();

  // start / stop: the thread that beats and sweeps every heartbeatMs.
  void start() ORVEX_EXCLUDES(lock_);
  void stop() ORVEX_EXCLUDES(lock_);
  // endHeartbeat: deletes the heartbeat, so the others need not wait for
  // its TTL (after stop, once this node's claims are released).
  void endHeartbeat();

 private:
  enum class Phase { kIdle, kRunning, kStopping };
  // Beats are logged when they start failing and when they work again.
  enum class BeatHealth { kBeating, kFailing };

  void run() ORVEX_EXCLUDES(lock_);
  // heartbeatOf: the life node beats in, 0 when it has no heartbeat;
  // false when NATS could not tell.
  bool heartbeatOf(const std::string& node, uint64_t& epoch);

  jsCtx* const js_;
  kvStore* const ids_;
  kvStore* const nodes_;
  const ClaimMirror& mirror_;
  const LivenessSettings settings_;
  const LinkLog log_;
  BeatHealth health_ = BeatHealth::kBeating;  // the thread's own
  // beatingSince_: since when the beats have all worked (the thread's own);
  // the first beat, before the thread, counts as the start.
  std::chrono::steady_clock::time_point beatingSince_ = std::chrono::steady_clock::now();

  Mutex lock_;
  Phase phase_ ORVEX_GUARDED_BY(lock_) = Phase::kIdle;
  std::condition_variable_any wake_;
  std::thread thread_;  // started and joined by the owner's thread only
};

}  // namespace orvex
