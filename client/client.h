// Client: the client program's one connection to the server, and the state
// that the console, the listener thread and the chat data path share.
//
// Ownership: the Client owns the TLS context (ctx), the socket until the
// handshake hands it to the channel (sock), the TLS channel (ssl), the
// current chat Session (session) and the listener thread. The UserIf and the
// log stream are not owned.
//
// Threads: main drives the Client from the main thread. A successful
// registerToServer starts the listener thread, which from then on is the
// connection's only reader: it answers the server's questions, builds the
// Session of a call on either side and decrypts incoming chat data. The main
// thread keeps writing call requests and chat data. Every SSL_* call runs
// under the channel's own lock (protocol/tls_channel.h); the listener waits
// for data without it. `session` is guarded by sessionLock_, so the listener
// never destroys a Session while sendData is encrypting with it. A call ends
// in one place, endCall, on either thread: a hang-up on the main thread, the
// peer's END_CALL or the lost connection on the listener. The replies to a
// user-list request made while the listener runs reach the main thread
// through a mailbox (client/reply_mailbox.h). stopSSL and the destructor
// stop the listener in order (wake it, join it) before they read the
// server's last answer or free anything it uses. A listener that ends on its
// own (the server closed the connection, or it broke) marks the connection
// lost, ends the call and wakes the console through connectionLostFd.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/call/call_state.h"
#include "client/call/session.h"
#include "client/conference/conference.h"
#include "client/e2e/e2e_context.h"
#include "client/e2e/e2e_policy.h"
#include "client/e2e/known_peers.h"
#include "client/net/client_info.h"
#include "client/net/reply_mailbox.h"
#include "client/net/server_connection.h"
#include "client/net/start_failure.h"
#include "client/output/screen.h"
#include "protocol/departure.h"
#include "protocol/packet.h"
#include "protocol/thread_annotations.h"
#include "protocol/tls_channel.h"
#include "protocol/tls_ptr.h"

namespace orvex {

class UserIf;

class Client {
 public:
  // Results of most operations: 0 success, 1 failure.
  static constexpr int kOk = 0;
  static constexpr int kFailed = 1;
  // registerToServer and sendData count the other way round: 1 is success.
  static constexpr int kRegistered = 1;
  static constexpr int kNotRegistered = 0;
  static constexpr int kSent = 1;
  static constexpr int kNotSent = 0;

  static constexpr int kTextSize = 100;  // certFile, keyFile, password
  // A DNS name has at most 253 characters: any server's name fits.
  static constexpr int kHostSize = 256;
  // The server a Client connects to unless setServer names another.
  static constexpr char kDefaultHost[] = "127.0.0.1";
  static constexpr int kDefaultPort = 5000;

  // Client: the defaults (127.0.0.1:5000, "client.crt", "clientkey.pem",
  // log = standard output); nothing is opened yet. ui is not owned.
  explicit Client(UserIf* ui);

  // ~Client: stops the listener thread in order if it runs, then frees the
  // Session, the connection and the context, and wipes the pass phrase.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- Connection and TLS session ---

  // initLog / setHostAndPort / setCertFile / setKeyFile: the defaults;
  // called by the constructor. Always 0.
  int initLog();
  int setHostAndPort();
  int setCertFile();
  int setKeyFile();

  // setServer: the server to connect to, replacing the default. false (and
  // nothing changed) when host does not fit the host field (kHostSize) with its
  // terminator. Only the low 16 bits of port are used.
  [[nodiscard]] bool setServer(const char* host, long port);

  // initSSL: initialises the TLS library, then initCTX. 0 / 1.
  [[nodiscard]] int initSSL();

  // initCTX: the client TLS context with the shared TLS policy, the trusted
  // CA certificates from ORVEX_CA_FILE (default "ca.crt") and verification
  // of the server's certificate. 0 / 1 (errors printed to log).
  [[nodiscard]] int initCTX();

  // setpassword: stores the key's pass phrase. Its length when stored, 0
  // when it has 100 characters or more (the old one stays).
  int setpassword(const char* pass);

  // loadCertificates: certFile and keyFile into ctx, the key decrypted with
  // the pass phrase, and their match checked. 0 / 1.
  [[nodiscard]] int loadCertificates();

  // openConnection: resolves host and connects the TCP socket. 0 / 1.
  [[nodiscard]] int openConnection();

  // startSSL: handshake (the server's certificate must verify and match
  // host), then the greeting. 0 / 1; *len receives the greeting reply's
  // length (0 when none was read). The byte pointer is not used.
  [[nodiscard]] int startSSL(unsigned char* unused, int* len);

  // showCerts: prints the server's key and names. 0 when the server's
  // certificate is present and verified, 1 otherwise.
  [[nodiscard]] int showCerts();

  // verifyCert: 0 when the handshake's verification of cert succeeded,
  // non-zero otherwise.
  [[nodiscard]] int verifyCert(X509* cert);

  // startFailure: the cause found by the first start-up step that failed
  // (initSSL to registerToServer, or the greeting left unanswered), kind
  // kNone while none has. Main thread only.
  const StartFailure& startFailure() const { return startFailure_; }

  // serverAddress: the server as "host:port".
  std::string serverAddress() const;

  // stopSSL: ends a running call (END_CALL to the peer), stops the
  // listener (if it runs), sends the closing one-byte record, shows the server's answer and releases the connection and
  // the context. Always 0; *len receives the answer's length (0 when none).
  int stopSSL(unsigned char* unused, int* len);

  // --- Requests to the server (main thread) ---

  // registerToServer: REGISTER; on success stores clientId and serverId and
  // starts the listener thread, which from then on reads the connection.
  // Inverted: 1 registered, 0 not. Both pointers are not used.
  [[nodiscard]] int registerToServer(unsigned char* unused, int* unusedLen);

  // getActiveUserList: USER_LIST asking for names too; list receives the
  // other active clients' ids, each with its name when the server sent one
  // (the caller owns the list). The replies come from the listener, waiting
  // at most kListReplyTimeoutMs for each (read here only when no listener
  // runs). 0, or 1 when a node cannot be allocated. count is not touched.
  [[nodiscard]] int getActiveUserList(std::unique_ptr<ClientInfo>& list, int* count);
  static constexpr int kListReplyTimeoutMs = 10000;

  // setE2eSettings: the end-to-end policy. Before loadE2eContext.
  void setE2eSettings(const E2eSettings& settings) { e2eSettings_ = settings; }
  // setScreen: where the lines for the person go (default: the terminal,
  // terminalScreen); not owned, outlives the Client. Before the listener runs.
  void setScreen(Screen& screen) { screen_ = &screen; }
  // setKnownPeers: the pins of this client's peers (default: known_peers
  // in the working directory). Before the listener runs.
  void setKnownPeers(KnownPeers peers) { knownPeers_ = std::move(peers); }
  // loadE2eContext: the context of authenticated calls, from the same
  // certificate, key and pass phrase as the connection (after
  // loadCertificates). When it cannot be loaded: under ORVEX_E2E=required
  // false, with *reason saying why; otherwise a WARNING line, and this
  // client offers and takes no authenticated call (true).
  [[nodiscard]] bool loadE2eContext(std::string* reason);
  // setE2eContext: the context to use (null: none); before the listener runs.
  void setE2eContext(std::shared_ptr<const E2eContext> context) { e2eContext_ = std::move(context); }
  // The longest wait for an authenticated call's handshake.
  static constexpr int kHandshakeLimitMs = 15000;

  // listedName: the name that the last user list showed for id, or empty.
  std::string listedName(int32_t id) ORVEX_EXCLUDES(namesLock_);

  // initiateChatSession: CALL to dest, offering fresh keystreams when the
  // shared key is set and an authenticated call when the context is; the
  // answer arrives through the listener. Always 1.
  int initiateChatSession(int dest);

  // --- The life of a call (main thread) ---

  enum class CallAnswer {
    kAccepted,        // a Session with the callee exists
    kRefused,         // refused by the callee or the server; no Session
    kConnectionLost,  // the listener has ended: no answer can come
  };
  // awaitCallAnswer: waits, asleep, for the answer to the call placed with
  // initiateChatSession.
  CallAnswer awaitCallAnswer() ORVEX_EXCLUDES(sessionLock_);

  // currentCall: a number for the current call, different for every call
  // this Client has had; 0 when there is none. A console that remembers it
  // sees its call end even when another has begun meanwhile.
  uint64_t currentCall() ORVEX_EXCLUDES(sessionLock_);

  // hangUp: ends the current call from this side: END_CALL to the peer, the
  // Session released, "Call ended" printed; in a conference it leaves it.
  // false when there was no call.
  bool hangUp() ORVEX_EXCLUDES(sessionLock_);

  // --- Conferences (client/call/client_conference.cpp) ---

  // inviteToConference: /invite: who (an id, or a name of the last user
  // list) asked into the conference, or into the authenticated call, which
  // becomes one. Says on the screen why when it cannot be asked.
  void inviteToConference(const std::string& who) ORVEX_EXCLUDES(sessionLock_, namesLock_);
  // startConference: several users called at once from the list into one
  // conference; awaitCallAnswer then waits for the server to make it.
  // false (said on the screen) when it cannot be asked.
  bool startConference(const std::vector<int32_t>& ids) ORVEX_EXCLUDES(sessionLock_);
  // conferenceMembers: the /members line; empty outside a conference.
  std::string conferenceMembers() ORVEX_EXCLUDES(sessionLock_);
  // inConference: the current call is a conference.
  bool inConference() ORVEX_EXCLUDES(sessionLock_);
  // serverHoldsConferences: the server said so when asked after registration.
  bool serverHoldsConferences() const { return serverConferences_; }

  // --- Listener thread ---

  // listener: the listener loop; returns 0 when it ends (TERMINATE
  // answered, connection closed, or stopped by stopSSL/~Client).
  int listener(void* unused);

  // listenerStep: what the listener does with one record of n bytes as read
  // from the connection, without touching the connection: a record that is
  // not 1024 bytes is dropped with its log line (false); otherwise it is
  // dumped and acted on (true). reply receives the answer to write (type 0:
  // none). Listener thread only; the fuzz target drives it directly.
  bool listenerStep(const void* bytes, std::size_t n, Packet& reply);

  // --- Chat data path ---

  // isconnected: sleeps one second, prints the session address; 1 when a
  // Session exists, else 0.
  int isconnected();

  // sendData: the line in data (len bytes) sealed by the call's protection
  // (CallProtection::seal: in an authenticated call one chat line, its
  // trailing newline dropped, once the call is accepted; in an older mode
  // data encrypted in place, len rounded up to 16 bytes, at most 1008, as
  // one DATA packet) and sent to the Session's peer. The buffer must hold
  // len rounded up to a multiple of 16 bytes. 1 sent, 0 refused: no
  // connected Session, null data, len <= 0, or a connection that the server
  // has closed (the buffer is then unchanged); 0 also when the write failed
  // (the buffer may then hold ciphertext). "Send Data" is printed only for
  // a line written.
  [[nodiscard]] int sendData(unsigned char* data, int len);

  // receiveData: opens a received payload of an older-mode call (its
  // keystream) and shows its text with the name of the Session's peer
  // (Session::displayName); an authenticated call's payloads go through the
  // listener's handleData. Listener thread only. Always 1.
  int receiveData(unsigned char* data, int len);

  // --- Read-only views (the console, tests and diagnostics) ---

  struct SessionView {
    bool present = false;
    int32_t peerId = 0;
    bool negotiated = false;
    int32_t sendPos = 0;
    int32_t recvPos = 0;
  };
  SessionView sessionView() ORVEX_EXCLUDES(sessionLock_);
  int32_t ownId() const { return clientId; }
  int32_t serverIdValue() const { return serverId; }
  bool listenerRunning() const { return listenerActive_.load(); }

  // connectionLost: the connection to the server closed or broke by itself
  // (not by stopSSL or the destructor): nothing can be sent or heard any
  // more. Set by the listener when it ends so, and by a failed read of the
  // first user list.
  bool connectionLost() const { return connection_.lost(); }
  // rejectedByServer: once connectionLost() holds, the text of the alert
  // with which the server ended the connection because it no longer accepts
  // this client's certificate (revoked, say); empty for any other end.
  const std::string& rejectedByServer() const { return rejectedAlert_; }
  // connectionLostFd: a descriptor that becomes readable once
  // connectionLost() holds, and stays so; -1 when none could be made (the
  // console then notices at its next wait). Owned by the Client.
  int connectionLostFd() const { return connection_.lostFd(); }

 private:
  // One listener pass's handling of a packet of 1024 bytes; fills reply
  // (type 0: no reply).
  void handlePacket(Packet& in, Packet& reply);
  void handleCall(const Packet& in);
  void handleCallRequest(Packet& in, Packet& reply);
  // takeCall: whether this client takes the call request in; when it does,
  // the callee's Session is installed and in's payload carries the answer
  // to the caller's offer (the call nonce, or no marker).
  bool takeCall(Packet& in);
  // calleeSession / perCallSession: the Session of a call taken from
  // caller: its own keystreams when the caller offered them and a nonce
  // could be made, else the shared one. Null when memory runs out
  // (perCallSession: also when no nonce could be made).
  std::unique_ptr<Session> calleeSession(Packet& in, int32_t caller);
  std::unique_ptr<Session> perCallSession(Packet& in, int32_t caller);
  void handleData(Packet& in);
  // The conference packets (CONF_*), and DATA of a conference's founding
  // pair (false: not in a conference, DATA handled as a call's).
  void handleConference(Packet& in, Packet& reply) ORVEX_EXCLUDES(sessionLock_);
  bool conferenceData(const Packet& in) ORVEX_EXCLUDES(sessionLock_);
  void takeInvitation(Packet& in, Packet& reply) ORVEX_EXCLUDES(sessionLock_);
  void conferenceMade(const Members& m) ORVEX_EXCLUDES(sessionLock_);
  void inviteFailed(const Invite& answer);
  // queueConference: out's packets to the outbox, in the same critical
  // section as the step that made them.
  void queueConference(ConferenceOutput& out) ORVEX_REQUIRES(sessionLock_);
  // carry: the rest of a conference step, outside the lock: the outbox
  // written, the lines shown, the members proven taken through the pin
  // check; for the conference of that call serial only.
  void carry(ConferenceOutput out, uint64_t serial) ORVEX_EXCLUDES(sessionLock_);
  // pinCheck: the pin check of a peer proven by its channel: its refusal,
  // or the accepted lines, a WARNING for each check that could not be made
  // and a first pinning said on the screen; true when it is accepted.
  bool pinCheck(const PeerProof& proof, const E2ePeer& peer, const std::vector<std::string>& accepted);
  // fetchFeatures: asks the server what it can do (before the listener).
  void fetchFeatures();
  // idFor: the id typed, or the id of the one user of the last list with
  // that name; 0 when none is.
  int32_t idFor(const std::string& who) ORVEX_EXCLUDES(namesLock_);
  // takeAuthenticatedCall / startCallerChannel: the Session of an
  // authenticated call on the callee's / the caller's side.
  bool takeAuthenticatedCall(Packet& in, const E2ePeer& peer);
  void startCallerChannel(const E2ePeer& peer) ORVEX_EXCLUDES(sessionLock_);
  // acceptChannel: the pin check once the peer is proven; true when the
  // call goes on (the mode and Peer lines shown).
  bool acceptChannel(const PeerProof& proof, const E2ePeer& peer);
  // checkHandshakeDeadline: ends an authenticated call whose handshake has
  // not been accepted in time.
  void checkHandshakeDeadline() ORVEX_EXCLUDES(sessionLock_);
  // certName: the name the last user list gave for id as the server sent
  // it (a certificate's commonName, not made printable), or empty.
  std::string certName(int32_t id) ORVEX_EXCLUDES(namesLock_);

  // queueChannelPackets: the channel's payloads as DATA packets to peer, at
  // the end of the outbox. Called in the same critical section as the
  // channel call that made them, so that they leave in the order of the calls.
  void queueChannelPackets(const std::vector<E2ePayload>& payloads, int32_t peer);
  void queuePacket(const Packet& p) { connection_.queue(p); }
  // channelPacket: one channel payload as the DATA packet to peer.
  Packet channelPacket(const E2ePayload& bytes, int32_t peer) const;
  // flushOutbox: the outbox written (ServerConnection::flush: never waiting
  // for another thread's write, so the listener keeps reading while the main
  // thread is blocked in a write); true unless a write of this thread failed.
  bool flushOutbox() ORVEX_EXCLUDES(sessionLock_) { return connection_.flush(); }

  // How a call ends; each has its own line on the console.
  enum class CallEnd {
    kHungUp,          // this user hung up: "Call ended"
    kStopping,        // the program stops in a call: "Call ended"
    kByPeer,          // the peer's END_CALL: "Call ended by client#N"
    kPeerLeft,        // the server's notice that the peer has gone, with why
    kConnectionLost,  // the listener lost the connection
    kProtection,      // the end-to-end layer ended it here (its WARNING shown): "Call ended"
    kConferenceOver,  // the server's word that the conference has ended: "Call ended"
  };
  // endCall: the one place where a call ends, on either thread. Takes the
  // Session (for kByPeer and kPeerLeft only when its peer is `from`), frees it and with it
  // the call's keystreams, clears the call state, sends END_CALL (src this
  // client, dest the peer) for kHungUp and kStopping, prints the line and
  // wakes awaitCallAnswer. false, and nothing changed, when there was no
  // such call.
  bool endCall(CallEnd how, int32_t from, DepartureReason why = DepartureReason::kOther) ORVEX_EXCLUDES(sessionLock_);
  // notifyCallChange: wakes awaitCallAnswer to look at the call state again
  // (for what is not part of it: the listener's end).
  void notifyCallChange() ORVEX_EXCLUDES(sessionLock_);
  // moveCall: the one place where the call's state changes: event applied
  // through callTransition (client/call_state.h); false, and nothing
  // changed, for a pair the table does not allow. Wakes awaitCallAnswer.
  bool moveCall(CallEvent event) ORVEX_REQUIRES(sessionLock_);

  // nextListReply: the next reply to a user-list request: read here before
  // the listener runs (other packets that come first are handled as the
  // listener would), from the mailbox afterwards. false when none came.
  bool nextListReply(Packet& p, bool fromListener);
  // readOwnReply: the next record that answers this thread's own request,
  // read here before the listener runs (timeoutMs -1: no limit); the
  // packets that arrive unasked meanwhile are handled as the listener
  // would. The bytes read, 0 when none came.
  int readOwnReply(Packet& p, int timeoutMs);

  // installSession: gives s (not null) the peer's name from the last user
  // list and, when event moves the call (moveCall), stores it as the
  // current Session (for kAnsweredAuth with its first flight queued) and
  // frees the previous one outside the lock; *name (when given) gets the
  // name to show for the peer. false, and s left with the caller, when the
  // call is no longer where event applies (hung up, another call taken).
  bool installSession(std::unique_ptr<Session>& s, CallEvent event, std::string* name)
      ORVEX_EXCLUDES(sessionLock_, namesLock_);

  // readReply: one record of up to 1024 bytes into a zeroed buffer on the
  // main thread (before the listener runs). The bytes read, 0 on failure;
  // a failure that is the server's refusal of this client's certificate is
  // noted as the start failure.
  int readReply(Packet& p);

  // noteStartFailure: keeps the cause unless an earlier step's is kept.
  void noteStartFailure(StartFailure::Kind kind, std::string reason);
  // noteHandshakeFailure: the cause of a failed handshake that ended with
  // status, read from the verify result and the error queue (not drained).
  void noteHandshakeFailure(IoStatus status);
  // noteRejectedCertificate: the start failure of a certificate alert.
  void noteRejectedCertificate(const std::string& alert);
  // markConnectionLost: connectionLost() from now on; wakes the console.
  void markConnectionLost() { connection_.markLost(); }
  // writePacket: one whole 1024-byte record; false when it was not written.
  bool writePacket(const Packet& p) { return connection_.write(p); }

  // The lines for the person, to the Screen handed in: every Client method
  // that speaks to the person goes through these.
  void say(const std::string& text) { screen_->say(text); }
  void sayf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void notice(const std::string& line) { screen_->notice(line); }
  void showReceived(const std::string& sender, const std::string& text) { screen_->received(sender, text); }

  // ListenerSink: the listener's loop (ServerConnection::run) talking to
  // this Client: each record to listenerStep, the ticks to the handshake's
  // time limit, the end to the call and the console.
  class ListenerSink final : public PacketSink {
   public:
    explicit ListenerSink(Client& client) : client_(client) {}
    bool onRecord(const void* bytes, std::size_t n, Packet& reply) override;
    void onTick() override { client_.checkHandshakeDeadline(); }
    void onClosing(bool lost, const std::string& alert) override;
    void onEnded(bool lost) override;

   private:
    Client& client_;
  };

  // fetchServerCrls: asks the server for the CRLs it checks clients against
  // and adds those that verify to the end-to-end context, so that a peer
  // revoked there is refused inside the channel too. Main thread, after
  // registration and before the listener and any channel exist.
  void fetchServerCrls();
  // startListener: the listener thread, once; nothing when it runs already.
  void startListener();
  // stopListener: wakes the listener and joins it; nothing when it was not
  // started or has been joined.
  void stopListener();

  // The fields of the client's data model keep their names; the others, like
  // every private field of both programs, end in an underscore.
  int32_t serverId = 0;
  int32_t clientId = 0;
  std::FILE* log = nullptr;
  SslCtxPtr ctx;
  UniqueFd sock;
  // The TLS connection; named after the handle it wraps. Created by
  // startSSL, released by stopSSL, never while the listener can use it.
  std::unique_ptr<TlsChannel> ssl;

  // sessionLock_ is the one lock of the call: its state, the Session, the
  // id dialed and the serial. No I/O happens under it.
  Mutex sessionLock_;
  CallState callState_ ORVEX_GUARDED_BY(sessionLock_) = CallState::kIdle;
  std::unique_ptr<Session> session ORVEX_GUARDED_BY(sessionLock_);
  // The number of the current call; counts the Sessions installed.
  uint64_t callSerial_ ORVEX_GUARDED_BY(sessionLock_) = 0;
  // While kDialing: the callee; only its answer opens a Session.
  int32_t dialed_ ORVEX_GUARDED_BY(sessionLock_) = 0;
  // While kConference: the conference (the Session is then empty).
  std::unique_ptr<Conference> conference_ ORVEX_GUARDED_BY(sessionLock_);
  // While kInviting: who else to invite once the server has made it.
  std::vector<int32_t> invitesAfterCreation_ ORVEX_GUARDED_BY(sessionLock_);
  // Invitations this client made that have neither failed nor joined.
  std::vector<int32_t> invitesOutstanding_ ORVEX_GUARDED_BY(sessionLock_);
  // Wakes awaitCallAnswer at each change of the call (moveCall) and at the
  // listener's end; waited on with sessionLock_.
  std::condition_variable_any callChanged_;

  // The end-to-end policy and context (setE2e; read-only afterwards).
  E2eSettings e2eSettings_;
  // The pins, read anew from their file at every use (setKnownPeers).
  KnownPeers knownPeers_;
  Screen* screen_ = &terminalScreen();
  std::shared_ptr<const E2eContext> e2eContext_;

  // The outbox and the reading loop over `ssl` (attached while it exists).
  ServerConnection connection_;

  char host[kHostSize] = {};
  int port = 0;
  char certFile[kTextSize] = {};
  char keyFile[kTextSize] = {};
  char password[kTextSize] = {};
  UserIf* ui = nullptr;
  // 1 while this client is in a call that it accepted (a call request taken
  // here), else 0: a view of the call's state kept by moveCall, which alone
  // decides; atomic, for readers without the lock.
  std::atomic<int32_t> inCall{0};
  pthread_t listenerThread = 0;

  // Replies to the user-list requests made while the listener runs.
  ReplyMailbox listReplies_;
  bool listenerJoined_ = false;  // main thread only
  StartFailure startFailure_;    // main thread only

  // Written by the listener before the connection counts as lost, read
  // only after.
  std::string rejectedAlert_;

  // namesLock_ guards the names of the last user list (main thread writes,
  // the listener reads them for a new Session). Never held with another.
  Mutex namesLock_;
  std::map<int32_t, std::string> listedNames_ ORVEX_GUARDED_BY(namesLock_);
  // The same names as sent: the caller's channel compares them with the
  // callee's certificate.
  std::map<int32_t, std::string> certNames_ ORVEX_GUARDED_BY(namesLock_);
  std::atomic<bool> listenerActive_{false};
  // Set by fetchFeatures before the listener starts, read-only afterwards.
  bool serverConferences_ = false;
};

// sslListener: the listener thread's entry; arg is the Client. Runs
// Client::listener and returns null.
void* sslListener(void* arg);

}  // namespace orvex
