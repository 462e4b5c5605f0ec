/*
 * Applies claim changes to a map under one lock and answers lookups with copies, which later
 * changes do not touch. put and erase pass the same per-id revision test before they alter the
 * map. Lookups do not wait for markComplete, so a caller that needs the full set calls
 * waitComplete first.
 */
#include "server/cluster/claim_mirror.h"

#include <chrono>
#include <utility>

namespace orvex {

void ClaimMirror::put(int32_t id, uint64_t revision, ClaimValue value) {
  if (id < 1 || id > maxClients_) return;
  MutexLock hold(lock_);
  uint64_t& last = lastRevision_[id];
  if (revision <= last) return;
  last = revision;
  claims_[id] = MirroredClaim{id, revision, std::move(value)};
  if (revision > newestRevision_) {
    newestRevision_ = revision;
    newestId_ = id;
  }
}

void ClaimMirror::erase(int32_t id, uint64_t revision) {
  if (id < 1 || id > maxClients_) return;
  MutexLock hold(lock_);
  uint64_t& last = lastRevision_[id];
  if (revision <= last) return;
  last = revision;
  // lastRevision_ keeps its entry, so a put at revision 5 that arrives after an erase at 7 cannot
  // bring the claim back.
  claims_.erase(id);
}

void ClaimMirror::markComplete() {
  {
    MutexLock hold(lock_);
    complete_ = true;
  }
  completed_.notify_all();
}

bool ClaimMirror::waitComplete(int64_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MutexLock hold(lock_);
  while (!complete_) {
    if (completed_.wait_until(lock_, deadline) == std::cv_status::timeout) return complete_;
  }
  return true;
}

std::optional<MirroredClaim> ClaimMirror::find(int32_t id) const {
  MutexLock hold(lock_);
  const auto it = claims_.find(id);
  if (it == claims_.end()) return std::nullopt;
  return it->second;
}

std::vector<MirroredClaim> ClaimMirror::claims() const {
  MutexLock hold(lock_);
  std::vector<MirroredClaim> out;
  out.reserve(claims_.size());
  for (const auto& kv : claims_) out.push_back(kv.second);
  return out;
}

int32_t ClaimMirror::nextHint() const {
  MutexLock hold(lock_);
  // With maxClients_ 100, newest id 7 gives 8, 100 gives 1, and the initial 0 gives 1.
  return newestId_ % maxClients_ + 1;
}

}  // namespace orvex
