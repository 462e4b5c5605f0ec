// AuthenticatedProtection: an authenticated call behind CallProtection: the
// E2eChannel (TLS 1.3 between the two clients, both certificates verified,
// the peer pinned by the Client once proven).
#pragma once

#include <memory>

#include "client/call/call_protection.h"

namespace orvex {

class AuthenticatedProtection final : public CallProtection {
 public:
  // channel: this end of the call (not null).
  explicit AuthenticatedProtection(std::unique_ptr<E2eChannel> channel) : channel_(std::move(channel)) {}

  // After takeChannel the protection is spent: its steps give nothing and
  // its state is kClosed.
  E2eStep start() override { return channel_ ? channel_->start() : spent(); }
  E2eStep open(const uint8_t* payload, std::size_t len) override {
    return channel_ ? channel_->feed(payload, len) : spent();
  }
  // seal: the line as one chat message of the channel, its trailing
  // newline dropped (the channel's messages carry their own); data is not
  // changed.
  E2eStep seal(unsigned char* data, std::size_t len) override;
  E2eStep close() override { return channel_ ? channel_->close() : spent(); }
  E2eStep transportEnded() override { return channel_ ? channel_->transportEnded() : spent(); }
  E2eState state() const override { return channel_ ? channel_->state() : E2eState::kClosed; }
  bool needsAcceptance() const override { return true; }
  std::optional<PeerProof> proof() const override;
  KeystreamPositions positions() const override { return {}; }
  std::unique_ptr<E2eChannel> takeChannel() override { return std::move(channel_); }

 private:
  static E2eStep spent() {
    E2eStep step;
    step.state = E2eState::kClosed;
    return step;
  }
  std::unique_ptr<E2eChannel> channel_;
};

}  // namespace orvex
