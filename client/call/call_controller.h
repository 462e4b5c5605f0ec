// CallController: the one owner of this client's call: its state machine
// (client/call/call_state.h), the Session of a one-to-one call or the
// Conference of several, each call known by its serial. The console asks it
// to place, answer-wait, send and hang up; the listener hands it the
// packets of calls and conferences. It reaches the connection and the user
// list only through CallHost, and the person only through the Screen handed
// in.
//
// Threads: the main thread (the console) and the listener both use it.
// lock_ is the one lock of the call: its state, the Session, the Conference,
// the id dialed, the invitations and the serial. No I/O happens under it:
// what a step asks to send is queued in the outbox under the lock (so that
// packets leave in the order of the steps) and written after it is
// released; lines for the screen are printed after it too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/call/call_state.h"
#include "client/call/session.h"
#include "client/conference/conference.h"
#include "client/e2e/e2e_context.h"
#include "client/e2e/e2e_policy.h"
#include "client/e2e/known_peers.h"
#include "client/output/screen.h"
#include "protocol/conference_wire.h"
#include "protocol/departure.h"
#include "protocol/packet.h"
#include "protocol/thread_annotations.h"

namespace orvex {

// CallHost: what a call needs of the Client's connection and user list.
class CallHost {
 public:
  virtual ~CallHost() = default;
  // queuePacket / flushOutbox: the outbox (client/net/server_connection.h);
  // flush is true unless a write of this thread failed.
  virtual void queuePacket(const Packet& p) = 0;
  virtual bool flushOutbox() = 0;
  // writePacket: one record written at once; false when it was not.
  virtual bool writePacket(const Packet& p) = 0;
  // canSend: the connection still takes what is written (not lost, not
  // closed by the server).
  virtual bool canSend() = 0;
  // listening: the listener runs, so an answer can still come.
  virtual bool listening() const = 0;
  // listedName / certName: the name the last user list gave for id (made
  // printable / as sent); idFor: the id typed, or the one user of that
  // name; 0 when none.
  virtual std::string listedName(int32_t id) = 0;
  virtual std::string certName(int32_t id) = 0;
  virtual int32_t idFor(const std::string& who) = 0;
};

class CallController {
 public:
  static constexpr int kHandshakeLimitMs = 15000;
  // sendData's results, as the Client's interface counts them.
  static constexpr int kSent = 1;
  static constexpr int kNotSent = 0;

  explicit CallController(CallHost& host) : host_(host) {}
  ~CallController();
  CallController(const CallController&) = delete;
  CallController& operator=(const CallController&) = delete;

  // --- Set up before the listener runs.
  void setIds(int32_t self, int32_t serverId) {
    self_ = self;
    serverId_ = serverId;
  }
  void setLog(std::FILE* log) { log_ = log; }
  void setE2e(const E2eSettings& settings, std::shared_ptr<const E2eContext> context) {
    e2eSettings_ = settings;
    e2eContext_ = std::move(context);
  }
  void setKnownPeers(KnownPeers peers) { knownPeers_ = std::move(peers); }
  void setScreen(Screen& screen) { screen_ = &screen; }
  void setServerConferences(bool holds) { serverConferences_ = holds; }
  bool serverConferences() const { return serverConferences_; }

  // --- The console (main thread).
  enum class Answer {
    kAccepted,        // in a call or a conference
    kRefused,         // refused by the callee or the server; nothing runs
    kConnectionLost,  // the listener has ended: no answer can come
  };
  // place: CALL to dest with this client's offers; the answer comes
  // through the listener.
  void place(int32_t dest) ORVEX_EXCLUDES(lock_);
  // awaitAnswer: waits, asleep, for the answer to the call placed or the
  // conference asked for.
  Answer awaitAnswer() ORVEX_EXCLUDES(lock_);
  // currentCall: the serial of the call or conference running, 0 for none.
  uint64_t currentCall() ORVEX_EXCLUDES(lock_);
  bool hangUp() ORVEX_EXCLUDES(lock_);
  // sendData: one line to the peer or the conference (Client::sendData).
  int sendData(unsigned char* data, int len) ORVEX_EXCLUDES(lock_);
  int receiveData(unsigned char* data, int len) ORVEX_EXCLUDES(lock_);
  // connected: the Session of a call set up for chat, or the Conference,
  // that runs (for a trace to name it); null when none does.
  const void* connected() ORVEX_EXCLUDES(lock_);
  struct View {
    bool present = false;
    int32_t peerId = 0;
    bool negotiated = false;
    int32_t sendPos = 0;
    int32_t recvPos = 0;
  };
  View view() ORVEX_EXCLUDES(lock_);
  void inviteToConference(const std::string& who) ORVEX_EXCLUDES(lock_);
  bool startConference(const std::vector<int32_t>& ids) ORVEX_EXCLUDES(lock_);
  std::string conferenceMembers() ORVEX_EXCLUDES(lock_);
  bool inConference() ORVEX_EXCLUDES(lock_);

  // --- The listener thread.
  void onCall(const Packet& in) ORVEX_EXCLUDES(lock_);
  void onCallRequest(Packet& in, Packet& reply) ORVEX_EXCLUDES(lock_);
  void onData(Packet& in) ORVEX_EXCLUDES(lock_);
  void onEndCall(const Packet& in) ORVEX_EXCLUDES(lock_);
  void onConference(Packet& in, Packet& reply) ORVEX_EXCLUDES(lock_);
  // tick: time limits (handshakes) checked.
  void tick() ORVEX_EXCLUDES(lock_);
  // connectionLost: the listener lost the connection: the call ends.
  void connectionLost() ORVEX_EXCLUDES(lock_);
  // stopping: the program stops: a running call ends with END_CALL.
  void stopping() ORVEX_EXCLUDES(lock_);
  // listenerEnded: wakes awaitAnswer to look again.
  void listenerEnded() ORVEX_EXCLUDES(lock_);
  // inCallTaken: 1 while in a call this client accepted (a view for readers
  // without the lock).
  int32_t inCallTaken() const { return inCall.load(); }

 private:
  // How a call ends; each has its own line on the screen.
  enum class CallEnd {
    kHungUp,          // this user hung up: "Call ended"
    kStopping,        // the program stops in a call: "Call ended"
    kByPeer,          // the peer's END_CALL: "Call ended by client#N"
    kPeerLeft,        // the server's notice that the peer has gone, with why
    kConnectionLost,  // the listener lost the connection
    kProtection,      // the end-to-end layer ended it here (its WARNING shown): "Call ended"
    kConferenceOver,  // the server's word that the conference has ended: "Call ended"
  };
  // endCall: the one place where a call or a conference ends, on either
  // thread. false, and nothing changed, when there was no such call.
  bool endCall(CallEnd how, int32_t from, DepartureReason why = DepartureReason::kOther) ORVEX_EXCLUDES(lock_);
  // moveCall: the one place where the call's state changes; false, and
  // nothing changed, for a pair the table does not allow. Wakes awaitAnswer.
  bool moveCall(CallEvent event) ORVEX_REQUIRES(lock_);
  // installSession: s (not null) as the current Session when event moves
  // the call; *name gets the name to show for the peer. false, and s left
  // with the caller, when the call is no longer where event applies.
  bool installSession(std::unique_ptr<Session>& s, CallEvent event, std::string* name) ORVEX_EXCLUDES(lock_);
  bool takeCall(Packet& in);
  std::unique_ptr<Session> calleeSession(Packet& in, int32_t caller);
  std::unique_ptr<Session> perCallSession(Packet& in, int32_t caller);
  bool takeAuthenticatedCall(Packet& in, const E2ePeer& peer);
  void startCallerChannel(const E2ePeer& peer) ORVEX_EXCLUDES(lock_);
  bool acceptChannel(const PeerProof& proof, const E2ePeer& peer);
  bool pinCheck(const PeerProof& proof, const E2ePeer& peer, const std::vector<std::string>& accepted);
  void checkHandshakeDeadline() ORVEX_EXCLUDES(lock_);
  void queueChannelPackets(const std::vector<E2ePayload>& payloads, int32_t peer);
  Packet channelPacket(const E2ePayload& bytes, int32_t peer) const;

  void takeInvitation(Packet& in, Packet& reply) ORVEX_EXCLUDES(lock_);
  void conferenceMade(const Members& m) ORVEX_EXCLUDES(lock_);
  void inviteFailed(const Invite& answer) ORVEX_EXCLUDES(lock_);
  void queueConference(const ConferenceOutput& out) ORVEX_REQUIRES(lock_);
  void carry(ConferenceOutput out, uint64_t serial) ORVEX_EXCLUDES(lock_);

  void say(const std::string& text) { screen_->say(text); }
  void notice(const std::string& line) { screen_->notice(line); }
  void showReceived(const std::string& sender, const std::string& text) { screen_->received(sender, text); }

  CallHost& host_;
  int32_t self_ = 0;
  int32_t serverId_ = 0;
  std::FILE* log_ = nullptr;
  E2eSettings e2eSettings_;
  std::shared_ptr<const E2eContext> e2eContext_;
  KnownPeers knownPeers_;
  Screen* screen_ = &terminalScreen();
  bool serverConferences_ = false;

  Mutex lock_;
  CallState callState_ ORVEX_GUARDED_BY(lock_) = CallState::kIdle;
  // The current call's Session (the data model's name); empty in a conference.
  std::unique_ptr<Session> session ORVEX_GUARDED_BY(lock_);
  std::unique_ptr<Conference> conference_ ORVEX_GUARDED_BY(lock_);
  // The number of the current call; counts the calls and conferences.
  uint64_t callSerial_ ORVEX_GUARDED_BY(lock_) = 0;
  // While kDialing: the callee; only its answer opens a Session.
  int32_t dialed_ ORVEX_GUARDED_BY(lock_) = 0;
  // While kInviting: who else to invite once the server has made it.
  std::vector<int32_t> invitesAfterCreation_ ORVEX_GUARDED_BY(lock_);
  // Invitations this client made that have neither failed nor joined.
  std::vector<int32_t> invitesOutstanding_ ORVEX_GUARDED_BY(lock_);
  // Wakes awaitAnswer at each change of the call and at the listener's end.
  std::condition_variable_any callChanged_;
  // 1 while this client is in a call that it accepted (a call request taken
  // here), else 0: a view of the call's state kept by moveCall, which alone
  // decides; atomic, for readers without the lock. (The data model's name.)
  std::atomic<int32_t> inCall{0};
};

}  // namespace orvex
