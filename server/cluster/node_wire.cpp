/*
 * Builds the subjects that nodes listen on and turns a NodeMessage into bytes and back. The
 * encoder writes what it is given; the checks are in the decoder, which returns nothing unless the
 * whole message has the expected form.
 */
#include "server/cluster/node_wire.h"

#include <cstring>

#include "server/cluster/claim_value.h"

namespace orvex {

namespace {
constexpr char kMagic[4] = {'O', 'V', 'N', '1'};
constexpr std::size_t kHeader = 16;
constexpr std::size_t kMaxNode = 64;
}  // namespace

std::string shardSubject(const std::string& node, int shard) {
  return "orvex.node." + node + "." + std::to_string(shard);
}

std::string nodeSubject(const std::string& node, int32_t dest) {
  // Unsigned, so a negative id still lands on shards 0 to 3; id 7 goes to shard 3.
  return shardSubject(node, static_cast<int>(static_cast<uint32_t>(dest) % kNodeShards));
}

std::string encodeNodeMessage(const NodeMessage& m) {
  std::string out(kHeader, '\0');
  std::memcpy(&out[0], kMagic, sizeof kMagic);
  out[4] = static_cast<char>(m.kind);
  out[5] = static_cast<char>(m.from.size());
  // Highest byte first: sequence 258 puts 1 in byte 14 and 2 in byte 15.
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<char>(m.sequence >> (56 - 8 * i));
  out += m.from;
  out.append(reinterpret_cast<const char*>(&m.packet), sizeof m.packet);
  return out;
}

std::optional<NodeMessage> decodeNodeMessage(std::string_view bytes) {
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  const auto kind = static_cast<uint8_t>(bytes[4]);
  const auto n = static_cast<std::size_t>(static_cast<uint8_t>(bytes[5]));
  // Relies on these two being the lowest and highest kinds; a kind added outside them needs the
  // bound moved.
  if (kind < static_cast<uint8_t>(NodeKind::kCallAsk) || kind > static_cast<uint8_t>(NodeKind::kConfGone)) {
    return std::nullopt;
  }
  if (n == 0 || n > kMaxNode || bytes[6] != 0 || bytes[7] != 0) return std::nullopt;
  // An exact match, so the copy of the packet below stays within bytes. A 5-byte name needs 16 + 5
  // + 1024 = 1045.
  if (bytes.size() != kHeader + n + sizeof(Packet)) return std::nullopt;
  NodeMessage m;
  m.kind = static_cast<NodeKind>(kind);
  for (int i = 0; i < 8; ++i) m.sequence = (m.sequence << 8) | static_cast<uint8_t>(bytes[8 + i]);
  m.from = std::string(bytes.substr(kHeader, n));
  if (!isNodeName(m.from)) return std::nullopt;
  std::memcpy(&m.packet, bytes.data() + kHeader + n, sizeof m.packet);
  return m;
}

}  // namespace orvex
