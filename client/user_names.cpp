#include "client/user_names.h"

#include <algorithm>
#include <cstring>

namespace orvex {

namespace {

constexpr std::size_t kEntryHeader = 5;  // id and len

}  // namespace

bool isNamePacket(const Packet& p) {
  return loadBe32(p.payload) == 0 &&
         std::memcmp(p.payload + 4, kNamesMarker, kNamesMarkerSize) == 0;
}

void readNamePacket(const Packet& p, std::map<int32_t, std::string>& names) {
  if (!isNamePacket(p)) return;
  std::size_t at = kNameEntriesOffset;
  while (kPayloadSize - at >= kEntryHeader) {
    const int32_t id = loadBe32(p.payload + at);
    if (id == 0) return;
    const std::size_t len = p.payload[at + 4];
    at += kEntryHeader;
    // A server never splits an entry; one that claims more bytes than the
    // payload holds is not trusted, nor anything after it.
    if (len > kPayloadSize - at) return;
    names[id] = printableName(p.payload + at, len);
    at += len;
  }
}

std::string printableName(const uint8_t* bytes, std::size_t n) {
  std::string shown;
  if (bytes == nullptr) return shown;
  n = std::min(n, kMaxShownName);
  shown.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = bytes[i];
    // A certificate may hold anything; only plain printable characters
    // reach the terminal, so no name can move the cursor or change colours.
    shown += c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '?';
  }
  return shown;
}

}  // namespace orvex
