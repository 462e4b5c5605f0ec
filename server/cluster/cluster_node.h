// ClusterNode: this server as a node of a cluster: the registry of ids
// across the nodes (cluster_registry.h) and the relay of packets between
// them (node_relay.h), behind the packet step's ClusterPort.
//
// When a client of another node is gone (its claim ended), its calls here
// end a moment later, not at once: a client that hung up and left has its
// END_CALL on the way on another path, and that one should end the call
// as a hang-up. The grace is short against the heartbeat's time-to-live,
// so a dead node's calls still end within about heartbeatTtlMs +
// heartbeatMs + the grace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/thread_annotations.h"
#include "server/cluster/cluster_registry.h"
#include "server/cluster/node_relay.h"
#include "server/relay/cluster_port.h"

namespace orvex {

// ClusterView: the node as the status report and the metrics show it.
struct ClusterView {
  std::string node;
  uint64_t epoch = 0;
  bool connected = false;   // to NATS, now
  bool peersKnown = false;  // NATS told who beats
  std::vector<std::string> peers;
  int64_t clients = 0;      // registered in the whole cluster
  int64_t clientsHere = 0;  // of those, clients of this node
  uint64_t dropped = 0;     // node messages refused
};

struct ClusterNodeSettings {
  ClusterSettings registry;
  NodeSink onMessage;                      // a packet from another node
  std::function<void(int32_t id)> onGone;  // a client of another node is gone
  std::function<void(int32_t id)> onLost;  // a client here lost its id (ClusterSettings::onLost)
  // onNodeGone: a node whose client's claim ended beats no more (it died,
  // or left the cluster): called after onGone of that client.
  std::function<void(const std::string& node)> onNodeGone;
  std::chrono::milliseconds grace{500};
  // senders: the NATS connections packets for other nodes leave on.
  int senders = 3;
};

class ClusterNode final : public ClusterPort {
  struct Token {};

 public:
  explicit ClusterNode(Token, ClusterNodeSettings settings);
  ~ClusterNode() override;
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  // start: joins the cluster (ClusterRegistry::start) and subscribes.
  // The node keeps no copy of the key's pass phrase.
  [[nodiscard]] static natsStatus start(const ClusterNodeSettings& settings, std::unique_ptr<ClusterNode>& out,
                                        std::string& error);

  IdRegistry& registry() override { return *registry_; }
  bool send(int32_t to, NodeKind kind, const Packet& p) override { return relay_->send(to, kind, p); }
  bool sendToNode(const std::string& node, NodeKind kind, const Packet& p, int32_t shardKey) override {
    return relay_->sendToNode(node, kind, p, shardKey);
  }
  void resetLegs(int32_t a, int32_t b) override { relay_->resetLegs(a, b); }

  ClusterRegistry& ids() { return *registry_; }
  // view: asks NATS for the peers (one request).
  ClusterView view() const;
  uint64_t dropped() const { return relay_ ? relay_->dropped() : 0; }

 private:
  using Clock = std::chrono::steady_clock;

  void freed(int32_t id, const std::string& node) ORVEX_EXCLUDES(lock_);
  void reap() ORVEX_EXCLUDES(lock_);
  // nextGone: waits for the next id whose grace is over; false when stopping.
  bool nextGone(int32_t& id, std::string& node) ORVEX_EXCLUDES(lock_);
  // beats: node is among the nodes that beat now; true when NATS cannot
  // tell (nothing is ended on a guess).
  bool beats(const std::string& node) const;

  const ClusterNodeSettings settings_;
  // Declared in the order they are made; the relay uses the registry.
  std::unique_ptr<ClusterRegistry> registry_;
  std::vector<std::unique_ptr<NatsLink>> senders_;
  std::unique_ptr<NodeRelay> relay_;

  Mutex lock_;
  bool stopping_ ORVEX_GUARDED_BY(lock_) = false;
  struct Gone {
    Clock::time_point due;
    int32_t id;
    std::string node;
  };
  std::deque<Gone> gone_ ORVEX_GUARDED_BY(lock_);
  std::condition_variable_any wake_;
  std::thread reaper_;
};

}  // namespace orvex
