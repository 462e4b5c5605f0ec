// CallController: the life of a call as the console sees it: placing it, the
// wait for the answer, the lines sent, and the end of a call or a
// conference, which happens here alone whoever ends it, so that the Session
// and its keys always go the same way; and the one place where the call's
// state changes (moveCall).
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "client/call/call_controller.h"
#include "client/e2e/e2e_offer.h"
#include "client/e2e/e2e_policy.h"
#include "client/keystream/keystream_offer.h"
#include "client/keystream/shared_key.h"
#include "client/output/client_output.h"
#include "protocol/text_format.h"

namespace orvex {

CallController::~CallController() {
  std::unique_ptr<Session> lastCall;
  std::unique_ptr<Conference> lastConference;
  {
    MutexLock hold(lock_);
    lastCall = std::move(session);
    lastConference = std::move(conference_);
  }
}

void CallController::place(int32_t dest) {
  Packet request = zeroPacket();
  request.type = CALL;
  setSrc(request, self_);
  setDest(request, dest);
  // The offer of fresh keystreams for this call; a server or callee that does
  // not know it leaves the answer without a nonce, and the call then uses the
  // shared keystream.
  // The keystream offer needs the shared key; without it only the
  // authenticated call can be had.
  if (sharedKeyInstalled()) std::memcpy(request.payload, kKeystreamMarker, kMarkerSize);
  if (e2eContext_) writeE2eOffer(request.payload);
  outf("Client %d: Initiate chat session for dest: %d\n", self_, dest);
  {
    // Dialing before the request leaves, so that the answer always finds
    // the call; a client already in a call places none.
    MutexLock hold(lock_);
    if (!moveCall(CallEvent::kPlace)) return;
    dialed_ = dest;
  }
  host_.writePacket(request);
}

const void* CallController::connected() {
  MutexLock hold(lock_);
  // An authenticated call counts only once both ends accepted it.
  if (session && session->connected()) return session.get();
  if (callState_ == CallState::kConference && conference_) return conference_.get();
  return nullptr;
}

void CallController::onEndCall(const Packet& in) {
  // The peer hung up, or the server tells of a peer that has gone; from
  // anyone else it changes nothing.
  DepartureReason why = DepartureReason::kOther;
  if (readDeparture(in, why)) {
    endCall(CallEnd::kPeerLeft, getSrc(in), why);
  } else {
    endCall(CallEnd::kByPeer, getSrc(in));
  }
}

void CallController::tick() { checkHandshakeDeadline(); }

void CallController::connectionLost() { endCall(CallEnd::kConnectionLost, 0); }

void CallController::stopping() { endCall(CallEnd::kStopping, 0); }

CallController::Answer CallController::awaitAnswer() {
  MutexLock hold(lock_);
  for (;;) {
    // One state for the whole call: connected is an answer, idle a refusal,
    // dialing and handshaking are still waiting.
    if (callState_ == CallState::kConnected || callState_ == CallState::kConference) return Answer::kAccepted;
    if (callState_ == CallState::kIdle) return Answer::kRefused;
    if (!host_.listening()) return Answer::kConnectionLost;
    callChanged_.wait(lock_);
  }
}

uint64_t CallController::currentCall() {
  MutexLock hold(lock_);
  const bool calling = callState_ == CallState::kConnected && session;
  const bool conferring = callState_ == CallState::kConference && conference_;
  return calling || conferring ? callSerial_ : 0;
}

bool CallController::hangUp() { return endCall(CallEnd::kHungUp, 0); }

bool CallController::endCall(CallEnd how, int32_t from, DepartureReason why) {
  std::unique_ptr<Session> ended;
  std::unique_ptr<Conference> conference;
  {
    MutexLock hold(lock_);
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
    host_.flushOutbox();
    if (how == CallEnd::kConnectionLost) {
      out("Call ended: no connection to the server\n");
    } else {
      say("Call ended\n");
    }
    return true;
  }
  {
    MutexLock hold(lock_);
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
      setSrc(end, self_);
      setDest(end, peer);
      // A connection that has gone takes nothing; the server then ends the
      // call itself when it sees the connection end. Behind the channel's
      // close_notify, through the same outbox.
      host_.queuePacket(end);
      host_.flushOutbox();
      say("Call ended\n");
      break;
    }
    case CallEnd::kByPeer:
      say(textf("Call ended by client#%d\n", peer));
      break;
    case CallEnd::kPeerLeft:
      // The server's word that the peer has gone, not a cut channel: no
      // close_notify could come, and nothing was tampered with.
      say(textf("Call ended: client#%d left (%s)\n", peer, departureText(why)));
      break;
    case CallEnd::kConnectionLost:
    default:
      // A trace: the console's one line about the lost connection follows.
      out("Call ended: no connection to the server\n");
      break;
  }
  return true;
}

void CallController::listenerEnded() {
  // Taking the lock orders this wake-up after the waiter's last look at the
  // state, so it cannot fall between that look and the wait.
  MutexLock hold(lock_);
  callChanged_.notify_all();
}

int CallController::sendData(unsigned char* data, int len) {
  if (data == nullptr || len <= 0) return kNotSent;
  // Once the server has gone, a line typed is never reported as sent: the
  // listener may not have seen the close yet, the socket has.
  if (!host_.canSend()) return kNotSent;
  {
    // A conference's line: one frame (or a few) for every member at once.
    ConferenceOutput out;
    uint64_t serial = 0;
    bool inConference = false;
    bool sent = false;
    {
      MutexLock hold(lock_);
      if (!session && conference_) {
        inConference = true;
        out =
            conference_->sendLine(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)));
        serial = callSerial_;
        sent = !out.packets.empty();
        queueConference(out);
      }
    }
    if (inConference) {
      carry(std::move(out), serial);
      return sent ? kSent : kNotSent;
    }
  }
  int32_t peer = 0;
  Packet first = zeroPacket();
  {
    MutexLock hold(lock_);
    if (!session || !session->connected()) return kNotSent;
    peer = session->peerId;
    const E2eStep step = session->protection->seal(data, static_cast<std::size_t>(len));
    if (!step.reason.empty() || step.packets.empty()) {
      logf(log_, "CLIENT:: line not sent: %s\n", step.reason.c_str());
      return kNotSent;
    }
    // Queued in the same critical section as the seal, so that lines leave
    // in the order they were sealed.
    queueChannelPackets(step.packets, peer);
    // The trace shows the first packet of the line, as the relay sees it.
    first = channelPacket(step.packets.front(), peer);
  }
  if (!host_.flushOutbox()) return kNotSent;
  std::string text = traceText("");
  appendf(text, "Send Data: %d -> %d\n", self_, peer);
  text += "SENDDATA:: Packet \t";
  appendDump(text, asBytes(first), 100, DumpStyle::kWidth2);
  text += '\n';
  out(text);
  return kSent;
}

int CallController::receiveData(unsigned char* data, int len) {
  if (data == nullptr) return 1;
  const int n = std::clamp(len, 0, static_cast<int>(kPayloadSize));
  std::string sender;
  E2eStep step;
  {
    MutexLock hold(lock_);
    if (!session || session->protection->needsAcceptance()) return 1;
    step = session->protection->open(data, static_cast<std::size_t>(n));
    sender = session->displayName();
  }
  for (const std::string& line : step.lines) showReceived(sender, line);
  return 1;
}

bool CallController::installSession(std::unique_ptr<Session>& s, CallEvent event, std::string* name) {
  // A name that came with the call request stays: it is newer than the list.
  if (s->listedName.empty()) s->listedName = host_.listedName(s->peerId);
  if (name != nullptr) *name = s->displayName();
  {
    MutexLock hold(lock_);
    // The call may have moved on while the Session was built (hung up, or
    // another call taken): then this one is not installed.
    if (!moveCall(event)) return false;
    std::swap(session, s);
    ++callSerial_;
    if (event == CallEvent::kAnsweredAuth) {
      // The caller's first flight leaves in the same critical section, so
      // that it precedes anything sealed on this call.
      const E2eStep step = session->protection->start();
      queueChannelPackets(step.packets, session->peerId);
    }
  }
  // s now holds the previous Session, if any: no sendData can be using it
  // any more, and its 4 MiB are freed outside the lock.
  s.reset();
  return true;
}

bool CallController::moveCall(CallEvent event) {
  const std::optional<CallState> next = callTransition(callState_, event);
  if (!next) return false;
  callState_ = *next;
  if (*next != CallState::kDialing) dialed_ = 0;
  if (event == CallEvent::kTaken || event == CallEvent::kTakenAuth) inCall = 1;
  if (*next == CallState::kIdle) inCall = 0;
  // Under the lock: a waiter between its look and its wait cannot miss it.
  callChanged_.notify_all();
  return true;
}

CallController::View CallController::view() {
  MutexLock hold(lock_);
  View v;
  if (!session) return v;
  v.present = true;
  v.peerId = session->peerId;
  const KeystreamPositions k = session->protection->positions();
  v.negotiated = k.negotiated;
  v.sendPos = k.sendPos;
  v.recvPos = k.recvPos;
  return v;
}

Packet CallController::channelPacket(const E2ePayload& bytes, int32_t peer) const {
  Packet p = zeroPacket();
  p.type = DATA;
  setSrc(p, self_);
  setDest(p, peer);
  const std::size_t n = std::min(bytes.size(), kPayloadSize);
  std::memcpy(p.payload, bytes.data(), n);
  setLength(p, static_cast<uint16_t>(n));
  return p;
}

void CallController::queueChannelPackets(const std::vector<E2ePayload>& payloads, int32_t peer) {
  for (const E2ePayload& bytes : payloads) host_.queuePacket(channelPacket(bytes, peer));
}

}  // namespace orvex
