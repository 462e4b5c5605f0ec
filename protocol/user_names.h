// Names in the user list: a client that wants them marks its USER_LIST
// request; the server then follows the id packet of its reply with packets
// that map each listed id to the common name of that client's certificate.
//
// Each name packet is a USER_LIST packet of the same reply (status 1, `more`
// 1 on all but the last) whose payload starts with a zero id, so a reader
// that takes ids up to the first zero takes none from it, then the marker,
// then entries: id (4 bytes, big-endian, never 0), length (1 byte, at most
// kMaxNameBytes), the name's bytes. Entries end at a zero id or when fewer
// than 5 bytes are left; an entry never spans two packets. A server that
// knows nothing of names ignores the marker, and the client shows bare ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/packet.h"

namespace orvex {

// kNamesMarker: the 8 bytes at the start of a marked request's payload and
// after the zero id of a name packet.
inline constexpr char kNamesMarker[8] = {'O', 'V', 'N', 'A', 'M', 'E', 'S', '1'};
inline constexpr std::size_t kMaxNameBytes = 64;

// markNamesRequest / asksForNames: the marker in a USER_LIST request.
void markNamesRequest(Packet& request);
bool asksForNames(const Packet& request);

// namePackets: the name packets for names (id, name; names longer than
// kMaxNameBytes are cut), src = serverId and dest = requester, `more` set
// on all but the last. At least one packet, empty when names is.
std::vector<Packet> namePackets(const std::vector<std::pair<int32_t, std::string>>& names,
                                int32_t serverId, int32_t requester);

// readNamePacket: adds the entries of a name packet to names; false (and
// nothing added) when p is not a name packet.
bool readNamePacket(const Packet& p, std::map<int32_t, std::string>& names);

}  // namespace orvex
