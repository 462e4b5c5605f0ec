// Client: the chat data path. sendData (main thread) seals a line with the
// call's protection and sends it, receiveData (listener thread) opens one
// older-mode payload, and isconnected lets the console poll for a Session. The Session is used only
// under sessionLock_, so the listener never frees one that sendData holds;
// the packet itself is written after the lock is released.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "client/client.h"
#include "client/output/client_output.h"
#include "protocol/text_format.h"

namespace orvex {

int Client::isconnected() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const void* current = nullptr;
  {
    MutexLock hold(sessionLock_);
    // An authenticated call counts only once both ends accepted it.
    if (session && session->connected()) current = session.get();
    if (callState_ == CallState::kConference && conference_) current = conference_.get();
  }
  outf("session = %p\n", current);
  return current != nullptr ? 1 : 0;
}

int Client::sendData(unsigned char* data, int len) {
  if (data == nullptr || len <= 0) return kNotSent;
  // Once the server has gone, a line typed is never reported as sent: the
  // listener may not have seen the close yet, the socket has.
  if (connectionLost() || !ssl || ssl->peerClosed()) return kNotSent;
  {
    // A conference's line: one frame (or a few) for every member at once.
    ConferenceOutput out;
    uint64_t serial = 0;
    bool inConference = false;
    bool sent = false;
    {
      MutexLock hold(sessionLock_);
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
    MutexLock hold(sessionLock_);
    if (!session || !session->connected()) return kNotSent;
    peer = session->peerId;
    const E2eStep step = session->protection->seal(data, static_cast<std::size_t>(len));
    if (!step.reason.empty() || step.packets.empty()) {
      logf(log, "CLIENT:: line not sent: %s\n", step.reason.c_str());
      return kNotSent;
    }
    // Queued in the same critical section as the seal, so that lines leave
    // in the order they were sealed.
    queueChannelPackets(step.packets, peer);
    // The trace shows the first packet of the line, as the relay sees it.
    first = channelPacket(step.packets.front(), peer);
  }
  if (!flushOutbox()) return kNotSent;
  std::string text = traceText("");
  appendf(text, "Send Data: %d -> %d\n", clientId, peer);
  text += "SENDDATA:: Packet \t";
  appendDump(text, asBytes(first), 100, DumpStyle::kWidth2);
  text += '\n';
  out(text);
  return kSent;
}

int Client::receiveData(unsigned char* data, int len) {
  if (data == nullptr) return 1;
  const int n = std::clamp(len, 0, static_cast<int>(kPayloadSize));
  std::string sender;
  E2eStep step;
  {
    MutexLock hold(sessionLock_);
    if (!session || session->protection->needsAcceptance()) return 1;
    step = session->protection->open(data, static_cast<std::size_t>(n));
    sender = session->displayName();
  }
  for (const std::string& line : step.lines) showReceived(sender, line);
  return 1;
}

bool Client::installSession(std::unique_ptr<Session>& s, CallEvent event, std::string* name) {
  // A name that came with the call request stays: it is newer than the list.
  if (s->listedName.empty()) s->listedName = listedName(s->peerId);
  if (name != nullptr) *name = s->displayName();
  {
    MutexLock hold(sessionLock_);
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

bool Client::moveCall(CallEvent event) {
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

Client::SessionView Client::sessionView() {
  MutexLock hold(sessionLock_);
  SessionView v;
  if (!session) return v;
  v.present = true;
  v.peerId = session->peerId;
  const KeystreamPositions k = session->protection->positions();
  v.negotiated = k.negotiated;
  v.sendPos = k.sendPos;
  v.recvPos = k.recvPos;
  return v;
}

Packet Client::channelPacket(const E2ePayload& bytes, int32_t peer) const {
  Packet p = zeroPacket();
  p.type = DATA;
  setSrc(p, clientId);
  setDest(p, peer);
  const std::size_t n = std::min(bytes.size(), kPayloadSize);
  std::memcpy(p.payload, bytes.data(), n);
  setLength(p, static_cast<uint16_t>(n));
  return p;
}

void Client::queueChannelPackets(const std::vector<E2ePayload>& payloads, int32_t peer) {
  for (const E2ePayload& bytes : payloads) queuePacket(channelPacket(bytes, peer));
}

}  // namespace orvex
