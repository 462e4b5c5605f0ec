/*
 * Joins the id registry, extra NATS connections and the packet relay into one node, and ends the
 * calls of other nodes' clients after a delay. The registry reports an ended claim through freed,
 * which queues it; the reaper thread takes it from the queue once its grace is over and calls the
 * settings' callbacks. The queue and the stop flag are shared under lock_.
 */
#include "server/cluster/cluster_node.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace orvex {

ClusterNode::ClusterNode(Token, ClusterNodeSettings settings) : settings_(std::move(settings)) {}

ClusterNode::~ClusterNode() {
  {
    MutexLock hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The reaper reads registry_ through beats, so it is joined before anything is reset.
  if (reaper_.joinable()) reaper_.join();
  relay_.reset();
  senders_.clear();
  // Reset here rather than left to member destruction: until its watch thread is joined, the
  // registry may still call freed, which needs lock_, gone_ and wake_, and those are declared
  // after registry_ and would be destroyed first.
  registry_.reset();
}

natsStatus ClusterNode::start(const ClusterNodeSettings& settings, std::unique_ptr<ClusterNode>& out,
                              std::string& error) {
  ClusterNodeSettings kept = settings;
  // settings_ is const, so the pass phrase must be wiped from the copy before it moves in.
  OPENSSL_cleanse(kept.registry.keyPassphrase.data(), kept.registry.keyPassphrase.size());
  kept.registry.keyPassphrase.clear();
  auto node = std::make_unique<ClusterNode>(Token{}, std::move(kept));
  ClusterNode* self = node.get();
  ClusterSettings reg = settings.registry;
  reg.onFreed = [self](int32_t id, const std::string& holder) { self->freed(id, holder); };
  reg.onLost = node->settings_.onLost;
  natsStatus s = ClusterRegistry::start(reg, node->registry_, error);
  std::vector<natsConnection*> senders;
  NatsLinkSettings link = ClusterRegistry::linkSettingsOf(reg);
  OPENSSL_cleanse(reg.keyPassphrase.data(), reg.keyPassphrase.size());
  link.clientName += " sender";
  // The registry's own link tells of NATS coming and going; the senders
  // would only say it again.
  link.log = nullptr;
  for (int i = 0; s == NATS_OK && i < settings.senders; ++i) {
    std::unique_ptr<NatsLink> sender;
    s = NatsLink::open(link, sender, error);
    if (s == NATS_OK) {
      senders.push_back(sender->connection());
      node->senders_.push_back(std::move(sender));
    }
  }
  // Wiped ahead of the status check, so a failed open leaves no copy in link either.
  OPENSSL_cleanse(link.keyPassphrase.data(), link.keyPassphrase.size());
  if (s != NATS_OK) return s;
  node->relay_ = std::make_unique<NodeRelay>(*node->registry_, senders, node->settings_.onMessage, reg.log);
  s = node->relay_->start(error);
  if (s != NATS_OK) return s;
  // Claims that ended meanwhile wait in gone_; the reaper starts once the
  // registry and the relay it uses are in place.
  node->reaper_ = std::thread([self] { self->reap(); });
  out = std::move(node);
  return NATS_OK;
}

ClusterView ClusterNode::view() const {
  ClusterView v;
  v.node = registry_->node();
  v.epoch = registry_->epoch();
  v.connected = registry_->connected();
  v.peersKnown = v.connected && registry_->peers(v.peers);
  for (const ListedUser& u : registry_->users()) {
    ++v.clients;
    if (u.holder == IdHolder::kThisNode) ++v.clientsHere;
  }
  v.dropped = relay_->dropped();
  return v;
}

void ClusterNode::freed(int32_t id, const std::string& node) {
  {
    MutexLock hold(lock_);
    // The time is read under the lock and the grace is constant, so gone_ stays sorted by due:
    // with 500 ms, ends at 1000 and 1200 fall due at 1500 and 1700.
    gone_.push_back(Gone{Clock::now() + settings_.grace, id, node});
  }
  wake_.notify_all();
}

bool ClusterNode::beats(const std::string& node) const {
  std::vector<std::string> peers;
  if (!registry_ || !registry_->connected() || !registry_->peers(peers)) return true;
  return std::find(peers.begin(), peers.end(), node) != peers.end();
}

void ClusterNode::reap() {
  std::string node;
  for (int32_t id = 0; nextGone(id, node);) {
    // Ending calls writes to connections: not under this node's lock.
    if (settings_.onGone) settings_.onGone(id);
    // Asked anew for each id, so a dead node that held three ids can be reported three times.
    if (settings_.onNodeGone && !beats(node)) settings_.onNodeGone(node);
  }
}

bool ClusterNode::nextGone(int32_t& id, std::string& node) {
  MutexLock hold(lock_);
  // Every wake rechecks from the top; once stopping, entries still queued are dropped.
  while (!stopping_) {
    if (gone_.empty()) {
      wake_.wait(lock_);
      continue;
    }
    const auto due = gone_.front().due;
    if (Clock::now() < due) {
      wake_.wait_until(lock_, due);
      continue;
    }
    id = gone_.front().id;
    node = gone_.front().node;
    gone_.pop_front();
    return true;
  }
  return false;
}

}  // namespace orvex
