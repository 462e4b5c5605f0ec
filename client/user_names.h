// The names beside the ids of the user list. A client asks for them with
// kNamesMarker at the start of its USER_LIST request's payload; a server
// that knows the marker follows the id packet with name packets, each
// starting with a zero word (so that a reader of ids takes none from it) and
// the marker. A server that does not know the marker sends the id packet
// alone, and the list then shows bare ids.
//
// Name packet payload, from byte 12: entries of id (4 bytes big-endian,
// never 0), len (1 byte, 0..64) and len bytes of the certificate's common
// name; the entries end at an id of 0 or when fewer than 5 bytes remain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "protocol/packet.h"

namespace orvex {

// Last byte: the version of the encoding.
constexpr unsigned char kNamesMarker[8] = {'O', 'V', 'N', 'A', 'M', 'E', 'S', '1'};
constexpr std::size_t kNamesMarkerSize = 8;
constexpr std::size_t kNameEntriesOffset = 4 + kNamesMarkerSize;  // 12
// At most this many characters of a name are shown.
constexpr std::size_t kMaxShownName = 64;

// isNamePacket: true when p's payload is a name packet (a zero word, then
// the marker).
bool isNamePacket(const Packet& p);

// readNamePacket: adds the entries of a name packet to names (id -> name as
// shown, see printableName). An entry that would run past the payload ends
// the reading; what was read before it is kept. A later entry for the same
// id replaces an earlier one.
void readNamePacket(const Packet& p, std::map<int32_t, std::string>& names);

// printableName: the name as the console shows it: bytes 0x20..0x7e kept,
// every other byte shown as '?', at most kMaxShownName characters.
std::string printableName(const uint8_t* bytes, std::size_t n);

}  // namespace orvex
