// ClaimMirror: this node's copy of every claim in the ids bucket, kept
// current by the bucket's watcher, so that a user list and a CALL's check
// are answered here without asking NATS.
//
// Entries are applied by revision: each id remembers the last revision it
// saw, and anything older is dropped. So a claim this node made and entered
// at once is not undone by the watcher's late report of the deletion before
// it, whatever the order the two arrive in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "protocol/thread_annotations.h"
#include "server/cluster/claim_value.h"

namespace orvex {

struct MirroredClaim {
  int32_t id = 0;
  uint64_t revision = 0;
  ClaimValue value;
};

class ClaimMirror {
 public:
  explicit ClaimMirror(int32_t maxClients) : maxClients_(maxClients) {}

  // put / erase: a claim of id at revision, or its end; ignored when the id
  // is out of range or revision is not newer than what the id saw last.
  void put(int32_t id, uint64_t revision, ClaimValue value) ORVEX_EXCLUDES(lock_);
  void erase(int32_t id, uint64_t revision) ORVEX_EXCLUDES(lock_);

  // markComplete / waitComplete: the watcher has handed over every claim
  // that stood when it started; waitComplete waits up to timeoutMs for it.
  void markComplete() ORVEX_EXCLUDES(lock_);
  [[nodiscard]] bool waitComplete(int64_t timeoutMs) ORVEX_EXCLUDES(lock_);

  // find: the claim of id, if any.
  std::optional<MirroredClaim> find(int32_t id) const ORVEX_EXCLUDES(lock_);
  // claims: every claim, by increasing id.
  std::vector<MirroredClaim> claims() const ORVEX_EXCLUDES(lock_);
  // nextHint: one past the id of the newest claim seen (the cluster's
  // last given id), wrapping after maxClients; 1 before any.
  int32_t nextHint() const ORVEX_EXCLUDES(lock_);

 private:
  const int32_t maxClients_;
  mutable Mutex lock_;
  std::map<int32_t, MirroredClaim> claims_ ORVEX_GUARDED_BY(lock_);
  std::map<int32_t, uint64_t> lastRevision_ ORVEX_GUARDED_BY(lock_);
  // newest_: the id and revision of the newest claim seen.
  int32_t newestId_ ORVEX_GUARDED_BY(lock_) = 0;
  uint64_t newestRevision_ ORVEX_GUARDED_BY(lock_) = 0;
  bool complete_ ORVEX_GUARDED_BY(lock_) = false;
  std::condition_variable_any completed_;
};

}  // namespace orvex
