// ClusterRegistry: the ids of every node of a cluster, unique across it,
// in NATS JetStream key-value buckets (kv_ops.h has the keys).
//
// A claim is made with create-if-absent on the id's key, so of two nodes
// that try one id at once exactly one gets it; its value names the node, the
// node's life (epoch) and the client's facts. There is no transaction over
// several keys, and none is needed: the claim is the one key that decides.
// The claims of a node that stopped beating are freed by the others
// (node_liveness.h). A watcher keeps the local mirror current, from which
// the user list and the holder of an id are read without a NATS request.
//
// A node that has lost NATS hands out no id (kUnavailable): it cannot know
// which ids the others took meanwhile.
//
// Threads: claim, release, users and holder may be called from any thread;
// the watcher and the heartbeat run on threads of their own, started by
// start and ended by the destructor or halt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/thread_annotations.h"
#include "server/cluster/claim_mirror.h"
#include "server/cluster/nats_link.h"
#include "server/cluster/node_liveness.h"
#include "server/relay/id_registry.h"

namespace orvex {

struct ClusterSettings {
  std::string urls;  // ORVEX_CLUSTER_URL
  // The link's TLS, as NatsLinkSettings takes it.
  std::string caFile;    // ORVEX_CLUSTER_CA_FILE
  std::string certFile;  // ORVEX_CLUSTER_CERT_FILE
  std::string keyFile;   // ORVEX_CLUSTER_KEY_FILE
  // keyPassphrase: opens an encrypted keyFile. Used by start only: the
  // registry keeps no copy.
  std::string keyPassphrase;
  // replicas: how many NATS servers keep each bucket (3 in a NATS cluster of
  // three, so that one may go); taken when the buckets are first made.
  int replicas = 1;
  std::string node;  // ORVEX_NODE_NAME (isNodeName)
  int32_t maxClients = 99;
  int64_t heartbeatMs = 1500;
  // heartbeatTtlMs: a node that has not beaten for this long counts as gone.
  // Taken when the nodes bucket is first made; every node must use one value.
  int64_t heartbeatTtlMs = 6000;
  std::string idsBucket = "orvex_ids";
  std::string nodesBucket = "orvex_nodes";
  int64_t timeoutMs = 2000;
  LinkLog log;
  // onFreed: the claim of a client of another node has ended (that node
  // released it, or a survivor freed a dead node's claims). Called on the
  // watcher's thread, without any lock of the registry held.
  std::function<void(int32_t id, const std::string& node)> onFreed;
  // onLost: another node freed a claim of this node's (it took this node
  // for dead while it was cut off): the client here must go, since the id
  // may be given to someone else. Called as onFreed is.
  std::function<void(int32_t id)> onLost;
};

class ClusterRegistry final : public IdRegistry {
  struct Token {};

 public:
  explicit ClusterRegistry(Token, const ClusterSettings& settings);
  // ~ClusterRegistry: ends the threads, frees every id still held here and
  // the heartbeat, so the other nodes see this node leave at once.
  ~ClusterRegistry() override;
  ClusterRegistry(const ClusterRegistry&) = delete;
  ClusterRegistry& operator=(const ClusterRegistry&) = delete;

  // start: connects, takes this node's epoch, writes the first heartbeat and
  // waits until the mirror holds every standing claim.
  [[nodiscard]] static natsStatus start(const ClusterSettings& settings, std::unique_ptr<ClusterRegistry>& out,
                                        std::string& error);
  // linkSettingsOf: the NATS link of a node with settings (its pass phrase
  // included: the caller wipes it).
  static NatsLinkSettings linkSettingsOf(const ClusterSettings& settings);

  ClaimStatus claim(const ClaimFacts& facts, int32_t& id) override ORVEX_EXCLUDES(lock_);
  void release(int32_t id) override ORVEX_EXCLUDES(lock_);
  std::vector<ListedUser> users() const override;
  IdHolder holder(int32_t id) const override;

  // claimFrom: as claim, the search starting at hint instead of one past
  // the cluster's last given id.
  ClaimStatus claimFrom(int32_t hint, const ClaimFacts& facts, int32_t& id) ORVEX_EXCLUDES(lock_);

  // peers: the other nodes that beat now, by name; false when NATS could
  // not tell.
  bool peers(std::vector<std::string>& out) const;

  // halt: stops as a crashed node would: no more heartbeats or watching, and
  // the claims stay until another node frees them (tests).
  void halt() ORVEX_EXCLUDES(lock_);

  // claimOf: the mirror's claim of id (tests and the log).
  std::optional<MirroredClaim> claimOf(int32_t id) const { return mirror_.find(id); }

  // connectedUrl: the NATS server this node is on now (tests and the log).
  std::string connectedUrl() const { return link_->connectedUrl(); }

  uint64_t epoch() const { return epoch_; }
  // connection: the node's NATS connection, for the relay between nodes.
  natsConnection* connection() const { return link_->connection(); }
  // connected: NATS is up now.
  bool connected() const { return link_->connected(); }
  const std::string& node() const { return settings_.node; }

 private:
  enum class Phase { kStarting, kRunning, kHalted };

  void watch() ORVEX_EXCLUDES(watchLock_);
  // checkWatcher: on an idle watch, whether the watcher still follows the
  // bucket; asks for a new one when it does not.
  void checkWatcher() ORVEX_EXCLUDES(watchLock_);
  // nextWatcher: the watcher to wait on, made anew when asked; null when
  // stopped.
  kvWatcher* nextWatcher() ORVEX_EXCLUDES(watchLock_);
  void applyEntry(kvEntry* e) ORVEX_EXCLUDES(lock_);
  bool heldHere(const ClaimValue& v) const { return v.node == settings_.node && v.epoch == epoch_; }
  void log(const std::string& line) const;
  void end(bool releaseClaims) ORVEX_EXCLUDES(lock_);

  const ClusterSettings settings_;
  // Declared in the order they are made: each goes before what it uses.
  std::unique_ptr<NatsLink> link_;
  KvStorePtr ids_;
  KvStorePtr nodes_;
  // watcher_: made again when it falls behind the bucket (checkWatcher):
  // the library's watcher may sit on a consumer of a NATS server that went,
  // which it notices only after many seconds. Not on a reconnection: the
  // library resets its watchers' consumers then by itself, and stopping a
  // watcher meanwhile reads what that reset frees.
  Mutex watchLock_;
  KvWatcherPtr watcher_ ORVEX_GUARDED_BY(watchLock_);
  bool rewatch_ ORVEX_GUARDED_BY(watchLock_) = false;
  std::vector<KvWatcherPtr> retired_ ORVEX_GUARDED_BY(watchLock_);
  bool watchStopped_ ORVEX_GUARDED_BY(watchLock_) = false;
  // The watch thread's own: the newest revision its watchers handed over,
  // the stream's last revision at its last look, and when it looks next.
  uint64_t seenRevision_ = 0;
  uint64_t awaitedRevision_ = 0;
  std::chrono::steady_clock::time_point nextWatchCheck_{};
  uint64_t epoch_ = 0;  // set by start, before any thread
  ClaimMirror mirror_;
  std::unique_ptr<NodeLiveness> liveness_;
  std::thread watchThread_;  // started by start, joined by end

  mutable Mutex lock_;
  Phase phase_ ORVEX_GUARDED_BY(lock_) = Phase::kStarting;
  // own_: the ids this node claimed and holds, with the claim's revision.
  std::map<int32_t, uint64_t> own_ ORVEX_GUARDED_BY(lock_);
};

}  // namespace orvex
