/*
 * Hands outgoing lines and proof requests to the channel while it is held.
 */
#include "client/call/authenticated_protection.h"

#include <string_view>

namespace orvex {

E2eStep AuthenticatedProtection::seal(unsigned char* data, std::size_t len) {
  std::string_view text(reinterpret_cast<const char*>(data), len);
  // Drops one newline at most: two at the end leave one.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return channel_ ? channel_->sendLine(text) : spent();
}

std::optional<PeerProof> AuthenticatedProtection::proof() const {
  if (!channel_) return std::nullopt;
  return proofOf(*channel_);
}

}  // namespace orvex
