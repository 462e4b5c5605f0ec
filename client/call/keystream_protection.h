// KeystreamProtection: the older modes of a call behind CallProtection: the
// shared keystream or the call's own, AES-128 in counter mode from the
// precomputed keystream (client/encryptor.h). Nothing authenticates them:
// the relay and any client with the shared key can read and change them.
#pragma once

#include <memory>

#include "client/call/call_protection.h"
#include "client/keystream/encryptor.h"

namespace orvex {

class KeystreamProtection final : public CallProtection {
 public:
  // cipher: the call's keystream (not null).
  explicit KeystreamProtection(std::unique_ptr<encryptor> cipher) : cipher_(std::move(cipher)) {}

  E2eStep start() override { return established(); }
  // open: decrypts the payload's first len bytes rounded up to whole blocks
  // and gives its text (up to a zero byte) as one line.
  E2eStep open(const uint8_t* payload, std::size_t len) override;
  // seal: encrypts at most kPayloadSize bytes of data in place (rounded up
  // to whole blocks) and gives them as one payload.
  E2eStep seal(unsigned char* data, std::size_t len) override;
  E2eStep close() override { return established(); }
  E2eStep transportEnded() override { return established(); }
  E2eState state() const override { return E2eState::kEstablished; }
  bool needsAcceptance() const override { return false; }
  std::optional<PeerProof> proof() const override { return std::nullopt; }
  KeystreamPositions positions() const override;
  std::unique_ptr<E2eChannel> takeChannel() override { return nullptr; }

 private:
  static E2eStep established();
  std::unique_ptr<encryptor> cipher_;
};

}  // namespace orvex
