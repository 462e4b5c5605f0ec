// Session: this client's state for one call: the peer, and how the two ends
// protect what they say to each other: either the keystream cipher of the
// older modes (about 4 MiB, built on the heap from keystreamAllocate) or the
// authenticated E2eChannel. Owned by the Client's `session` field; the
// listener thread builds it when a call is set up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "client/e2e_channel.h"
#include "client/e2e_policy.h"
#include "client/encryptor.h"

namespace orvex {

struct Session {
  int32_t peerId = 0;  // client id of the other end, host order
  // The keystream of an older-mode call; null in an authenticated call.
  std::unique_ptr<encryptor> cipher;
  // The channel of an authenticated call; null in an older-mode call.
  std::unique_ptr<E2eChannel> channel;
  // The peer as known before the handshake (its id, its listed name).
  E2ePeer peer;
  // Authenticated call: both certificates and the pin were accepted; only
  // then are lines sent or shown and the call counts as connected.
  bool accepted = false;
  // Authenticated call: when a handshake not accepted by then is given up.
  std::chrono::steady_clock::time_point deadline;

  // connected: the call is set up for chat.
  bool connected() const { return !channel || accepted; }

  // displayName: the name to show for the peer: verifiedName when there is
  // one, else listedName, else "client#N" with peerId.
  std::string displayName() const;
  // listedName: the peer's name in the last user list before the call, as
  // shown there (printable); empty when the list had none.
  std::string listedName;
  // verifiedName: the peer's name as an authenticated call has proven it
  // (printable); empty while no such proof exists.
  std::string verifiedName;
};

// makeSharedKeystreamSession: a Session on the shared keystream, peerId set.
// Null only when memory runs out.
std::unique_ptr<Session> makeSharedKeystreamSession(int32_t peerId);

// makeCallKeystreamSession: a Session whose two directions use the counter
// spaces derived from the call nonce; asCaller says which end this client is
// (the caller sends in the caller-to-callee space). Null only when memory
// runs out.
std::unique_ptr<Session> makeCallKeystreamSession(int32_t peerId, const unsigned char nonce[16],
                                                  bool asCaller);

// makeAuthenticatedSession: a Session holding a new E2eChannel for peer in
// the given role; the channel checks the peer's certificate name against
// peer.name, the name the server listed for the id (none: the channel
// notes that no name was checked). Null only when memory runs out.
std::unique_ptr<Session> makeAuthenticatedSession(std::shared_ptr<const E2eContext> context,
                                                  const E2ePeer& peer, E2eRole role,
                                                  std::chrono::milliseconds handshakeLimit);

}  // namespace orvex
