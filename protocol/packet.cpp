/*
 * Reads and writes a Packet's header fields byte by byte at their offsets, so ids and length keep
 * their wire order whatever the host's own.
 */
#include "protocol/packet.h"

namespace orvex {

namespace {
const uint8_t* field(const Packet& p, std::size_t off) { return asBytes(p) + off; }
uint8_t* field(Packet& p, std::size_t off) { return asBytes(p) + off; }
}  // namespace

int32_t getSrc(const Packet& p) { return loadBe32(field(p, offsetof(Packet, src))); }
int32_t getDest(const Packet& p) { return loadBe32(field(p, offsetof(Packet, dest))); }
void setSrc(Packet& p, int32_t id) { storeBe32(field(p, offsetof(Packet, src)), id); }
void setDest(Packet& p, int32_t id) { storeBe32(field(p, offsetof(Packet, dest)), id); }

int32_t rawSrc(const Packet& p) {
  int32_t v;
  // On a little-endian host an id of 1, stored as 00 00 00 01, reads here as 16777216, where
  // getSrc gives 1.
  std::memcpy(&v, field(p, offsetof(Packet, src)), sizeof v);
  return v;
}
int32_t rawDest(const Packet& p) {
  int32_t v;
  std::memcpy(&v, field(p, offsetof(Packet, dest)), sizeof v);
  return v;
}

Packet makePacket(uint8_t type, int32_t src, int32_t dest, uint8_t status) {
  // Zeroed first, so the fields not set below never carry indeterminate memory.
  Packet p = zeroPacket();
  p.type = type;
  p.status = status;
  setSrc(p, src);
  setDest(p, dest);
  return p;
}

uint16_t getLength(const Packet& p) {
  const uint8_t* b = field(p, offsetof(Packet, length));
  // Bytes f0 03 give 0xf0 | 0x300 = 1008; b[1] widens to int before the shift, so no bits are
  // lost.
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
void setLength(Packet& p, uint16_t n) {
  uint8_t* b = field(p, offsetof(Packet, length));
  b[0] = static_cast<uint8_t>(n & 0xff);
  b[1] = static_cast<uint8_t>(n >> 8);
}

}  // namespace orvex
