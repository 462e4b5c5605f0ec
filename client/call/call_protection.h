// CallProtection: how the two ends of one call protect what they say to each
// other, behind one small interface, so that the listener and the console
// handle every call the same way and no path asks which protection it has.
// Two implementations, chosen once where a call is set up (session.h):
//
//   KeystreamProtection      the older modes: AES-128 counter keystreams
//                            (client/keystream_protection.h)
//   AuthenticatedProtection  TLS 1.3 between the two clients over the
//                            relayed DATA payloads (client/authenticated_protection.h)
//
// Every operation returns an E2eStep: the DATA payloads to send, in order,
// the chat lines received whole, the state afterwards and, when the call
// ends or a line is refused, why.
//
// Threads: as E2eChannel, one thread at a time (the Session's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/e2e/e2e_channel.h"
#include "client/e2e/e2e_policy.h"
#include "client/e2e/peer_proof.h"

namespace orvex {

// KeystreamPositions: where an older-mode call's two keystreams stand, in
// 16-byte blocks (all zero for an authenticated call).
struct KeystreamPositions {
  bool negotiated = false;  // the call's own keystreams, not the shared one
  int32_t sendPos = 0;
  int32_t recvPos = 0;
};

class CallProtection {
 public:
  virtual ~CallProtection() = default;

  // start: what this end sends first (the caller's first handshake flight;
  // nothing otherwise).
  virtual E2eStep start() = 0;
  // open: one received DATA payload, its first len bytes (len at most
  // kPayloadSize): the lines it completes and the payloads to answer with.
  virtual E2eStep open(const uint8_t* payload, std::size_t len) = 0;
  // seal: the chat line in data (len bytes, a trailing newline included as
  // typed) as the payloads to send. The keystream encrypts data in place, as
  // the client always has; the buffer must hold len rounded up to 16 bytes.
  // A line that cannot be sent gives no payloads and the reason.
  virtual E2eStep seal(unsigned char* data, std::size_t len) = 0;
  // close: the payloads that end this end in order (a close_notify).
  virtual E2eStep close() = 0;
  // transportEnded: the call ended outside the protection (END_CALL, a
  // time limit): kFailed, with the reason, when that cut it short.
  virtual E2eStep transportEnded() = 0;
  // state: kEstablished while lines may go; the older modes are from start.
  virtual E2eState state() const = 0;

  // needsAcceptance: a call of this protection counts as connected only
  // once the peer has been proven and accepted (the pin check).
  virtual bool needsAcceptance() const = 0;
  // proof: once established, what the peer proved; none for the older modes.
  virtual std::optional<PeerProof> proof() const = 0;
  // positions: the keystreams of an older-mode call.
  virtual KeystreamPositions positions() const = 0;
  // takeChannel: the authenticated channel, handed over when the call
  // becomes a conference (it then carries the pair's keys); null for the
  // older modes. The protection takes nothing afterwards.
  virtual std::unique_ptr<E2eChannel> takeChannel() = 0;
};

}  // namespace orvex
