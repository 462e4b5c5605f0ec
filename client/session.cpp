/*
 * Builds the state of one call, with either a cipher or a channel, and picks the name shown for
 * its peer. The two keystream factories differ only in how they construct the encryptor and share
 * one helper that finishes the Session. The authenticated factory fills its own and leaves
 * accepted false, so connected() stays false at first.
 */
#include "client/session.h"

#include <new>
#include <utility>

#include "client/keystream_offer.h"

namespace orvex {

std::string Session::displayName() const {
  if (!verifiedName.empty()) return verifiedName;
  if (!listedName.empty()) return listedName;
  return "client#" + std::to_string(peerId);
}

namespace {

std::unique_ptr<Session> withCipher(int32_t peerId, std::unique_ptr<encryptor> cipher) {
  // Callers pass the result of a nothrow new unchecked; a failed one is caught here.
  if (!cipher) return nullptr;
  std::unique_ptr<Session> s(new (std::nothrow) Session());
  if (!s) return nullptr;
  s->peerId = peerId;
  s->peer.id = peerId;
  s->cipher = std::move(cipher);
  return s;
}

}  // namespace

std::unique_ptr<Session> makeSharedKeystreamSession(int32_t peerId) {
  return withCipher(peerId, std::unique_ptr<encryptor>(new (std::nothrow) encryptor()));
}

std::unique_ptr<Session> makeCallKeystreamSession(int32_t peerId, const unsigned char nonce[16],
                                                  bool asCaller) {
  unsigned char send[16];
  unsigned char recv[16];
  deriveCallCounters(nonce, asCaller, send, recv);
  return withCipher(peerId, std::unique_ptr<encryptor>(new (std::nothrow) encryptor(send, recv)));
}

std::unique_ptr<Session> makeAuthenticatedSession(std::shared_ptr<const E2eContext> context,
                                                  const E2ePeer& peer, E2eRole role,
                                                  std::chrono::milliseconds handshakeLimit) {
  std::unique_ptr<Session> s(new (std::nothrow) Session());
  if (!s) return nullptr;
  // Both ends check the certificate against the name the server listed for
  // the id: the caller's list, the callee's call request.
  s->channel.reset(new (std::nothrow) E2eChannel(std::move(context), role, peer.name));
  // connected() is true without a channel, so this Session, if returned, would count as ready for
  // chat.
  if (!s->channel) return nullptr;
  s->peerId = peer.id;
  s->peer = peer;
  // The steady clock keeps changes of the system time from moving the limit.
  s->deadline = std::chrono::steady_clock::now() + handshakeLimit;
  return s;
}

}  // namespace orvex
