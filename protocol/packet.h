// The one record on the wire: exactly 1024 bytes, a 16-byte header and a
// 1008-byte payload. Both programs build and read packets only through this
// header, so the byte order of every field is decided in one place.
//
// src and dest travel big-endian; length travels little-endian and is never
// converted like the ids. The accessors below do the conversions, so code
// that uses them never has to know which field is which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvex {

constexpr std::size_t kPacketSize = 1024;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kPayloadSize = kPacketSize - kHeaderSize;  // 1008
constexpr std::size_t kIdsPerPacket = kPayloadSize / 4;          // 252

// Message types.
constexpr uint8_t REGISTER = 0;
constexpr uint8_t USER_LIST = 1;
constexpr uint8_t HELLO = 2;
constexpr uint8_t CALL = 3;
constexpr uint8_t CALL_REQUEST = 4;
constexpr uint8_t DATA = 5;
constexpr uint8_t END_CALL = 7;
constexpr uint8_t TERMINATE = 8;
// CRL: a registered client asks for the server's CRLs (protocol/crl_packets.h).
// An older server answers it as an unknown type, with an echo.
constexpr uint8_t CRL = 9;

// kRevokedText: the payload of the TERMINATE (status 0) with which the
// server ends the connection of a client whose certificate a reload has
// revoked; TLS offers no alert once a connection is established. A client
// tells it from the echo of its own TERMINATE, which has status 1.
inline constexpr const char* kRevokedText = "certificate revoked";

// Packet: the wire record. Its in-memory layout is the wire layout (checked
// below), so a Packet can be written and read as its 1024 bytes.
struct Packet {
  uint8_t type;
  uint8_t status;
  uint8_t more;
  uint8_t reserved1;   // byte 3: carried unchanged in replies built from a request
  int32_t src;         // big-endian on the wire and here; use getSrc/setSrc
  int32_t dest;        // big-endian on the wire and here; use getDest/setDest
  uint16_t length;     // little-endian on the wire and here; use getLength/setLength
  uint16_t reserved2;  // bytes 14-15: as byte 3
  uint8_t payload[kPayloadSize];
};

static_assert(sizeof(Packet) == kPacketSize, "Packet must be 1024 bytes");
static_assert(offsetof(Packet, src) == 4, "src at byte 4");
static_assert(offsetof(Packet, dest) == 8, "dest at byte 8");
static_assert(offsetof(Packet, length) == 12, "length at byte 12");
static_assert(offsetof(Packet, payload) == kHeaderSize, "payload at byte 16");

// zeroPacket returns a packet of 1024 zero bytes: a buffer to receive into,
// or the start of bytes laid out by hand. A packet with a type, src and dest
// of its own starts with makePacket (below).
inline Packet zeroPacket() {
  Packet p;
  std::memset(&p, 0, sizeof p);
  return p;
}

// Big-endian 32-bit load and store on raw bytes, the wire form of a client id.
inline int32_t loadBe32(const uint8_t* b) {
  return static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                              (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]));
}
inline void storeBe32(uint8_t* b, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  b[0] = static_cast<uint8_t>(u >> 24);
  b[1] = static_cast<uint8_t>(u >> 16);
  b[2] = static_cast<uint8_t>(u >> 8);
  b[3] = static_cast<uint8_t>(u);
}

// getSrc/getDest: the id in host order. setSrc/setDest: store in wire order.
int32_t getSrc(const Packet& p);
int32_t getDest(const Packet& p);
void setSrc(Packet& p, int32_t id);
void setDest(Packet& p, int32_t id);

// rawSrc/rawDest: the four bytes of the field read as a host-order integer
// without conversion, which is how some traces print an id "as stored".
int32_t rawSrc(const Packet& p);
int32_t rawDest(const Packet& p);

// getLength/setLength: the 16-bit little-endian length field.
uint16_t getLength(const Packet& p);
void setLength(Packet& p, uint16_t n);

// makePacket: a packet built anew: zeros but for type, status, src and dest
// (in wire order). The one way code and tests start a packet of their own.
Packet makePacket(uint8_t type, int32_t src, int32_t dest, uint8_t status = 0);

// asBytes: the packet's 1024 bytes.
inline uint8_t* asBytes(Packet& p) { return reinterpret_cast<uint8_t*>(&p); }
inline const uint8_t* asBytes(const Packet& p) { return reinterpret_cast<const uint8_t*>(&p); }

}  // namespace orvex
