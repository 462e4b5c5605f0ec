// Client: the listener thread. From registration on it reads every
// packet that the server sends: it answers greetings and call requests,
// learns the answer to this client's own call, builds the Session of a call
// on either side (with the call's own keystreams when both ends take part in
// the offer), opens chat data with the call's protection in one place
// (handleData), ends the call on the peer's
// END_CALL and passes user-list replies to the main thread.
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "client/client.h"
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

void* sslListener(void* arg) {
  static_cast<Client*>(arg)->listener(nullptr);
  return nullptr;
}

int Client::listener(void* /*unused*/) {
  ListenerSink sink(*this);
  connection_.run(sink);
  return 0;
}

bool Client::ListenerSink::onRecord(const void* bytes, std::size_t n, Packet& reply) {
  if (!client_.listenerStep(bytes, n, reply)) return true;
  // A TERMINATE answered, or the server's word that it no longer takes this
  // certificate: nothing more is read.
  return reply.type != TERMINATE && client_.rejectedAlert_.empty();
}

void Client::ListenerSink::onClosing(bool lost, const std::string& alert) {
  if (!lost) return;
  if (!alert.empty()) client_.rejectedAlert_ = alert;
  logf(client_.log, "CLIENT::Listener:: connection closed%s%s\n", alert.empty() ? "" : ": ", alert.c_str());
}

void Client::ListenerSink::onEnded(bool lost) {
  // Without the connection no peer can be heard or reached: the call is
  // over, and so is the run. A stop from this program has ended the call
  // already.
  client_.listenerActive_ = false;
  client_.listReplies_.listenerEnded();
  if (lost) client_.endCall(CallEnd::kConnectionLost, 0);
  client_.notifyCallChange();
}

bool Client::listenerStep(const void* bytes, std::size_t n, Packet& reply) {
  reply = zeroPacket();
  if (bytes == nullptr || n != kPacketSize) {
    logf(log, "CLIENT::Listener:: not enought data in received packet\n");
    return false;
  }
  Packet in;
  std::memcpy(&in, bytes, sizeof in);
  std::string dump = traceText("CLIENT :: Listener:: Received= \n");
  appendDump(dump, asBytes(in), 100, DumpStyle::kWidth2);
  dump += '\n';
  out(dump);
  handlePacket(in, reply);
  return true;
}

void Client::handlePacket(Packet& in, Packet& reply) {
  switch (in.type) {
    case HELLO:
      in.status = 1;
      reply = in;
      break;
    case CALL:
      handleCall(in);
      break;
    case CALL_REQUEST:
      handleCallRequest(in, reply);
      break;
    case DATA:
      if (!conferenceData(in)) handleData(in);
      break;
    case CONF_INVITE:
    case CONF_MEMBERS:
    case CONF_LINK:
    case CONF_FRAME:
      handleConference(in, reply);
      break;
    case TERMINATE:
      if (in.status == 0 && std::strncmp(reinterpret_cast<const char*>(in.payload), kRevokedText, kPayloadSize) == 0) {
        // The server's last word before it ends this connection: nothing to
        // answer, and the console says why the program ends.
        rejectedAlert_ = kRevokedText;
        break;
      }
      in.status = 1;
      reply = in;
      break;
    case END_CALL: {
      // The peer hung up, or the server tells of a peer that has gone; from
      // anyone else it changes nothing.
      DepartureReason why = DepartureReason::kOther;
      if (readDeparture(in, why)) {
        endCall(CallEnd::kPeerLeft, getSrc(in), why);
      } else {
        endCall(CallEnd::kByPeer, getSrc(in));
      }
      break;
    }
    case USER_LIST:
      // Kept only while the main thread waits for a list.
      listReplies_.post(in);
      break;
    default:
      // REGISTER and unknown types need no action.
      break;
  }
}

void Client::handleCall(const Packet& in) {
  const int32_t from = getSrc(in);
  bool forUs = false;
  {
    MutexLock hold(sessionLock_);
    forUs = callState_ == CallState::kDialing && (from == dialed_ || (in.status == 0 && from == serverId));
    // Refused by the callee, or by the server on its behalf (src = server id).
    if (forUs && in.status == 0) moveCall(CallEvent::kRefused);
  }
  if (in.status == 0) {
    sayf("Could not connect to client#%d\n", getDest(in));
    return;
  }
  if (in.status != 1) return;
  // Only the answer to the call placed here, to that id, opens a Session;
  // a client already in a call keeps it.
  if (!forUs) {
    logf(log, "CLIENT::Listener:: CALL answer from %d is not for a call placed here: ignored\n", from);
    return;
  }
  sayf("Connected to client#%d\n", getDest(in));
  const E2ePeer peer{from, certName(from)};
  const AnsweredProtection protection = readCallAnswer(in.payload);
  if (e2eContext_ && protection == AnsweredProtection::kAuthenticated) {
    startCallerChannel(peer);
    return;
  }
  if (e2eContext_) {
    const CallDecision d = decideCall(false, knownPeers_.anyPinned().state, e2eSettings_, true, peer);
    notice(d.warning);
    if (d.plan != CallPlan::kOlderMode) {
      queuePacket(makePacket(END_CALL, clientId, from));
      flushOutbox();
      MutexLock hold(sessionLock_);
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
    logf(log, "CLIENT::Listener:: out of memory for the session\n");
    MutexLock hold(sessionLock_);
    moveCall(CallEvent::kRefused);
    return;
  }
  if (!installSession(s, CallEvent::kAnswered, nullptr)) {
    logf(log, "CLIENT::Listener:: the call to client#%d ended before its answer\n", from);
  }
}

void Client::handleCallRequest(Packet& in, Packet& reply) {
  in.status = takeCall(in) ? 1 : 0;
  std::swap(in.src, in.dest);
  logf(log, "CLIENT::Listener:: CALLREQUEST received %d -> %d\n", getSrc(in), getDest(in));
  logf(log, "CLIENT::Listener:: CALLREQUEST received\n");
  reply = in;
  std::string dump = traceText("CLIENT :: Listener:: Sending= \n");
  appendDump(dump, asBytes(reply), 100, DumpStyle::kWidth2Spaced);
  dump += '\n';
  out(dump);
}

bool Client::takeCall(Packet& in) {
  // A client in a call, as caller or callee, or waiting for the answer to
  // its own call, takes no other: what its user types must not go to
  // someone else without notice. (Checked again when the Session is
  // installed: the console may place a call meanwhile.)
  {
    MutexLock hold(sessionLock_);
    if (callState_ != CallState::kIdle) return false;
  }
  // The name the server lists for the caller now, as it asks; an older
  // server sends none, and the last user list may have one.
  E2ePeer peer{getSrc(in), {}};
  if (!readCallerName(in, peer.name)) peer.name = certName(peer.id);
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
    if (!s) logf(log, "CLIENT::Listener:: out of memory for the session\n");
    return false;
  }
  sayf("Incoming call from %s (client#%d)\n", name.c_str(), peer.id);
  return true;
}

bool Client::takeAuthenticatedCall(Packet& in, const E2ePeer& peer) {
  std::unique_ptr<Session> s =
      makeAuthenticatedSession(e2eContext_, peer, E2eRole::kCallee, std::chrono::milliseconds(kHandshakeLimitMs));
  if (s && !peer.name.empty()) s->listedName = foreignText(peer.name, kMaxNameBytes);
  // The callee waits for the caller's ClientHello: its start sends nothing.
  if (s) s->protection->start();
  std::string name;
  if (!s || !installSession(s, CallEvent::kTakenAuth, &name)) {
    std::memset(in.payload, 0, kE2eMarkerOffset + kE2eMarkerSize);
    if (!s) logf(log, "CLIENT::Listener:: out of memory for the session\n");
    return false;
  }
  acceptE2eOffer(in.payload);
  logf(log, "CLIENT::Listener:: end-to-end handshake with client#%d\n", peer.id);
  sayf("Incoming call from %s (client#%d)\n", name.c_str(), peer.id);
  return true;
}

void Client::startCallerChannel(const E2ePeer& peer) {
  std::unique_ptr<Session> s =
      makeAuthenticatedSession(e2eContext_, peer, E2eRole::kCaller, std::chrono::milliseconds(kHandshakeLimitMs));
  if (!s) {
    logf(log, "CLIENT::Listener:: out of memory for the session\n");
    MutexLock hold(sessionLock_);
    moveCall(CallEvent::kRefused);
    return;
  }
  logf(log, "CLIENT::Listener:: end-to-end handshake with client#%d\n", peer.id);
  // Handshaking from here: the call is answered once the peer is proven
  // and accepted (or it ends).
  if (!installSession(s, CallEvent::kAnsweredAuth, nullptr)) {
    logf(log, "CLIENT::Listener:: the call to client#%d ended before its answer\n", peer.id);
    return;
  }
  flushOutbox();
}

std::unique_ptr<Session> Client::calleeSession(Packet& in, int32_t caller) {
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

std::unique_ptr<Session> Client::perCallSession(Packet& in, int32_t caller) {
  unsigned char nonce[kNonceSize];
  if (!makeCallNonce(nonce) || allZero(nonce, kNonceSize)) {
    reportTlsErrors(log, "call nonce");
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

void Client::handleData(Packet& in) {
  const int32_t from = getSrc(in);
  E2eStep step;
  E2ePeer peer;
  std::optional<PeerProof> proof;
  bool accepted = false;
  std::string sender;
  uint64_t call = 0;
  {
    // One look at the call: the payload is opened, its answers queued and
    // what it proved taken in the same critical section, for the call known
    // by its serial.
    MutexLock hold(sessionLock_);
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
    call = callSerial_;
    step = session->protection->open(in.payload, std::min<std::size_t>(getLength(in), kPayloadSize));
    queueChannelPackets(step.packets, from);
    peer = session->peer;
    if (step.established) proof = session->protection->proof();
    accepted = session->connected();
    sender = session->displayName();
  }
  // Only what this payload asked to send: the listener that flushed while
  // the console streams would go on writing the console's lines and stop
  // reading, and two such clients would wait on each other for good.
  if (!step.packets.empty()) flushOutbox();
  if (step.established && proof) {
    if (!acceptChannel(*proof, peer)) {
      endCall(CallEnd::kProtection, 0);
      return;
    }
    {
      MutexLock hold(sessionLock_);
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

bool Client::pinCheck(const PeerProof& proof, const E2ePeer& peer, const std::vector<std::string>& accepted) {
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

bool Client::acceptChannel(const PeerProof& proof, const E2ePeer& peer) {
  return pinCheck(proof, peer, {kAuthenticatedModeLine, peerLine(proof.name, proof.issuer, proof.code)});
}

void Client::checkHandshakeDeadline() {
  ConferenceOutput out;
  uint64_t serial = 0;
  bool inConference = false;
  {
    MutexLock hold(sessionLock_);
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
    MutexLock hold(sessionLock_);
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
