// NodeRelay: the packets between this node and the others (node_wire.h),
// over core NATS: at most once, in order per sender. What NATS loses
// shows as a gap in a call leg's numbering, and a repeat as a number seen
// already; either ends that call (the sink is told the DATA is out of
// sequence), since the end-to-end channel inside it could not survive the
// loss anyway.
//
// Packets leave on a few connections of their own, everything for one
// client always on the same one: NATS keeps the order of one connection's
// messages only, and one connection's lock would otherwise serialise every
// sender of the node. Per client, not per leg: what a conference's home
// says to a member (from the server) must not be overtaken by what another
// member says to it in their call (a key share that would then come before
// the conference it is for).
//
// A message is taken only from the node that holds its src, as this
// node's mirror of the claims says. An id the mirror does not show yet (a
// client that registered elsewhere moments ago) is taken from the node it
// came from, which is also where the answer goes.
//
// Threads: send and resetLegs from any thread; the sink runs on the
// threads of the node's shards (node_wire.h), one message at a time on
// each, so the packets for one client come one after another in order.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/thread_annotations.h"
#include "server/cluster/cluster_registry.h"
#include "server/cluster/node_wire.h"

namespace orvex {

struct NatsSubscriptionDeleter {
  void operator()(natsSubscription* p) const { natsSubscription_Destroy(p); }
};
using NatsSubscriptionPtr = std::unique_ptr<natsSubscription, NatsSubscriptionDeleter>;

// NodeSink: a packet from node `from`; inSequence false for DATA whose
// number is not the next of its leg; recipient: the client a kConfDeliver
// is for (0 for the other kinds).
using NodeSink =
    std::function<void(NodeKind kind, const Packet& p, bool inSequence, const std::string& from, int32_t recipient)>;

class NodeRelay {
 public:
  // registry outlives the relay, and its connection with it; so do the
  // senders, the connections packets leave on (none: the registry's).
  NodeRelay(const ClusterRegistry& registry, std::vector<natsConnection*> senders, NodeSink sink, LinkLog log);
  // ~NodeRelay: drains the subscription, so the sink is not called after.
  ~NodeRelay();
  NodeRelay(const NodeRelay&) = delete;
  NodeRelay& operator=(const NodeRelay&) = delete;

  // start: subscribes to this node's subject.
  [[nodiscard]] natsStatus start(std::string& error);

  // send: p to the node that holds id to; false when this node holds it,
  // no node does, or NATS did not take it.
  [[nodiscard]] bool send(int32_t to, NodeKind kind, const Packet& p) ORVEX_EXCLUDES(lock_);
  // sendToNode: p to node, on the shard of shardKey.
  [[nodiscard]] bool sendToNode(const std::string& node, NodeKind kind, const Packet& p, int32_t shardKey)
      ORVEX_EXCLUDES(lock_);
  void resetLegs(int32_t a, int32_t b) ORVEX_EXCLUDES(lock_);

  // dropped: messages refused as malformed or from the wrong node.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  using Leg = std::pair<int32_t, int32_t>;  // (src, dest)

  static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
  // publish: m to node's shard of shardKey, on the sender of to, numbered
  // per leg (p's src, to) when it is DATA.
  bool publish(const std::string& node, NodeKind kind, const Packet& p, int32_t shardKey, int32_t to)
      ORVEX_EXCLUDES(lock_);
  void take(const NodeMessage& m) ORVEX_EXCLUDES(lock_);
  // nodeOf: the node that holds id, "" for none (or this one).
  std::string nodeOf(int32_t id) ORVEX_EXCLUDES(lock_);

  const ClusterRegistry& registry_;
  // senders_: a packet leaves on the one of its recipient, so everything
  // for one client keeps its order while packets for several write at once
  // (each connection writes under a lock of its own).
  const std::vector<natsConnection*> senders_;
  const NodeSink sink_;
  const LinkLog log_;
  NatsSubscriptionPtr subs_[kNodeShards];
  std::atomic<uint64_t> dropped_{0};

  Mutex lock_;
  std::map<Leg, uint64_t> sent_ ORVEX_GUARDED_BY(lock_);      // the next number to send
  std::map<Leg, uint64_t> expected_ ORVEX_GUARDED_BY(lock_);  // the next number to take
  // seenFrom_: the node each id's last message came from, for ids the
  // mirror does not show yet.
  std::map<int32_t, std::string> seenFrom_ ORVEX_GUARDED_BY(lock_);
};

}  // namespace orvex
