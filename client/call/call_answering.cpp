// CallController: what the listener hands it of a one-to-one call: it
// answers call requests, learns the answer to this client's own call,
// builds the Session of a call on either side (with the call's own
// keystreams when both ends take part in the offer), opens chat data with
// the call's protection in one place (onData), and proves the peer of an
// authenticated call (the pin check).
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "client/call/call_controller.h"
#include "client/e2e/e2e_offer.h"
#include "client/e2e/known_peers.h"
#include "client/keystream/keystream_offer.h"
#include "client/output/client_output.h"
#include "protocol/cert_names.h"
#include "protocol/conference_wire.h"
#include "protocol/departure.h"
#include "protocol/foreign_text.h"
#include "protocol/text_format.h"
#include "protocol/user_names.h"

namespace orvex {

namespace {

// allZero: true when n bytes are all 0. An answer that merely echoes the
// offer carries the marker and a zero nonce; it is no answer to the offer.
bool allZero(const unsigned char* b, int n) {
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

}  // namespace

void CallController::onCall(const Packet& in) {
  const int32_t from = getSrc(in);
  bool forUs = false;
  {
    MutexLock hold(lock_);
    forUs = callState_ == CallState::kDialing && (from == dialed_ || (in.status == 0 && from == serverId_));
    // Refused by the callee, or by the server on its behalf (src = server id).
    if (forUs && in.status == 0) moveCall(CallEvent::kRefused);
  }
  if (in.status == 0) {
    say(textf("Could not connect to client#%d\n", getDest(in)));
    return;
  }
  if (in.status != 1) return;
  // Only the answer to the call placed here, to that id, opens a Session;
  // a client already in a call keeps it.
  if (!forUs) {
    logf(log_, "CLIENT::Listener:: CALL answer from %d is not for a call placed here: ignored\n", from);
    return;
  }
  say(textf("Connected to client#%d\n", getDest(in)));
  const E2ePeer peer{from, host_.certName(from)};
  const AnsweredProtection protection = readCallAnswer(in.payload);
  if (e2eContext_ && protection == AnsweredProtection::kAuthenticated) {
    startCallerChannel(peer);
    return;
  }
  if (e2eContext_) {
    const CallDecision d = decideCall(false, knownPeers_.anyPinned().state, e2eSettings_, true, peer);
    notice(d.warning);
    if (d.plan != CallPlan::kOlderMode) {
      host_.queuePacket(makePacket(END_CALL, self_, from));
      host_.flushOutbox();
      MutexLock hold(lock_);
      moveCall(CallEvent::kRefused);
      return;
    }
  }
  const unsigned char* nonce = in.payload + kNonceOffset;
  std::unique_ptr<Session> s;
  if (protection == AnsweredProtection::kPerCallKeystream) {
    notice("CLIENT::Listener:: keystream: per-call");
    s = makeCallKeystreamSession(from, nonce, true);
  } else {
    notice("CLIENT::Listener:: keystream: shared (peer took no offer)");
    s = makeSharedKeystreamSession(from);
  }
  if (!s) {
    logf(log_, "CLIENT::Listener:: out of memory for the session\n");
    MutexLock hold(lock_);
    moveCall(CallEvent::kRefused);
    return;
  }
  if (!installSession(s, CallEvent::kAnswered, nullptr)) {
    logf(log_, "CLIENT::Listener:: the call to client#%d ended before its answer\n", from);
  }
}

void CallController::onCallRequest(Packet& in, Packet& reply) {
  in.status = takeCall(in) ? 1 : 0;
  std::swap(in.src, in.dest);
  logf(log_, "CLIENT::Listener:: CALLREQUEST received %d -> %d\n", getSrc(in), getDest(in));
  logf(log_, "CLIENT::Listener:: CALLREQUEST received\n");
  reply = in;
  std::string dump = traceText("CLIENT :: Listener:: Sending= \n");
  appendDump(dump, asBytes(reply), 100, DumpStyle::kWidth2Spaced);
  dump += '\n';
  out(dump);
}

bool CallController::takeCall(Packet& in) {
  // A client in a call, as caller or callee, or waiting for the answer to
  // its own call, takes no other: what its user types must not go to
  // someone else without notice. (Checked again when the Session is
  // installed: the console may place a call meanwhile.)
  {
    MutexLock hold(lock_);
    if (callState_ != CallState::kIdle) return false;
  }
  // The name the server lists for the caller now, as it asks; an older
  // server sends none, and the last user list may have one.
  E2ePeer peer{getSrc(in), {}};
  if (!readCallerName(in, peer.name)) peer.name = host_.certName(peer.id);
  clearCallerName(in);
  const CallOffer offer = readCallOffer(in.payload);
  if (e2eContext_) {
    const CallDecision d = decideCall(offer.authenticated, knownPeers_.anyPinned().state, e2eSettings_, false, peer);
    if (d.plan == CallPlan::kAuthenticated) return takeAuthenticatedCall(in, peer);
    notice(d.warning);
    if (d.plan == CallPlan::kRefuse) {
      std::memset(in.payload, 0, kE2eMarkerOffset + kE2eMarkerSize);
      return false;
    }
  }
  // An older-mode answer: the authenticated offer is declined, the
  // keystream offer answered as before.
  declineE2eOffer(in.payload);
  std::unique_ptr<Session> s = calleeSession(in, getSrc(in));
  if (s && !peer.name.empty()) s->listedName = foreignText(peer.name, kMaxNameBytes);
  // The Session is complete before the answer leaves, so the caller's first
  // DATA cannot arrive before it exists.
  std::string name;
  if (!s || !installSession(s, CallEvent::kTaken, &name)) {
    // Without memory for the Session, or once busy, the call is not taken.
    std::memset(in.payload, 0, kNonceOffset + kNonceSize);
    if (!s) logf(log_, "CLIENT::Listener:: out of memory for the session\n");
    return false;
  }
  say(textf("Incoming call from %s (client#%d)\n", name.c_str(), peer.id));
  return true;
}

bool CallController::takeAuthenticatedCall(Packet& in, const E2ePeer& peer) {
  std::unique_ptr<Session> s =
      makeAuthenticatedSession(e2eContext_, peer, E2eRole::kCallee, std::chrono::milliseconds(kHandshakeLimitMs));
  if (s && !peer.name.empty()) s->listedName = foreignText(peer.name, kMaxNameBytes);
  // The callee waits for the caller's ClientHello: its start sends nothing.
  if (s) s->protection->start();
  std::string name;
  if (!s || !installSession(s, CallEvent::kTakenAuth, &name)) {
    std::memset(in.payload, 0, kE2eMarkerOffset + kE2eMarkerSize);
    if (!s) logf(log_, "CLIENT::Listener:: out of memory for the session\n");
    return false;
  }
  acceptE2eOffer(in.payload);
  logf(log_, "CLIENT::Listener:: end-to-end handshake with client#%d\n", peer.id);
  say(textf("Incoming call from %s (client#%d)\n", name.c_str(), peer.id));
  return true;
}

void CallController::startCallerChannel(const E2ePeer& peer) {
  std::unique_ptr<Session> s =
      makeAuthenticatedSession(e2eContext_, peer, E2eRole::kCaller, std::chrono::milliseconds(kHandshakeLimitMs));
  if (!s) {
    logf(log_, "CLIENT::Listener:: out of memory for the session\n");
    MutexLock hold(lock_);
    moveCall(CallEvent::kRefused);
    return;
  }
  logf(log_, "CLIENT::Listener:: end-to-end handshake with client#%d\n", peer.id);
  // Handshaking from here: the call is answered once the peer is proven
  // and accepted (or it ends).
  if (!installSession(s, CallEvent::kAnsweredAuth, nullptr)) {
    logf(log_, "CLIENT::Listener:: the call to client#%d ended before its answer\n", peer.id);
    return;
  }
  host_.flushOutbox();
}

std::unique_ptr<Session> CallController::calleeSession(Packet& in, int32_t caller) {
  if (!hasKeystreamMarker(in.payload)) {
    notice("CLIENT::Listener:: keystream: shared (peer made no offer)");
    return makeSharedKeystreamSession(caller);
  }
  std::unique_ptr<Session> s = perCallSession(in, caller);
  if (s) return s;
  // No nonce: the answer carries no marker either, so the caller also falls
  // back to the shared keystream.
  std::memset(in.payload, 0, kNonceOffset + kNonceSize);
  notice("CLIENT::Listener:: keystream: shared (no call nonce)");
  return makeSharedKeystreamSession(caller);
}

std::unique_ptr<Session> CallController::perCallSession(Packet& in, int32_t caller) {
  unsigned char nonce[kNonceSize];
  if (!makeCallNonce(nonce) || allZero(nonce, kNonceSize)) {
    reportTlsErrors(log_, "call nonce");
    OPENSSL_cleanse(nonce, sizeof nonce);
    return nullptr;
  }
  std::unique_ptr<Session> s = makeCallKeystreamSession(caller, nonce, false);
  if (s) {
    std::memcpy(in.payload + kNonceOffset, nonce, kNonceSize);
    notice("CLIENT::Listener:: keystream: per-call");
  }
  OPENSSL_cleanse(nonce, sizeof nonce);
  return s;
}

void CallController::onData(Packet& in) {
  const int32_t from = getSrc(in);
  const std::size_t n = std::min<std::size_t>(getLength(in), kPayloadSize);
  E2eStep step;
  E2ePeer peer;
  std::optional<PeerProof> proof;
  bool accepted = false;
  std::string sender;
  uint64_t call = 0;
  ConferenceOutput conferenceStep;
  bool conferring = false;
  {
    // One look at the call: the payload is opened, its answers queued and
    // what it proved taken in the same critical section, for the call known
    // by its serial.
    MutexLock hold(lock_);
    call = callSerial_;
    if (!session && conference_) {
      // The founding pair of a conference goes on over DATA.
      conferring = true;
      conferenceStep = conference_->onLink(from, in.payload, n, true, std::chrono::steady_clock::now());
      queueConference(conferenceStep);
    } else {
      if (!session) {
        outf("Listener:: Received data::Not in session\n");
        return;
      }
      if (from != session->peerId) {
        outf(
            "Listener:: Destination of received data and my session destination mismatch %d, "
            "session = %d\n",
            getDest(in), session->peerId);
        return;
      }
      step = session->protection->open(in.payload, n);
      queueChannelPackets(step.packets, from);
      peer = session->peer;
      if (step.established) proof = session->protection->proof();
      accepted = session->connected();
      sender = session->displayName();
    }
  }
  if (conferring) {
    carry(std::move(conferenceStep), call);
    return;
  }
  // Only what this payload asked to send: the listener that flushed while
  // the console streams would go on writing the console's lines and stop
  // reading, and two such clients would wait on each other for good.
  if (!step.packets.empty()) host_.flushOutbox();
  if (step.established && proof) {
    if (!acceptChannel(*proof, peer)) {
      endCall(CallEnd::kProtection, 0);
      return;
    }
    {
      MutexLock hold(lock_);
      if (session && callSerial_ == call) {
        session->accepted = true;
        // Received lines name the peer as its certificate proved it.
        session->verifiedName = foreignText(proof->name, E2eChannel::kMaxNameBytes);
        sender = session->displayName();
        // Connected only now: the caller's wait for the answer ends here.
        moveCall(CallEvent::kProven);
      }
    }
    accepted = true;
  }
  if (accepted) {
    for (const std::string& line : step.lines) showReceived(sender, line);
  }
  if (step.state == E2eState::kFailed) {
    notice(channelEndedWarning(peer, step.reason));
    endCall(CallEnd::kProtection, 0);
    return;
  }
  if (step.state == E2eState::kClosed) {
    // The peer's close_notify is its authenticated hang-up: the call ends
    // here and now, as its END_CALL would end it, whether or not the relay
    // passes that on.
    endCall(CallEnd::kByPeer, from);
  }
}

bool CallController::pinCheck(const PeerProof& proof, const E2ePeer& peer, const std::vector<std::string>& accepted) {
  const std::string& peerName = proof.name;
  const KnownPeers& known = knownPeers_;
  const PinDecision d = decidePin(known.check(peerName, proof.pin), peerName, known.path());
  if (!d.accept) {
    notice(d.text);
    return false;
  }
  for (const std::string& line : accepted) notice(line);
  // What could not be checked is said, never passed over in silence.
  const bool crlsHeld = e2eContext_ && e2eContext_->checksRevocation();
  for (const std::string& w : channelCheckWarnings(peer, peerName, proof.issuer, proof.checks, crlsHeld)) {
    notice(w);
  }
  if (d.pinNow) {
    std::string error;
    if (known.pin(peerName, proof.pin, &error)) {
      notice(d.text);
    } else {
      notice(pinFailedWarning(peerName, error));
    }
  }
  return true;
}

bool CallController::acceptChannel(const PeerProof& proof, const E2ePeer& peer) {
  return pinCheck(proof, peer, {kAuthenticatedModeLine, peerLine(proof.name, proof.issuer, proof.code)});
}

void CallController::checkHandshakeDeadline() {
  ConferenceOutput out;
  uint64_t serial = 0;
  bool inConference = false;
  {
    MutexLock hold(lock_);
    if (conference_) {
      inConference = true;
      out = conference_->tick(std::chrono::steady_clock::now());
      serial = callSerial_;
      queueConference(out);
    }
  }
  if (inConference) {
    carry(std::move(out), serial);
    return;
  }
  E2ePeer peer;
  {
    MutexLock hold(lock_);
    if (!session || session->connected() || std::chrono::steady_clock::now() < session->deadline) {
      return;
    }
    peer = session->peer;
  }
  notice("WARNING: the authenticated call with " + peerLabel(peer) + " was not set up within " +
         std::to_string(kHandshakeLimitMs / 1000) +
         " s (the peer or the relay did not answer the handshake); call again");
  endCall(CallEnd::kProtection, 0);
}

}  // namespace orvex
