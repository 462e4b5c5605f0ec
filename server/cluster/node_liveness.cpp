#include "server/cluster/node_liveness.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "server/cluster/kv_ops.h"

namespace orvex {

namespace {
// The counter is moved by every node that starts; this many lost races in
// a row mean something other than a race.
constexpr int kEpochAttempts = 100;
}  // namespace

NodeLiveness::NodeLiveness(jsCtx* js, kvStore* ids, kvStore* nodes, const ClaimMirror& mirror,
                           LivenessSettings settings, LinkLog log)
    : js_(js), ids_(ids), nodes_(nodes), mirror_(mirror), settings_(std::move(settings)), log_(std::move(log)) {}

NodeLiveness::~NodeLiveness() { stop(); }

natsStatus NodeLiveness::claimEpoch(kvStore* ids, uint64_t& epoch, std::string& error) {
  natsStatus s = NATS_OK;
  for (int attempt = 0; attempt < kEpochAttempts; ++attempt) {
    KvEntryPtr e;
    s = getEntry(ids, kEpochKey, e);
    uint64_t rev = 0;
    uint64_t next = 1;
    if (s == NATS_OK) {
      const auto last = decodeEpoch(entryText(e.get()));
      if (!last) {
        error = "cluster: the epoch counter in the ids bucket is not a number";
        return NATS_ERR;
      }
      next = *last + 1;
      s = kvStore_UpdateString(&rev, ids, kEpochKey, encodeEpoch(next).c_str(), kvEntry_Revision(e.get()));
    } else if (s == NATS_NOT_FOUND) {
      s = kvStore_CreateString(&rev, ids, kEpochKey, encodeEpoch(next).c_str());
    } else {
      break;
    }
    if (s == NATS_OK) {
      epoch = next;
      return NATS_OK;
    }
    // Another node moved the counter first: read it again.
  }
  error = natsErrorText("cluster: cannot take an epoch", s);
  return s;
}

natsStatus NodeLiveness::beat(std::string& error) {
  const natsStatus s =
      kvStore_PutString(nullptr, nodes_, nodeKey(settings_.node).c_str(), encodeEpoch(settings_.epoch).c_str());
  if (s != NATS_OK) error = natsErrorText("cluster: heartbeat", s);
  return s;
}

bool NodeLiveness::heartbeatOf(const std::string& node, uint64_t& epoch) {
  KvEntryPtr e;
  const natsStatus s = getEntry(nodes_, nodeKey(node), e);
  if (s == NATS_NOT_FOUND) {
    epoch = 0;
    return true;
  }
  if (s != NATS_OK) return false;
  // A heartbeat that does not read as a life is no proof of one.
  epoch = decodeEpoch(entryText(e.get())).value_or(0);
  return true;
}

int NodeLiveness::sweep() {
  std::map<std::string, uint64_t> beating;  // node -> its life, 0: none
  int freed = 0;
  for (const MirroredClaim& c : mirror_.claims()) {
    const ClaimValue& v = c.value;
    if (v.node == settings_.node && v.epoch == settings_.epoch) continue;
    auto it = beating.find(v.node);
    if (it == beating.end()) {
      uint64_t life = 0;
      if (v.node == settings_.node) {
        life = settings_.epoch;  // a former life of this node
      } else if (!heartbeatOf(v.node, life)) {
        continue;  // NATS could not tell: ask again next time
      }
      it = beating.emplace(v.node, life).first;
    }
    if (it->second != 0 && v.epoch >= it->second) continue;
    uint64_t deletedAt = 0;
    if (deleteIfAt(js_, ids_, idKey(c.id), c.revision, deletedAt) != NATS_OK) continue;  // freed by another, or moved
    ++freed;
    if (log_) {
      log_("cluster: freed id " + std::to_string(c.id) + " of node " + v.node +
           (it->second == 0 ? " (its heartbeat stopped)" : " (it restarted)"));
    }
  }
  return freed;
}

void NodeLiveness::start() {
  MutexLock hold(lock_);
  if (phase_ != Phase::kIdle) return;
  phase_ = Phase::kRunning;
  thread_ = std::thread([this] { run(); });
}

void NodeLiveness::stop() {
  {
    MutexLock hold(lock_);
    if (phase_ != Phase::kRunning) return;
    phase_ = Phase::kStopping;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NodeLiveness::endHeartbeat() { kvStore_Delete(nodes_, nodeKey(settings_.node).c_str()); }

void NodeLiveness::run() {
  for (;;) {
    {
      MutexLock hold(lock_);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.heartbeatMs);
      while (phase_ == Phase::kRunning) {
        if (wake_.wait_until(lock_, until) == std::cv_status::timeout) break;
      }
      if (phase_ != Phase::kRunning) return;
    }
    std::string error;
    const natsStatus s = beat(error);
    const auto now = std::chrono::steady_clock::now();
    if (s != NATS_OK && health_ == BeatHealth::kBeating) {
      health_ = BeatHealth::kFailing;
      if (log_) log_(error);
    } else if (s == NATS_OK && health_ == BeatHealth::kFailing) {
      health_ = BeatHealth::kBeating;
      beatingSince_ = now;
      if (log_) log_("cluster: heartbeat written again");
    }
    // Without NATS nothing can be freed. After an outage, the others could
    // not beat either, and their heartbeats may have run out meanwhile: a
    // node sweeps only once it has beaten for a whole time-to-live itself,
    // by when every node that lives has beaten again.
    if (s == NATS_OK && now - beatingSince_ >= std::chrono::milliseconds(settings_.heartbeatTtlMs)) sweep();
  }
}

}  // namespace orvex
