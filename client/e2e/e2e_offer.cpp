/*
 * Writes and reads the end-to-end offer in place in a raw call payload: the caller marks it, the
 * callee reads it and accepts or declines in the same buffer, and the caller reads the result. No
 * length is passed, so each buffer must hold at least 40 bytes.
 */
#include "client/e2e/e2e_offer.h"

#include <algorithm>
#include <cstring>

#include "client/keystream/keystream_offer.h"

namespace orvex {

namespace {

bool markerAt(const unsigned char* payload, const unsigned char (&marker)[8]) {
  return std::memcmp(payload + kE2eMarkerOffset, marker, kE2eMarkerSize) == 0;
}

}  // namespace

void writeE2eOffer(unsigned char* payload) { std::memcpy(payload + kE2eMarkerOffset, kE2eOfferMarker, kE2eMarkerSize); }

CallOffer readCallOffer(const unsigned char* payload) {
  CallOffer offer;
  offer.authenticated = markerAt(payload, kE2eOfferMarker);
  offer.keystream = hasKeystreamMarker(payload);
  return offer;
}

void acceptE2eOffer(unsigned char* payload) {
  std::memset(payload, 0, kKeystreamAreaSize);
  std::memcpy(payload + kE2eMarkerOffset, kE2eAnswerMarker, kE2eMarkerSize);
}

void declineE2eOffer(unsigned char* payload) { std::memset(payload + kE2eMarkerOffset, 0, kE2eMarkerSize); }

AnsweredProtection readCallAnswer(const unsigned char* payload) {
  // Tested first, so this marker decides alone. An echoed offer marker does not match and falls
  // through to the keystream tests.
  if (markerAt(payload, kE2eAnswerMarker)) return AnsweredProtection::kAuthenticated;
  const unsigned char* nonce = payload + kNonceOffset;
  const bool hasNonce = std::any_of(nonce, nonce + kNonceSize, [](unsigned char b) { return b != 0; });
  if (hasKeystreamMarker(payload) && hasNonce) return AnsweredProtection::kPerCallKeystream;
  return AnsweredProtection::kSharedKeystream;
}

}  // namespace orvex
