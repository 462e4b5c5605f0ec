#include "server/cluster/cluster_registry.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "server/cluster/kv_ops.h"

namespace orvex {

namespace {
// How long the watcher's wait for the next entry lasts, and so how long an
// end waits for the watch thread: the watcher is never stopped under a
// waiting kvWatcher_Next, since this library version then loses the message
// it had just taken (a leak on every such end).
constexpr int64_t kWatchWaitMs = 200;
// A claim that NATS neither took nor refused as taken is tried this often,
// waiting kClaimRetryMs, twice that, ... between.
constexpr int kClaimAttempts = 4;
constexpr int64_t kClaimRetryMs = 150;
// How often an idle watcher is checked against the stream's last revision.
constexpr int64_t kWatchCheckMs = 2000;
}  // namespace

namespace {
ClusterSettings withoutSecret(ClusterSettings s) {
  OPENSSL_cleanse(s.keyPassphrase.data(), s.keyPassphrase.size());
  s.keyPassphrase.clear();
  return s;
}
}  // namespace

ClusterRegistry::ClusterRegistry(Token, const ClusterSettings& settings)
    : settings_(withoutSecret(settings)), mirror_(settings.maxClients) {}

ClusterRegistry::~ClusterRegistry() { end(true); }

NatsLinkSettings ClusterRegistry::linkSettingsOf(const ClusterSettings& settings) {
  NatsLinkSettings link;
  link.urls = settings.urls;
  link.caFile = settings.caFile;
  link.certFile = settings.certFile;
  link.keyFile = settings.keyFile;
  link.keyPassphrase = settings.keyPassphrase;
  link.clientName = "orvex-server " + settings.node;
  link.log = settings.log;
  link.timeoutMs = settings.timeoutMs;
  return link;
}

void ClusterRegistry::log(const std::string& line) const {
  if (settings_.log) settings_.log(line);
}

natsStatus ClusterRegistry::start(const ClusterSettings& settings, std::unique_ptr<ClusterRegistry>& out,
                                  std::string& error) {
  if (!isNodeName(settings.node)) {
    error = "cluster: the node name must be 1 to 64 of A-Z, a-z, 0-9, - and _ (ORVEX_NODE_NAME)";
    return NATS_INVALID_ARG;
  }
  auto r = std::make_unique<ClusterRegistry>(Token{}, settings);
  NatsLinkSettings linkSettings = linkSettingsOf(settings);
  ClusterRegistry* self = r.get();
  linkSettings.timeoutMs = settings.timeoutMs;
  natsStatus s = NatsLink::open(linkSettings, r->link_, error);
  OPENSSL_cleanse(linkSettings.keyPassphrase.data(), linkSettings.keyPassphrase.size());
  if (s == NATS_OK) s = r->link_->bucket(BucketShape{settings.idsBucket, 0, settings.replicas}, r->ids_, error);
  if (s == NATS_OK)
    s = r->link_->bucket(BucketShape{settings.nodesBucket, settings.heartbeatTtlMs, settings.replicas}, r->nodes_,
                         error);
  if (s == NATS_OK) s = NodeLiveness::claimEpoch(r->ids_.get(), r->epoch_, error);
  if (s != NATS_OK) return s;

  LivenessSettings live{settings.node, r->epoch_, settings.heartbeatMs, settings.heartbeatTtlMs};
  r->liveness_ =
      std::make_unique<NodeLiveness>(r->link_->js(), r->ids_.get(), r->nodes_.get(), r->mirror_, live, settings.log);
  // The heartbeat stands before the first claim, so no other node takes
  // this node's claims for those of a dead one.
  s = r->liveness_->beat(error);
  if (s != NATS_OK) return s;

  {
    MutexLock hold(r->watchLock_);
    kvWatcher* raw = nullptr;
    s = kvStore_WatchAll(&raw, r->ids_.get(), nullptr);
    r->watcher_.reset(raw);
  }
  if (s != NATS_OK) {
    error = natsErrorText("cluster: cannot watch the ids bucket", s);
    return s;
  }
  {
    MutexLock hold(r->lock_);
    r->phase_ = Phase::kRunning;
  }
  r->watchThread_ = std::thread([self] { self->watch(); });
  if (!r->mirror_.waitComplete(settings.timeoutMs)) {
    error = "cluster: the ids bucket's claims did not arrive in time";
    return NATS_TIMEOUT;  // r's destructor ends the thread
  }
  r->liveness_->start();
  r->log("cluster: node " + settings.node + " joined in epoch " + std::to_string(r->epoch_));
  out = std::move(r);
  return NATS_OK;
}

kvWatcher* ClusterRegistry::nextWatcher() {
  MutexLock hold(watchLock_);
  if (watchStopped_) return nullptr;
  if (rewatch_) {
    // The old watcher is left as it is until the end: the library may be
    // resetting its consumer right now, and stopping it then reads what the
    // reset frees.
    if (watcher_) retired_.push_back(std::move(watcher_));
    kvWatcher* raw = nullptr;
    // A new watcher hands over every claim as it stands, deletions
    // included; the mirror keeps what is newer by revision.
    const natsStatus s = kvStore_WatchAll(&raw, ids_.get(), nullptr);
    watcher_.reset(raw);
    if (s == NATS_OK) {
      rewatch_ = false;
    } else {
      log(natsErrorText("cluster: cannot watch the ids bucket again; trying again", s));
    }
  }
  return watcher_.get();
}

void ClusterRegistry::watch() {
  for (;;) {
    kvWatcher* w = nextWatcher();
    if (w == nullptr) {
      {
        MutexLock hold(watchLock_);
        if (watchStopped_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kWatchWaitMs / 2));
      continue;
    }
    kvEntry* raw = nullptr;
    const natsStatus s = kvWatcher_Next(&raw, w, kWatchWaitMs);
    KvEntryPtr e(raw);
    if (s == NATS_TIMEOUT) {
      checkWatcher();
      continue;
    }
    if (s != NATS_OK) {
      // The watcher failed: a new one, unless this is the end.
      MutexLock hold(watchLock_);
      if (watchStopped_) return;
      rewatch_ = true;
      continue;
    }
    if (!e) {
      // Every claim that stood when the watcher began has arrived.
      mirror_.markComplete();
      continue;
    }
    seenRevision_ = std::max(seenRevision_, kvEntry_Revision(e.get()));
    applyEntry(e.get());
  }
}

void ClusterRegistry::checkWatcher() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextWatchCheck_) return;
  nextWatchCheck_ = now + std::chrono::milliseconds(kWatchCheckMs);
  // The watcher sees every key of the bucket, so it has seen the stream's
  // last message unless it is stuck: on a consumer of a NATS server that
  // went, the library takes many seconds to notice. A revision the stream
  // held at the last look and the watcher has still not handed over means
  // a new watcher.
  if (awaitedRevision_ != 0 && seenRevision_ < awaitedRevision_) {
    log("cluster: the watch of the ids bucket fell behind; watching it again");
    MutexLock hold(watchLock_);
    rewatch_ = true;
    awaitedRevision_ = 0;
    return;
  }
  jsStreamInfo* raw = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const std::string stream = "KV_" + settings_.idsBucket;
  const natsStatus s = js_GetStreamInfo(&raw, link_->js(), stream.c_str(), nullptr, &jerr);
  const JsStreamInfoPtr info(raw);
  // NATS cannot tell now: no judgement.
  awaitedRevision_ = s == NATS_OK ? info->State.LastSeq : 0;
}

void ClusterRegistry::applyEntry(kvEntry* e) {
  const auto id = idFromKey(kvEntry_Key(e), settings_.maxClients);
  if (!id) return;
  const uint64_t rev = kvEntry_Revision(e);
  if (kvEntry_Operation(e) == kvOp_Put) {
    auto value = decodeClaim(entryText(e));
    // A claim this node cannot read still holds its id: the search for a
    // free one skips only what the mirror shows.
    if (!value) {
      log("cluster: id " + std::to_string(*id) + " holds a claim of another form");
      value = ClaimValue{};
    }
    mirror_.put(*id, rev, std::move(*value));
    return;
  }
  const auto before = mirror_.find(*id);
  mirror_.erase(*id, rev);
  const bool ended = before && !mirror_.find(*id);
  bool lost = false;
  {
    MutexLock hold(lock_);
    const auto it = own_.find(*id);
    if (it != own_.end() && it->second < rev) {
      // Another node took this node for gone (its heartbeat ran out).
      own_.erase(it);
      lost = true;
      log("cluster: id " + std::to_string(*id) + " held here was freed by another node; its client is disconnected");
    }
  }
  if (lost && settings_.onLost) settings_.onLost(*id);
  if (ended && !heldHere(before->value) && settings_.onFreed) settings_.onFreed(*id, before->value.node);
}

ClaimStatus ClusterRegistry::claim(const ClaimFacts& facts, int32_t& id) {
  return claimFrom(mirror_.nextHint(), facts, id);
}

ClaimStatus ClusterRegistry::claimFrom(int32_t hint, const ClaimFacts& facts, int32_t& id) {
  {
    MutexLock hold(lock_);
    if (phase_ != Phase::kRunning) return ClaimStatus::kUnavailable;
  }
  if (!link_->connected()) {
    log("cluster: no id handed out: NATS is not connected");
    return ClaimStatus::kUnavailable;
  }
  const int32_t max = settings_.maxClients;
  if (hint < 1 || hint > max) hint = 1;
  const ClaimValue value{settings_.node, epoch_, facts};
  const std::string text = encodeClaim(value);
  for (int32_t k = 0; k < max; ++k) {
    const int32_t candidate = (hint - 1 + k) % max + 1;
    if (mirror_.find(candidate)) continue;
    const std::string key = idKey(candidate);
    for (int attempt = 1;; ++attempt) {
      uint64_t rev = 0;
      if (kvStore_Create(&rev, ids_.get(), key.c_str(), text.data(), static_cast<int>(text.size())) == NATS_OK) {
        mirror_.put(candidate, rev, value);
        MutexLock hold(lock_);
        own_[candidate] = rev;
        id = candidate;
        return ClaimStatus::kClaimed;
      }
      // Taken by another node first, or NATS did not take the claim: the
      // entry tells.
      KvEntryPtr e;
      const natsStatus s = getEntry(ids_.get(), key, e);
      if (s == NATS_OK) {
        applyEntry(e.get());
        break;  // taken: the next id
      }
      if (s != NATS_NOT_FOUND) {
        log(natsErrorText("cluster: no id handed out", s));
        return ClaimStatus::kUnavailable;
      }
      // Free, yet not created: JetStream is choosing a new leader for the
      // bucket (a NATS server went), or the id was freed meanwhile. The
      // same id again, a few times, before the registration is refused.
      if (attempt == kClaimAttempts) {
        log("cluster: no id handed out: NATS does not take claims now");
        return ClaimStatus::kUnavailable;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kClaimRetryMs * attempt));
    }
  }
  return ClaimStatus::kFull;
}

void ClusterRegistry::release(int32_t id) {
  uint64_t rev = 0;
  {
    MutexLock hold(lock_);
    const auto it = own_.find(id);
    if (it == own_.end()) return;
    rev = it->second;
    own_.erase(it);
  }
  uint64_t deletedAt = 0;
  const natsStatus s = deleteIfAt(link_->js(), ids_.get(), idKey(id), rev, deletedAt);
  if (s == NATS_OK) {
    mirror_.erase(id, deletedAt);
  } else {
    // Freed already by another node, or NATS is away: a node that finds
    // this node's heartbeat gone frees it then.
    log(natsErrorText(("cluster: id " + std::to_string(id) + " not released").c_str(), s));
  }
}

std::vector<ListedUser> ClusterRegistry::users() const {
  std::vector<ListedUser> out;
  for (const MirroredClaim& c : mirror_.claims()) {
    out.push_back(ListedUser{c.id, c.value.facts.name, heldHere(c.value) ? IdHolder::kThisNode : IdHolder::kOtherNode});
  }
  return out;
}

IdHolder ClusterRegistry::holder(int32_t id) const {
  const auto c = mirror_.find(id);
  if (!c) return IdHolder::kNone;
  return heldHere(c->value) ? IdHolder::kThisNode : IdHolder::kOtherNode;
}

bool ClusterRegistry::peers(std::vector<std::string>& out) const {
  out.clear();
  kvKeysList keys{};
  if (kvStore_Keys(&keys, nodes_.get(), nullptr) != NATS_OK) return false;
  const std::string own = nodeKey(settings_.node);
  for (int i = 0; i < keys.Count; ++i) {
    const std::string_view key(keys.Keys[i]);
    // node.X; X is shown only when it has a node name's form.
    if (key == own || key.substr(0, 5) != "node.") continue;
    const std::string_view name = key.substr(5);
    if (isNodeName(name)) out.emplace_back(name);
  }
  kvKeysList_Destroy(&keys);
  return true;
}

void ClusterRegistry::halt() { end(false); }

void ClusterRegistry::end(bool releaseClaims) {
  std::map<int32_t, uint64_t> held;
  {
    MutexLock hold(lock_);
    if (phase_ == Phase::kHalted) return;
    phase_ = Phase::kHalted;
    if (releaseClaims) held = own_;
    own_.clear();
  }
  if (liveness_) liveness_->stop();
  {
    MutexLock hold(watchLock_);
    watchStopped_ = true;
  }
  if (watchThread_.joinable()) watchThread_.join();
  if (!releaseClaims) return;  // as a crashed node: everything runs out
  for (const auto& [id, rev] : held) {
    uint64_t deletedAt = 0;
    if (deleteIfAt(link_->js(), ids_.get(), idKey(id), rev, deletedAt) == NATS_OK) mirror_.erase(id, deletedAt);
  }
  if (liveness_) liveness_->endHeartbeat();
}

}  // namespace orvex
