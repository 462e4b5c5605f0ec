/*
 * Builds the Session for each way a call can be protected and picks the name shown for its peer.
 * Each maker allocates without throwing and returns null if an allocation yields nothing, the
 * unique_ptrs freeing whatever was already built, so a Session that comes back has its protection
 * set.
 */
#include "client/call/session.h"

#include <new>
#include <utility>

#include "client/call/authenticated_protection.h"
#include "client/call/keystream_protection.h"
#include "client/keystream/keystream_offer.h"

namespace orvex {

std::string Session::displayName() const {
  if (!verifiedName.empty()) return verifiedName;
  if (!listedName.empty()) return listedName;
  return "client#" + std::to_string(peerId);
}

namespace {

// A null cipher is passed on as null, so callers hand over their allocation unchecked. No
// acceptance is needed here: connected() holds at once.
std::unique_ptr<Session> withCipher(int32_t peerId, std::unique_ptr<encryptor> cipher) {
  if (!cipher) return nullptr;
  std::unique_ptr<Session> s(new (std::nothrow) Session());
  if (!s) return nullptr;
  s->peerId = peerId;
  s->peer.id = peerId;
  s->protection.reset(new (std::nothrow) KeystreamProtection(std::move(cipher)));
  if (!s->protection) return nullptr;
  return s;
}

}  // namespace

std::unique_ptr<Session> makeSharedKeystreamSession(int32_t peerId) {
  return withCipher(peerId, std::unique_ptr<encryptor>(new (std::nothrow) encryptor()));
}

std::unique_ptr<Session> makeCallKeystreamSession(int32_t peerId, const unsigned char nonce[16], bool asCaller) {
  unsigned char send[16];
  unsigned char recv[16];
  // Both ends use the same nonce with opposite asCaller, so one end's send counters are the
  // other's recv counters.
  deriveCallCounters(nonce, asCaller, send, recv);
  return withCipher(peerId, std::unique_ptr<encryptor>(new (std::nothrow) encryptor(send, recv)));
}

std::unique_ptr<Session> makeAuthenticatedSession(std::shared_ptr<const E2eContext> context, const E2ePeer& peer,
                                                  E2eRole role, std::chrono::milliseconds handshakeLimit) {
  std::unique_ptr<Session> s(new (std::nothrow) Session());
  if (!s) return nullptr;
  // Both ends check the certificate against the name the server listed for
  // the id: the caller's list, the callee's call request.
  std::unique_ptr<E2eChannel> channel(new (std::nothrow) E2eChannel(std::move(context), role, peer.name));
  if (!channel) return nullptr;
  s->protection.reset(new (std::nothrow) AuthenticatedProtection(std::move(channel)));
  if (!s->protection) return nullptr;
  s->peerId = peer.id;
  // displayName() does not read peer.name: until listedName or verifiedName is set, peer 7 shows
  // as "client#7".
  s->peer = peer;
  s->deadline = std::chrono::steady_clock::now() + handshakeLimit;
  return s;
}

}  // namespace orvex
