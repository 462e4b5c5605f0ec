/*
 * Writes and recognises the marked END_CALL that tells a departed client from a peer's own
 * hang-up. The marker comes first in the payload and the reason byte right after it; both reading
 * and other packets' reason bytes go through departureOf, so unknown values end up as kOther.
 */
#include "protocol/departure.h"

#include <cstring>

namespace orvex {

void markDeparture(Packet& p, DepartureReason reason) {
  std::memcpy(p.payload, kDepartureMarker, sizeof kDepartureMarker);
  p.payload[sizeof kDepartureMarker] = static_cast<uint8_t>(reason);
}

Packet departureNotice(int32_t from, int32_t to, DepartureReason reason) {
  Packet p = makePacket(END_CALL, from, to);
  markDeparture(p, reason);
  return p;
}

DepartureReason departureOf(uint8_t byte) {
  // Only the bytes listed are cast, so a new reason needs a case here as well as in the enum;
  // until then it reads as kOther.
  switch (byte) {
    case static_cast<uint8_t>(DepartureReason::kConnectionEnded):
    case static_cast<uint8_t>(DepartureReason::kCertificateRevoked):
    case static_cast<uint8_t>(DepartureReason::kRelayFault):
    case static_cast<uint8_t>(DepartureReason::kNodeGone):
    case static_cast<uint8_t>(DepartureReason::kStalled):
      return static_cast<DepartureReason>(byte);
    default:
      return DepartureReason::kOther;
  }
}

bool readDeparture(const Packet& p, DepartureReason& reason) {
  // The type is tested first, since the payload of another type could begin with the same eight
  // bytes.
  if (p.type != END_CALL) return false;
  if (std::memcmp(p.payload, kDepartureMarker, sizeof kDepartureMarker) != 0) return false;
  reason = departureOf(p.payload[sizeof kDepartureMarker]);
  return true;
}

const char* departureText(DepartureReason reason) {
  switch (reason) {
    case DepartureReason::kConnectionEnded:
      return "its connection to the server ended";
    case DepartureReason::kCertificateRevoked:
      return "its certificate was revoked";
    case DepartureReason::kRelayFault:
      return "packets between the servers were lost or repeated";
    case DepartureReason::kNodeGone:
      return "the server it was connected to is gone";
    case DepartureReason::kStalled:
      return "it stopped taking what the server sent";
    case DepartureReason::kOther:
    default:
      return "it left the server";
  }
}

}  // namespace orvex
