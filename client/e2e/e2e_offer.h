// The negotiation of an authenticated end-to-end call, carried in the CALL
// payload beside the keystream offer of client/keystream_offer.h.
//
// Payload bytes of the caller's CALL (the server passes them on unchanged in
// the CALL_REQUEST):
//   0..7    kKeystreamMarker when the caller offers fresh keystreams, else 0
//   8..31   0
//   32..39  kE2eOfferMarker when the caller offers an authenticated call
//
// The callee answers with the packet it received (a callee of the previous
// version does exactly that, adding only its keystream nonce at 8..23), so an
// answer that still holds kE2eOfferMarker is an echo by a callee that does not
// know the offer. A callee of this version that takes the offer writes
// kE2eAnswerMarker at 32..39 and clears bytes 0..31, so that no keystream is
// agreed beside it; one that does not take it clears 32..39 and leaves the
// keystream answer as it is. A plain peer leaves everything zero.
#pragma once

#include <cstddef>

namespace orvex {

// Last byte: the version of the offer and of the answer.
constexpr unsigned char kE2eOfferMarker[8] = {'O', 'V', 'E', '2', 'E', 'T', 'L', '1'};
constexpr unsigned char kE2eAnswerMarker[8] = {'O', 'V', 'E', '2', 'E', 'T', 'A', '1'};
constexpr std::size_t kE2eMarkerOffset = 32;
constexpr std::size_t kE2eMarkerSize = 8;
// The bytes before the e2e marker: the keystream offer and its answer.
constexpr std::size_t kKeystreamAreaSize = kE2eMarkerOffset;

// How the two ends of a call protect it, as the caller reads the answer
// (the kind the answer names; the Session holds the CallProtection itself).
enum class AnsweredProtection {
  kAuthenticated,     // TLS 1.3 between the two clients (E2eChannel)
  kPerCallKeystream,  // the keystream offer was taken: fresh keystreams from the nonce
  kSharedKeystream,   // neither was taken: the deployment's shared keystream
};

// What a callee finds in a CALL_REQUEST payload.
struct CallOffer {
  bool authenticated = false;  // kE2eOfferMarker at 32..39
  bool keystream = false;      // kKeystreamMarker at 0..7
};

// writeE2eOffer: puts kE2eOfferMarker at 32..39 of a CALL payload (at least
// 40 bytes); the other bytes are left as they are, the keystream offer
// included.
void writeE2eOffer(unsigned char* payload);

// readCallOffer: the offers in a CALL_REQUEST payload (at least 40 bytes).
CallOffer readCallOffer(const unsigned char* payload);

// acceptE2eOffer: turns a received CALL_REQUEST payload into the answer of a
// callee that takes the authenticated call: bytes 0..31 zero, kE2eAnswerMarker
// at 32..39.
void acceptE2eOffer(unsigned char* payload);

// declineE2eOffer: clears 32..39 of a received CALL_REQUEST payload, for a
// callee that answers with one of the older modes; the keystream answer at
// 0..23 is left to the keystream negotiation.
void declineE2eOffer(unsigned char* payload);

// readCallAnswer: the protection that the callee's answer (the payload of
// the CALL with status 1, at least 40 bytes) agrees to. kAuthenticated only
// for kE2eAnswerMarker; kPerCallKeystream for the keystream marker with a
// nonce that is not all zero; otherwise kSharedKeystream.
AnsweredProtection readCallAnswer(const unsigned char* payload);

}  // namespace orvex
