// Session: this client's state for one call, the peer's id and the cipher of
// everything the two ends say to each other. It holds the whole precomputed
// keystream (about 4 MiB), so it lives on the heap, owned by the Client's
// `session` field; the listener thread builds it when a call is set up.
#pragma once

#include <cstdint>
#include <memory>

#include "client/encryptor.h"

namespace orvex {

class Session {
 public:
  // Session(): the shared keystream of a call whose peer made or took no
  // offer of fresh keystreams.
  Session() = default;

  // Session(sendCounter, recvCounter): a call with keystreams of its own,
  // each direction from its own starting counter block.
  Session(const unsigned char sendCounter[16], const unsigned char recvCounter[16])
      : cipher(sendCounter, recvCounter) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The keystream inside makes a Session as large as its encryptor: it comes
  // from the same huge-page memory (see keystreamAllocate).
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return keystreamAllocate(size);
  }
  static void* operator new(std::size_t size) { return encryptor::operator new(size); }
  static void operator delete(void* p) noexcept { keystreamRelease(p); }

  int32_t peerId = 0;  // client id of the other end, host order
  encryptor cipher;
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

}  // namespace orvex
