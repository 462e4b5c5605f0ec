// ClusterPort: how the packet step reaches the clients of the other nodes
// of a cluster. A single server has none (ServerContext::cluster is null)
// and never takes any path that needs one.
//
// The packet step decides, under the registry lock, whether a packet may
// cross to another node, exactly as it decides for a client of its own;
// the port only carries it, after the lock is released. What arrives from
// another node comes back through handleNodeMessage (cluster_step.h), in
// the order that node sent it.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/packet.h"
#include "server/relay/id_registry.h"

namespace orvex {

// NodeKind: what a packet between two nodes is. Numbers are the wire's.
enum class NodeKind : uint8_t {
  kCallAsk = 1,     // a CALL_REQUEST question for a callee of the receiving node
  kCallAnswer = 2,  // the callee's answer (a CALL) for the caller of the receiving node
  kData = 3,        // DATA of a running call, numbered per leg
  kEndCall = 4,     // END_CALL of a running call (a hang-up or a departure)
  // Conferences are held at the node of the client that made them (their
  // home); a member elsewhere has its packets carried both ways:
  kConfDeliver = 5,  // from the home: a packet the receiving node writes to its client dest
  kConfUp = 6,       // to the home: a conference packet of a member of the sending node
  kConfGone = 7,     // to the home: that member's connection ended (status: the departure)
};

class ClusterPort {
 public:
  virtual ~ClusterPort() = default;

  // registry: the cluster's ids; REGISTER claims here and USER_LIST lists.
  virtual IdRegistry& registry() = 0;

  // send: p to the node whose client holds id `to`. False when no other
  // node holds it or the packet could not leave (the caller refuses).
  [[nodiscard]] virtual bool send(int32_t to, NodeKind kind, const Packet& p) = 0;

  // sendToNode: p to node, on the thread there that takes the packets of
  // client shardKey (so one client's packets keep their order). False when
  // it could not leave.
  [[nodiscard]] virtual bool sendToNode(const std::string& node, NodeKind kind, const Packet& p, int32_t shardKey) = 0;

  // resetLegs: a call between a and b starts or ends here: the numbering of
  // its DATA starts again in both directions.
  virtual void resetLegs(int32_t a, int32_t b) = 0;
};

}  // namespace orvex
