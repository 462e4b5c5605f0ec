#include "client/call/authenticated_protection.h"

#include <string_view>

namespace orvex {

E2eStep AuthenticatedProtection::seal(unsigned char* data, std::size_t len) {
  std::string_view text(reinterpret_cast<const char*>(data), len);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return channel_->sendLine(text);
}

std::optional<PeerProof> AuthenticatedProtection::proof() const {
  // Set once the handshake was accepted, and kept after the channel ends.
  if (channel_->code().empty()) return std::nullopt;
  PeerProof p;
  p.name = channel_->peerName();
  p.issuer = channel_->issuerName();
  p.code = channel_->code();
  p.pin = channel_->peerKeyPin();
  p.checks.nameChecked = channel_->nameChecked();
  p.checks.revocationChecked = channel_->revocationChecked();
  p.checks.crlExpired = channel_->crlExpired();
  return p;
}

}  // namespace orvex
