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

bool readDeparture(const Packet& p, DepartureReason& reason) {
  if (p.type != END_CALL) return false;
  if (std::memcmp(p.payload, kDepartureMarker, sizeof kDepartureMarker) != 0) return false;
  switch (p.payload[sizeof kDepartureMarker]) {
    case static_cast<uint8_t>(DepartureReason::kConnectionEnded):
      reason = DepartureReason::kConnectionEnded;
      break;
    case static_cast<uint8_t>(DepartureReason::kCertificateRevoked):
      reason = DepartureReason::kCertificateRevoked;
      break;
    case static_cast<uint8_t>(DepartureReason::kRelayFault):
      reason = DepartureReason::kRelayFault;
      break;
    case static_cast<uint8_t>(DepartureReason::kNodeGone):
      reason = DepartureReason::kNodeGone;
      break;
    default:
      reason = DepartureReason::kOther;
      break;
  }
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
    case DepartureReason::kOther:
    default:
      return "it left the server";
  }
}

}  // namespace orvex
