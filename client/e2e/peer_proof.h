// PeerProof: what an authenticated channel proved of its peer once it was
// established: the facts that the pin check, the screen's Peer line and a
// conference's roster are made from.
#pragma once

#include <optional>
#include <string>

#include "client/e2e/e2e_channel.h"
#include "client/e2e/e2e_policy.h"

namespace orvex {

struct PeerProof {
  std::string name;    // the commonName of its verified certificate, as is
  std::string issuer;  // the commonName of the CA that issued it
  std::string code;    // the code both ends show
  std::string pin;     // keyPin of its certificate
  std::string certificateDer;
  ChannelChecks checks;
};

// proofOf: the channel's proof once its handshake was accepted (kept after
// the channel ends); none before.
inline std::optional<PeerProof> proofOf(const E2eChannel& channel) {
  if (channel.code().empty()) return std::nullopt;
  PeerProof p;
  p.name = channel.peerName();
  p.issuer = channel.issuerName();
  p.code = channel.code();
  p.pin = channel.peerKeyPin();
  p.certificateDer = channel.peerCertificateDer();
  p.checks.nameChecked = channel.nameChecked();
  p.checks.revocationChecked = channel.revocationChecked();
  p.checks.crlExpired = channel.crlExpired();
  return p;
}

}  // namespace orvex
