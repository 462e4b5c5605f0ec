// Session: this client's state for one call: the peer, and how the two ends
// protect what they say to each other (CallProtection: the keystream of the
// older modes, about 4 MiB on the heap from keystreamAllocate, or the
// authenticated channel). Owned by the Client's `session` field; the
// listener thread builds it when a call is set up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "client/call/call_protection.h"
#include "client/e2e/e2e_context.h"
#include "client/e2e/e2e_policy.h"

namespace orvex {

struct Session {
  int32_t peerId = 0;  // client id of the other end, host order
  // How the call is protected; never null in an installed Session.
  std::unique_ptr<CallProtection> protection;
  // The peer as known before the handshake (its id, its listed name).
  E2ePeer peer;
  // The peer was proven and accepted (the pin check), for a protection
  // that needs it; only then are lines sent or shown.
  bool accepted = false;
  // A protection that needs acceptance: when a handshake not accepted by
  // then is given up.
  std::chrono::steady_clock::time_point deadline;

  // connected: the call is set up for chat.
  bool connected() const { return !protection->needsAcceptance() || accepted; }

  // displayName: the name to show for the peer: verifiedName when there is
  // one, else listedName, else "client#N" with peerId.
  std::string displayName() const;
  // listedName: the peer's name in the last user list before the call (or
  // the call request), as shown there; empty when there was none.
  std::string listedName;
  // verifiedName: the peer's name as an authenticated call has proven it
  // (as shown); empty while no such proof exists.
  std::string verifiedName;
};

// makeSharedKeystreamSession: a Session on the shared keystream, peerId set.
// Null only when memory runs out.
std::unique_ptr<Session> makeSharedKeystreamSession(int32_t peerId);

// makeCallKeystreamSession: a Session whose two directions use the counter
// spaces derived from the call nonce; asCaller says which end this client is
// (the caller sends in the caller-to-callee space). Null only when memory
// runs out.
std::unique_ptr<Session> makeCallKeystreamSession(int32_t peerId, const unsigned char nonce[16], bool asCaller);

// makeAuthenticatedSession: a Session holding a new E2eChannel for peer in
// the given role; the channel checks the peer's certificate name against
// peer.name, the name the server listed for the id (none: the channel
// notes that no name was checked). Null only when memory runs out.
std::unique_ptr<Session> makeAuthenticatedSession(std::shared_ptr<const E2eContext> context, const E2ePeer& peer,
                                                  E2eRole role, std::chrono::milliseconds handshakeLimit);

}  // namespace orvex
