// The packets between two nodes of a cluster, as NATS messages on the
// subject of the receiving node (nodeSubject). Each carries one whole
// 1024-byte packet after a small header:
//
//   0..3    "OVN1"
//   4       the kind (NodeKind, server/relay/cluster_port.h)
//   5       n: the sending node's name's length, 1 to 64
//   6..7    zero
//   8..15   the leg's number for DATA, the client it is for with
//           kConfDeliver (a frame's dest is its conference), else 0
//           (big-endian)
//   16..    the sending node's name (n bytes), then the packet
//
// A message of any other form is no message: another node's bug, or a
// publisher that NATS should not have let in; it is dropped and counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/packet.h"
#include "server/relay/cluster_port.h"

namespace orvex {

struct NodeMessage {
  NodeKind kind = NodeKind::kData;
  uint64_t sequence = 0;
  std::string from;  // isNodeName
  Packet packet{};
};

// kNodeShards: each node takes its packets on this many subjects, one
// thread each; a packet goes to the shard of its dest, so the packets for
// one client keep their order.
inline constexpr int kNodeShards = 4;

// nodeSubject: where the nodes send to node the packets for client dest.
std::string nodeSubject(const std::string& node, int32_t dest);
// shardSubject: the subject of one of node's shards.
std::string shardSubject(const std::string& node, int shard);

// encodeNodeMessage / decodeNodeMessage: the message's bytes and back.
std::string encodeNodeMessage(const NodeMessage& m);
std::optional<NodeMessage> decodeNodeMessage(std::string_view bytes);

}  // namespace orvex
