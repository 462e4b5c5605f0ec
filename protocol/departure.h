// The departure notice: when a client's connection to the server ends, the
// server sends the other end of each of its calls an END_CALL from the
// departed id. The notice carries a marker and the reason in its payload, so
// that a client can tell it from the peer's own hang-up (a client's END_CALL
// has a zero payload and never carries the marker):
//
//   payload 0..7  kDepartureMarker
//   payload 8     the reason (DepartureReason)
//
// A client that knows nothing of the marker takes the notice as any END_CALL.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/packet.h"

namespace orvex {

inline constexpr char kDepartureMarker[8] = {'O', 'V', 'G', 'O', 'N', 'E', '0', '1'};

enum class DepartureReason : uint8_t {
  kOther = 0,               // a reason this program does not know (a newer server's)
  kConnectionEnded = 1,     // its connection to the server ended
  kCertificateRevoked = 2,  // the server closed it: a reload's CRL revokes its certificate
  kRelayFault = 3,          // its packets between two servers of a cluster were lost or repeated
  kNodeGone = 4,            // the server of a cluster it was connected to is gone
  kStalled = 5,             // the server cut it off: it took nothing the server sent for too long
};

// markDeparture: writes the marker and reason into p's payload (bytes 0..8).
// reason is never kOther.
void markDeparture(Packet& p, DepartureReason reason);

// departureNotice: the END_CALL from the departed client from to to,
// marked with reason (never kOther).
Packet departureNotice(int32_t from, int32_t to, DepartureReason reason);

// departureOf: the reason a byte on the wire names; kOther for 0 and for a
// byte this program does not know (a newer server's).
DepartureReason departureOf(uint8_t byte);

// readDeparture: whether p is a departure notice (an END_CALL whose payload
// starts with the marker); reason then gets the reason, kOther for a byte
// this program does not know. False, and reason untouched, otherwise.
bool readDeparture(const Packet& p, DepartureReason& reason);

// departureText: a few words for a reason, for a log line or a screen.
const char* departureText(DepartureReason reason);

}  // namespace orvex
