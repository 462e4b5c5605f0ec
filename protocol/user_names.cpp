/*
 * Carries user names inside USER_LIST packets, behind a marker that sets them apart from plain id
 * lists. A request bears the marker at the start of its payload; a name packet bears it after four
 * zero bytes. namePackets packs entries into as many packets as they need, and readNamePacket
 * merges one packet at a time into the caller's map.
 */
#include "protocol/user_names.h"

#include <algorithm>
#include <cstring>

namespace orvex {

namespace {

// Entries start at byte 12: four bytes of zero id and the eight marker bytes.
constexpr std::size_t kEntriesAt = 4 + sizeof kNamesMarker;
constexpr std::size_t kEntryHead = 5;

}  // namespace

void markNamesRequest(Packet& request) {
  std::memcpy(request.payload, kNamesMarker, sizeof kNamesMarker);
}

bool asksForNames(const Packet& request) {
  return std::memcmp(request.payload, kNamesMarker, sizeof kNamesMarker) == 0;
}

std::vector<Packet> namePackets(const std::vector<std::pair<int32_t, std::string>>& names,
                                int32_t serverId, int32_t requester) {
  std::vector<Packet> out;
  auto start = [&] {
    Packet p = zeroPacket();
    p.type = USER_LIST;
    p.status = 1;
    setSrc(p, serverId);
    setDest(p, requester);
    std::memcpy(p.payload + 4, kNamesMarker, sizeof kNamesMarker);
    out.push_back(p);
  };
  start();
  std::size_t at = kEntriesAt;
  for (const auto& [id, name] : names) {
    // A zero id ends the entries for the reader, so writing one would hide the names after it.
    if (id == 0) continue;
    const std::size_t len = std::min(name.size(), kMaxNameBytes);
    // An entry that does not fit opens a new packet. A 10-byte name takes 5 + 10 = 15 bytes, so
    // after a first such entry the next starts at 27.
    if (at + kEntryHead + len > kPayloadSize) {
      start();
      at = kEntriesAt;
    }
    uint8_t* e = out.back().payload + at;
    storeBe32(e, id);
    e[4] = static_cast<uint8_t>(len);
    std::memcpy(e + kEntryHead, name.data(), len);
    at += kEntryHead + len;
  }
  for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i].more = 1;
  return out;
}

bool readNamePacket(const Packet& p, std::map<int32_t, std::string>& names) {
  if (p.type != USER_LIST || loadBe32(p.payload) != 0 ||
      std::memcmp(p.payload + 4, kNamesMarker, sizeof kNamesMarker) != 0) {
    return false;
  }
  std::size_t at = kEntriesAt;
  while (at + kEntryHead <= kPayloadSize) {
    const int32_t id = loadBe32(p.payload + at);
    if (id == 0) break;
    // The entry's own length moves on to the next entry; only the name kept
    // is cut, so a longer one from some other server cannot shift the rest.
    const std::size_t len = p.payload[at + 4];
    if (at + kEntryHead + len > kPayloadSize) break;
    // An id that is already in the map gets its name replaced.
    names[id].assign(reinterpret_cast<const char*>(p.payload + at + kEntryHead),
                     std::min(len, kMaxNameBytes));
    at += kEntryHead + len;
  }
  return true;
}

}  // namespace orvex
