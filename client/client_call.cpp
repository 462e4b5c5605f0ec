// Client: the life of a call as the console sees it: the wait for the answer
// to a call placed, and the end of a call, which happens here alone whoever
// ends it, so that the Session and its keystreams always go the same way.
#include <memory>

#include "client/client.h"
#include "client/client_output.h"

namespace orvex {

Client::CallAnswer Client::awaitCallAnswer() {
  MutexLock hold(callLock_);
  for (;;) {
    // The listener installs the Session before it clears placedCallTo_, so
    // an accepted call is never mistaken for a refused one.
    if (haveSession()) return CallAnswer::kAccepted;
    if (placedCallTo_.load() == 0) return CallAnswer::kRefused;
    if (!listenerActive_.load()) return CallAnswer::kConnectionLost;
    callChanged_.wait(callLock_);
  }
}

uint64_t Client::currentCall() {
  MutexLock hold(sessionLock_);
  return session ? callSerial_ : 0;
}

bool Client::hangUp() { return endCall(CallEnd::kHungUp, 0); }

bool Client::endCall(CallEnd how, int32_t from) {
  std::unique_ptr<Session> ended;
  {
    MutexLock hold(sessionLock_);
    if (!session) return false;
    // An END_CALL from anyone but the peer ends nothing.
    if (how == CallEnd::kByPeer && session->peerId != from) return false;
    ended = std::move(session);
  }
  const int32_t peer = ended->peerId;
  // The call's keystreams are wiped as the Session goes (~encryptor).
  ended.reset();
  inCall = 0;
  placedCallTo_ = 0;
  switch (how) {
    case CallEnd::kHungUp:
    case CallEnd::kStopping: {
      Packet end = zeroPacket();
      end.type = END_CALL;
      setSrc(end, clientId);
      setDest(end, peer);
      // A connection that has gone takes nothing; the server then ends the
      // call itself when it sees the connection end.
      writePacket(end);
      outf("Call ended\n");
      break;
    }
    case CallEnd::kByPeer:
      outf("Call ended by client#%d\n", peer);
      break;
    case CallEnd::kConnectionLost:
    default:
      outf("Call ended: no connection to the server\n");
      break;
  }
  notifyCallChange();
  return true;
}

void Client::notifyCallChange() {
  // Taking the lock orders this wake-up after the waiter's last look at the
  // state, so it cannot fall between that look and the wait.
  { MutexLock hold(callLock_); }
  callChanged_.notify_all();
}

}  // namespace orvex
