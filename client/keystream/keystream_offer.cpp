/*
 * Turns one call nonce into two counter spaces, assigned so that one end's send space is the other
 * end's receive space.
 */
#include "client/keystream/keystream_offer.h"

#include <openssl/rand.h>

#include <cstring>

namespace orvex {

void deriveDirectionCounter(const unsigned char nonce[16], KeystreamDirection d, unsigned char out[16]) {
  std::memcpy(out, nonce, 12);
  const unsigned char directionBit = d == KeystreamDirection::kCalleeToCaller ? 0x40 : 0x00;
  // The mask drops the nonce's own top two bits before the fixed ones go in: a first byte of 0xff
  // becomes 0xbf for caller to callee and 0xff for the reverse.
  out[0] = static_cast<unsigned char>((out[0] & 0x3f) | 0x80 | directionBit);
  std::memset(out + 12, 0, 4);
}

bool makeCallNonce(unsigned char nonce[16]) {
  if (RAND_bytes(nonce, kNonceSize) != 1) {
    std::memset(nonce, 0, kNonceSize);
    return false;
  }
  return true;
}

bool hasKeystreamMarker(const unsigned char* payload) {
  return std::memcmp(payload, kKeystreamMarker, kMarkerSize) == 0;
}

void deriveCallCounters(const unsigned char nonce[16], bool asCaller, unsigned char send[16], unsigned char recv[16]) {
  deriveDirectionCounter(nonce, KeystreamDirection::kCallerToCallee, asCaller ? send : recv);
  deriveDirectionCounter(nonce, KeystreamDirection::kCalleeToCaller, asCaller ? recv : send);
}

}  // namespace orvex
