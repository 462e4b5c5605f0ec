/*
 * Carries packets between this node and its peers over NATS. Outbound, send or sendToNode settles
 * the target node, and publish numbers, encodes and publishes the packet; inbound, onMessage
 * decodes, and take checks origin and number before calling sink_. Both directions share the maps
 * under lock_: take notes where unclaimed ids were seen, nodeOf reads that to route answers, and
 * resetLegs clears the numbering between two clients. Nothing arrives until start has subscribed.
 */
#include "server/cluster/node_relay.h"

#include <string>
#include <utility>

namespace orvex {

namespace {
// A draining subscription hands over what it holds within this long.
constexpr int64_t kDrainMs = 2000;
// seenFrom_ forgets its oldest ids beyond this many.
constexpr std::size_t kMaxSeen = 4096;
}  // namespace

NodeRelay::NodeRelay(const ClusterRegistry& registry, std::vector<natsConnection*> senders, NodeSink sink, LinkLog log)
    : registry_(registry), senders_(std::move(senders)), sink_(std::move(sink)), log_(std::move(log)) {}

NodeRelay::~NodeRelay() {
  for (NatsSubscriptionPtr& sub : subs_) {
    // Draining is started on each live shard before the first wait below, so the shards empty side
    // by side. A drain that cannot start falls back to a plain unsubscribe.
    if (sub && natsSubscription_Drain(sub.get()) != NATS_OK) static_cast<void>(natsSubscription_Unsubscribe(sub.get()));
  }
  for (NatsSubscriptionPtr& sub : subs_) {
    if (sub) static_cast<void>(natsSubscription_WaitForDrainCompletion(sub.get(), kDrainMs));
  }
}

natsStatus NodeRelay::start(std::string& error) {
  for (int shard = 0; shard < kNodeShards; ++shard) {
    natsSubscription* raw = nullptr;
    const std::string subject = shardSubject(registry_.node(), shard);
    const natsStatus s = natsConnection_Subscribe(&raw, registry_.connection(), subject.c_str(), onMessage, this);
    // Ownership is taken before the status is looked at. When a later shard fails, the earlier
    // ones stay subscribed until the destructor.
    subs_[shard].reset(raw);
    if (s != NATS_OK) {
      error = natsErrorText("cluster: cannot subscribe to this node's subjects", s);
      return s;
    }
  }
  return NATS_OK;
}

void NodeRelay::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  NatsMsgPtr owned(msg);
  auto* self = static_cast<NodeRelay*>(closure);
  const auto m =
      decodeNodeMessage(std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
  if (!m) {
    self->dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  self->take(*m);
}

void NodeRelay::take(const NodeMessage& m) {
  const int32_t src = getSrc(m.packet);
  const auto claim = registry_.claimOf(src);
  // What a conference's home delivers comes from members of any node, and
  // from the home itself: it is the home's word, checked where it lands.
  const bool relayed = m.kind == NodeKind::kConfDeliver;
  // If the claim for id 7 names node "a", a message from "b" with src 7 is refused. A message
  // bearing this node's own name is refused whatever its kind.
  if ((!relayed && claim && claim->value.node != m.from) || m.from == registry_.node()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool inSequence = true;
  {
    MutexLock hold(lock_);
    if (!claim && !relayed) {
      if (seenFrom_.size() >= kMaxSeen) seenFrom_.erase(seenFrom_.begin());
      seenFrom_[src] = m.from;
    }
    if (m.kind == NodeKind::kData) {
      // A new leg starts at 0 here, as it does in sent_. After a gap the count follows the sender:
      // with 3 expected, 5 is reported out of sequence and 6 is expected next.
      uint64_t& next = expected_[Leg{src, getDest(m.packet)}];
      inSequence = m.sequence == next;
      next = m.sequence + 1;
    }
  }
  const int32_t recipient = m.kind == NodeKind::kConfDeliver ? static_cast<int32_t>(m.sequence) : 0;
  // Called with lock_ released, so the sink may itself call send or resetLegs, which take that
  // lock.
  sink_(m.kind, m.packet, inSequence, m.from, recipient);
}

std::string NodeRelay::nodeOf(int32_t id) {
  if (const auto claim = registry_.claimOf(id)) {
    return claim->value.node == registry_.node() ? std::string() : claim->value.node;
  }
  MutexLock hold(lock_);
  const auto it = seenFrom_.find(id);
  return it == seenFrom_.end() ? std::string() : it->second;
}

bool NodeRelay::send(int32_t to, NodeKind kind, const Packet& p) {
  const std::string node = nodeOf(to);
  if (node.empty()) return false;
  return publish(node, kind, p, to, to);
}

bool NodeRelay::sendToNode(const std::string& node, NodeKind kind, const Packet& p, int32_t shardKey) {
  if (node.empty() || node == registry_.node()) return false;
  return publish(node, kind, p, shardKey, shardKey);
}

bool NodeRelay::publish(const std::string& node, NodeKind kind, const Packet& p, int32_t shardKey, int32_t to) {
  NodeMessage m;
  m.from = registry_.node();
  m.kind = kind;
  m.packet = p;
  if (kind == NodeKind::kData) {
    MutexLock hold(lock_);
    // The number is spent even when the publish below fails, so the receiver sees a gap at the
    // leg's next DATA.
    m.sequence = sent_[Leg{getSrc(p), to}]++;
  } else if (kind == NodeKind::kConfDeliver) {
    m.sequence = static_cast<uint32_t>(to);
  }
  const std::string bytes = encodeNodeMessage(m);
  const std::string subject = nodeSubject(node, shardKey);
  natsConnection* conn = registry_.connection();
  // The unsigned cast keeps a negative id from giving a negative index. With three senders, id 7
  // leaves on index 1.
  if (!senders_.empty()) conn = senders_[static_cast<uint32_t>(to) % senders_.size()];
  return natsConnection_Publish(conn, subject.c_str(), bytes.data(), static_cast<int>(bytes.size())) == NATS_OK;
}

void NodeRelay::resetLegs(int32_t a, int32_t b) {
  MutexLock hold(lock_);
  for (const Leg& leg : {Leg{a, b}, Leg{b, a}}) {
    sent_.erase(leg);
    expected_.erase(leg);
  }
}

}  // namespace orvex
