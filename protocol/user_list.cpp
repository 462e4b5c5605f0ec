#include "protocol/user_list.h"

#include <algorithm>
#include <cstddef>

namespace orvex {

std::vector<Packet> idListPackets(const std::vector<int32_t>& ids, int32_t serverId, int32_t requester,
                                  bool namesFollow) {
  const std::size_t count = std::max<std::size_t>(1, (ids.size() + kIdsPerPacket - 1) / kIdsPerPacket);
  std::vector<Packet> out(count, makePacket(USER_LIST, serverId, requester, 1));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // makePacket zeroed the payload: a short packet's ids end at a zero id.
    storeBe32(out[i / kIdsPerPacket].payload + 4 * (i % kIdsPerPacket), ids[i]);
  }
  for (std::size_t i = 0; i < count; ++i) out[i].more = (i + 1 < count || namesFollow) ? 1 : 0;
  return out;
}

}  // namespace orvex
