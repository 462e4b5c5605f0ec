// Client: the life of a call as the console sees it: the wait for the answer
// to a call placed, and the end of a call, which happens here alone whoever
// ends it, so that the Session and its keystreams always go the same way.
#include <cstdarg>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/e2e/e2e_policy.h"
#include "client/output/client_output.h"
#include "protocol/text_format.h"

namespace orvex {

Client::CallAnswer Client::awaitCallAnswer() {
  MutexLock hold(sessionLock_);
  for (;;) {
    // One state for the whole call: connected is an answer, idle a refusal,
    // dialing and handshaking are still waiting.
    if (callState_ == CallState::kConnected || callState_ == CallState::kConference) return CallAnswer::kAccepted;
    if (callState_ == CallState::kIdle) return CallAnswer::kRefused;
    if (!listenerActive_.load()) return CallAnswer::kConnectionLost;
    callChanged_.wait(sessionLock_);
  }
}

uint64_t Client::currentCall() {
  MutexLock hold(sessionLock_);
  const bool calling = callState_ == CallState::kConnected && session;
  const bool conferring = callState_ == CallState::kConference && conference_;
  return calling || conferring ? callSerial_ : 0;
}

bool Client::hangUp() { return endCall(CallEnd::kHungUp, 0); }

bool Client::endCall(CallEnd how, int32_t from, DepartureReason why) {
  std::unique_ptr<Session> ended;
  std::unique_ptr<Conference> conference;
  {
    MutexLock hold(sessionLock_);
    // A conference ends here by this side, the server's word or a lost
    // connection; a member's END_CALL or departure ends only its part.
    if (!session && conference_ && how != CallEnd::kByPeer && how != CallEnd::kPeerLeft) {
      conference = std::move(conference_);
      invitesOutstanding_.clear();
      moveCall(CallEvent::kEnded);
      if (how == CallEnd::kHungUp || how == CallEnd::kStopping) {
        ConferenceOutput out = conference->leave();
        queueConference(out);
      }
    }
  }
  if (conference) {
    conference.reset();
    flushOutbox();
    if (how == CallEnd::kConnectionLost) {
      out("Call ended: no connection to the server\n");
    } else {
      say("Call ended\n");
    }
    return true;
  }
  {
    MutexLock hold(sessionLock_);
    if (!session) {
      // A call still dialing ends with the program. (With a lost
      // connection it stays as it is: the wait for its answer tells the
      // loss from a refusal by the listener's end.)
      if (how == CallEnd::kStopping) moveCall(CallEvent::kEnded);
      return false;
    }
    // An END_CALL from anyone but the peer ends nothing.
    if ((how == CallEnd::kByPeer || how == CallEnd::kPeerLeft) && session->peerId != from) return false;
    ended = std::move(session);
    moveCall(CallEvent::kEnded);
  }
  const int32_t peer = ended->peerId;
  const bool sendsEnd = how == CallEnd::kHungUp || how == CallEnd::kStopping || how == CallEnd::kProtection;
  // The Session is no longer reachable from the other thread, so its
  // protection is used here without the lock.
  if (sendsEnd) {
    // close_notify first, so that the peer tells this end from a cut.
    const E2eStep step = ended->protection->close();
    queueChannelPackets(step.packets, peer);
  } else if (how == CallEnd::kByPeer) {
    // A lost connection ends the program with its own line instead; the
    // server's notice of a departure is no cut either.
    const E2eState before = ended->protection->state();
    const E2eStep step = ended->protection->transportEnded();
    if (before != E2eState::kFailed && step.state == E2eState::kFailed) {
      notice(channelEndedWarning(ended->peer, step.reason));
    }
  }
  // The call's keystreams or TLS keys are wiped as the Session goes.
  ended.reset();
  switch (how) {
    case CallEnd::kHungUp:
    case CallEnd::kStopping:
    case CallEnd::kProtection: {
      Packet end = zeroPacket();
      end.type = END_CALL;
      setSrc(end, clientId);
      setDest(end, peer);
      // A connection that has gone takes nothing; the server then ends the
      // call itself when it sees the connection end. Behind the channel's
      // close_notify, through the same outbox.
      queuePacket(end);
      flushOutbox();
      say("Call ended\n");
      break;
    }
    case CallEnd::kByPeer:
      sayf("Call ended by client#%d\n", peer);
      break;
    case CallEnd::kPeerLeft:
      // The server's word that the peer has gone, not a cut channel: no
      // close_notify could come, and nothing was tampered with.
      sayf("Call ended: client#%d left (%s)\n", peer, departureText(why));
      break;
    case CallEnd::kConnectionLost:
    default:
      // A trace: the console's one line about the lost connection follows.
      out("Call ended: no connection to the server\n");
      break;
  }
  return true;
}

void Client::sayf(const char* fmt, ...) {
  std::string text;
  va_list ap;
  va_start(ap, fmt);
  vappendf(text, fmt, ap);
  va_end(ap);
  say(text);
}

void Client::notifyCallChange() {
  // Taking the lock orders this wake-up after the waiter's last look at the
  // state, so it cannot fall between that look and the wait.
  MutexLock hold(sessionLock_);
  callChanged_.notify_all();
}

}  // namespace orvex
