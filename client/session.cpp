#include "client/session.h"

#include <new>

#include "client/keystream_offer.h"

namespace orvex {

std::unique_ptr<Session> makeSharedKeystreamSession(int32_t peerId) {
  std::unique_ptr<Session> s(new (std::nothrow) Session());
  if (s) s->peerId = peerId;
  return s;
}

std::unique_ptr<Session> makeCallKeystreamSession(int32_t peerId, const unsigned char nonce[16],
                                                  bool asCaller) {
  unsigned char send[16];
  unsigned char recv[16];
  deriveCallCounters(nonce, asCaller, send, recv);
  std::unique_ptr<Session> s(new (std::nothrow) Session(send, recv));
  if (s) s->peerId = peerId;
  return s;
}

}  // namespace orvex
