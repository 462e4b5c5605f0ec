#include "client/session.h"

#include <new>

#include "client/keystream_offer.h"

std::unique_ptr<Session> makeSharedKeystreamSession(int32_t peerId) {
  std::unique_ptr<Session> s(new (std::nothrow) Session());
  if (s) s->peerId = peerId;
  return s;
}

std::unique_ptr<Session> makeCallKeystreamSession(int32_t peerId, const unsigned char nonce[16],
                                                  bool asCaller) {
  unsigned char callerToCallee[16];
  unsigned char calleeToCaller[16];
  deriveDirectionCounter(nonce, KeystreamDirection::kCallerToCallee, callerToCallee);
  deriveDirectionCounter(nonce, KeystreamDirection::kCalleeToCaller, calleeToCaller);
  std::unique_ptr<Session> s(asCaller ? new (std::nothrow) Session(callerToCallee, calleeToCaller)
                                      : new (std::nothrow) Session(calleeToCaller, callerToCallee));
  if (s) s->peerId = peerId;
  return s;
}
