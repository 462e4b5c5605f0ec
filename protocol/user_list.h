// The ids of a USER_LIST reply. The ids go first, in as many packets as
// they need: status 1, src the server, dest the requester, up to
// kIdsPerPacket big-endian ids each, a zero id after the last when the
// packet has room, and `more` 1 on every packet of the reply but its last
// (the name packets of protocol/user_names.h, when they follow, are part of
// the same reply). A reader takes ids up to the first zero id of each
// packet while `more` is set; a reply of up to kIdsPerPacket ids is one id
// packet, as it always was.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/packet.h"

namespace orvex {

// idListPackets: the id packets for ids (none 0), in their order; at least
// one packet, its payload all zero when ids is empty. namesFollow: the last
// id packet keeps `more` set, since name packets come after it.
std::vector<Packet> idListPackets(const std::vector<int32_t>& ids, int32_t serverId, int32_t requester,
                                  bool namesFollow);

}  // namespace orvex
