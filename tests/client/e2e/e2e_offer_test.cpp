// The offer of an authenticated call beside today's keystream offer: what
// every kind of callee answers, and what the caller reads from it.
#include "client/e2e/e2e_offer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "client/keystream/keystream_offer.h"
#include "protocol/packet.h"

namespace orvex {
namespace {

using Payload = std::array<unsigned char, kPayloadSize>;

Payload zeros() {
  Payload p;
  p.fill(0);
  return p;
}

// The caller's CALL payload: the keystream offer when it has the shared key,
// the authenticated offer when it can make such calls.
Payload callPayload(bool keystream, bool authenticated) {
  Payload p = zeros();
  if (keystream) std::memcpy(p.data(), kKeystreamMarker, kMarkerSize);
  if (authenticated) writeE2eOffer(p.data());
  return p;
}

// What a callee of the previous version answers: the received payload, with
// a fresh nonce after the keystream marker when it found one.
Payload previousVersionAnswer(Payload p) {
  if (hasKeystreamMarker(p.data())) {
    for (int i = 0; i < kNonceSize; ++i) p[kNonceOffset + i] = static_cast<unsigned char>(0xa0 + i);
  }
  return p;
}

// What a callee of the version before the keystream offer answers: the
// payload as it came.
Payload plainAnswer(Payload p) { return p; }

// What a callee of this version answers.
Payload currentAnswer(Payload p, bool takesAuthenticated) {
  if (readCallOffer(p.data()).authenticated && takesAuthenticated) {
    acceptE2eOffer(p.data());
    return p;
  }
  declineE2eOffer(p.data());
  return previousVersionAnswer(p);
}

TEST(E2eOffer, OfferLeavesTheKeystreamOfferWhereOldCalleesLook) {
  Payload p = callPayload(true, true);
  EXPECT_TRUE(hasKeystreamMarker(p.data()));
  EXPECT_TRUE(
      std::all_of(p.begin() + kMarkerSize, p.begin() + kE2eMarkerOffset, [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(std::memcmp(p.data() + kE2eMarkerOffset, "OVE2ETL1", 8), 0);
  EXPECT_TRUE(
      std::all_of(p.begin() + kE2eMarkerOffset + kE2eMarkerSize, p.end(), [](unsigned char b) { return b == 0; }));
  const CallOffer offer = readCallOffer(p.data());
  EXPECT_TRUE(offer.authenticated);
  EXPECT_TRUE(offer.keystream);
}

TEST(E2eOffer, EveryPairingReadsAsTheRightProtection) {
  struct Row {
    const char* name;
    Payload answer;
    AnsweredProtection expected;
  };
  const Row rows[] = {
      {"current callee takes it", currentAnswer(callPayload(true, true), true), AnsweredProtection::kAuthenticated},
      {"current callee, offer without keystream", currentAnswer(callPayload(false, true), true),
       AnsweredProtection::kAuthenticated},
      {"current callee declines", currentAnswer(callPayload(true, true), false), AnsweredProtection::kPerCallKeystream},
      {"previous version echoes the offer", previousVersionAnswer(callPayload(true, true)),
       AnsweredProtection::kPerCallKeystream},
      {"previous version, no keystream offered", previousVersionAnswer(callPayload(false, true)),
       AnsweredProtection::kSharedKeystream},
      {"plain peer echoes both offers", plainAnswer(callPayload(true, true)), AnsweredProtection::kSharedKeystream},
      {"plain peer with a zero payload", zeros(), AnsweredProtection::kSharedKeystream},
      {"server dropped the offer", previousVersionAnswer(zeros()), AnsweredProtection::kSharedKeystream},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(readCallAnswer(row.answer.data()), row.expected);
  }
}

TEST(E2eOffer, AcceptingClearsTheKeystreamAnswer) {
  Payload p = previousVersionAnswer(callPayload(true, true));
  acceptE2eOffer(p.data());
  EXPECT_TRUE(std::all_of(p.begin(), p.begin() + kKeystreamAreaSize, [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(std::memcmp(p.data() + kE2eMarkerOffset, kE2eAnswerMarker, kE2eMarkerSize), 0);
  // Not read as an offer by anyone, nor as a keystream answer.
  EXPECT_FALSE(readCallOffer(p.data()).authenticated);
  EXPECT_FALSE(readCallOffer(p.data()).keystream);
}

TEST(E2eOffer, CalleeReadsWhatTheCallerOffered) {
  struct Row {
    const char* name;
    Payload payload;
    bool authenticated;
    bool keystream;
  };
  Payload otherVersion = callPayload(true, false);
  std::memcpy(otherVersion.data() + kE2eMarkerOffset, "OVE2ETL2", 8);
  const Row rows[] = {
      {"both offers", callPayload(true, true), true, true},
      {"authenticated only", callPayload(false, true), true, false},
      {"keystream only (previous version)", callPayload(true, false), false, true},
      {"plain caller", zeros(), false, false},
      {"an answer marker is no offer", currentAnswer(callPayload(true, true), true), false, false},
      {"another version of the offer", otherVersion, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CallOffer offer = readCallOffer(row.payload.data());
    EXPECT_EQ(offer.authenticated, row.authenticated);
    EXPECT_EQ(offer.keystream, row.keystream);
  }
}

}  // namespace
}  // namespace orvex
