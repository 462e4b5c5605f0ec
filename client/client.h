// Client: the client program's one connection to the server, in three
// parts behind the names the system's interface fixes:
//
//   connection_  the TLS connection, its outbox and the listener's reading
//                loop (client/net/server_connection.h), handing each record
//                to a sink;
//   calls_       the call controller, the one owner of a call's or a
//                conference's state (client/call/call_controller.h), which
//                opens what it is handed through each call's protection;
//   screen_      where the lines for the person go (client/output/screen.h).
//
// Ownership: the Client owns the TLS context (ctx), the socket until the
// handshake hands it to the channel (sock), the TLS channel (ssl), the call
// controller and the listener thread. The UserIf, the Screen and the log
// stream are not owned.
//
// Threads: main drives the Client from the main thread. A successful
// registerToServer starts the listener thread, which from then on is the
// connection's only reader: it answers the server's greetings, hands call
// and conference packets to the controller and user-list replies to the
// main thread through a mailbox (client/net/reply_mailbox.h). Every SSL_*
// call runs under the channel's own lock (protocol/tls_channel.h); the
// listener waits for data without it. stopSSL and the destructor stop the
// listener in order (wake it, join it) before they read the server's last
// answer or free anything it uses. A listener that ends on its own (the
// server closed the connection, or it broke) marks the connection lost, ends
// the call and wakes the console through connectionLostFd.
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

#include "client/call/call_controller.h"
#include "client/e2e/e2e_context.h"
#include "client/e2e/e2e_policy.h"
#include "client/e2e/known_peers.h"
#include "client/net/client_info.h"
#include "client/net/reply_mailbox.h"
#include "client/net/server_address.h"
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

  // setServers: the servers that connectToServer tries in order, replacing
  // the default; the first is the current one until then. false (and
  // nothing changed) when the list is empty or a host does not fit as for
  // setServer.
  [[nodiscard]] bool setServers(std::vector<ServerAddress> servers);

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

  // ConnectStep: how far connectToServer got with the last server it tried.
  enum class ConnectStep {
    kConnected,   // one answered the greeting (or, alone, was reached: see below)
    kConnection,  // openConnection failed
    kHandshake,   // startSSL failed
    kGreeting,    // the handshake held, but the greeting was not answered
  };

  // connectToServer: openConnection then startSSL with each server of
  // setServers in turn, moving on to the next when one fails (its cause
  // goes to the trace), until one answers the greeting; that one is then
  // the current server, and with more than one configured the screen says
  // "Connected to server host:port". *len as startSSL gives it. A single
  // server is used exactly as openConnection and startSSL use it: a
  // greeting it leaves unanswered is kConnected with *len 0, for
  // registerToServer to find out why. When every server failed,
  // startFailure() is the one server's cause, or for several one line
  // that names each with its cause (noServerFailure).
  [[nodiscard]] ConnectStep connectToServer(int* len);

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

  // serverAddress: the current server as "host:port" ("[v6]:port").
  std::string serverAddress() const;
  // serverListText: every server of setServers, as serverAddress names
  // them, separated by ", ".
  std::string serverListText() const { return orvex::serverListText(servers_); }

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
  void setE2eSettings(const E2eSettings& settings) {
    e2eSettings_ = settings;
    calls_.setE2e(e2eSettings_, e2eContext_);
  }
  // setScreen: where the lines for the person go (default: the terminal,
  // terminalScreen); not owned, outlives the Client. Before the listener runs.
  void setScreen(Screen& screen) {
    screen_ = &screen;
    calls_.setScreen(screen);
  }
  // setKnownPeers: the pins of this client's peers (default: known_peers
  // in the working directory). Before the listener runs.
  void setKnownPeers(KnownPeers peers) { calls_.setKnownPeers(std::move(peers)); }
  // loadE2eContext: the context of authenticated calls, from the same
  // certificate, key and pass phrase as the connection (after
  // loadCertificates). When it cannot be loaded: under ORVEX_E2E=required
  // false, with *reason saying why; otherwise a WARNING line, and this
  // client offers and takes no authenticated call (true).
  [[nodiscard]] bool loadE2eContext(std::string* reason);
  // setE2eContext: the context to use (null: none); before the listener runs.
  void setE2eContext(std::shared_ptr<const E2eContext> context) {
    e2eContext_ = std::move(context);
    calls_.setE2e(e2eSettings_, e2eContext_);
  }
  // The longest wait for an authenticated call's handshake.
  static constexpr int kHandshakeLimitMs = CallController::kHandshakeLimitMs;

  // listedName: the name that the last user list showed for id, or empty.
  std::string listedName(int32_t id) ORVEX_EXCLUDES(namesLock_);

  // --- The call (client/call/call_controller.h does it all) ---

  // initiateChatSession: CALL to dest, offering fresh keystreams when the
  // shared key is set and an authenticated call when the context is; the
  // answer arrives through the listener. Always 1.
  int initiateChatSession(int dest) {
    calls_.place(dest);
    return 1;
  }
  using CallAnswer = CallController::Answer;
  // awaitCallAnswer: waits, asleep, for the answer to the call placed with
  // initiateChatSession, or for the conference asked for to be made.
  CallAnswer awaitCallAnswer() { return calls_.awaitAnswer(); }
  // currentCall: a number for the current call, different for every call
  // this Client has had; 0 when there is none. A console that remembers it
  // sees its call end even when another has begun meanwhile.
  uint64_t currentCall() { return calls_.currentCall(); }
  // hangUp: ends the current call from this side: END_CALL to the peer, the
  // Session released, "Call ended" printed; in a conference it leaves it.
  // false when there was no call.
  bool hangUp() { return calls_.hangUp(); }

  // inviteToConference: /invite: who (an id, or a name of the last user
  // list) asked into the conference, or into the authenticated call, which
  // becomes one. Says on the screen why when it cannot be asked.
  void inviteToConference(const std::string& who) { calls_.inviteToConference(who); }
  // startConference: several users called at once from the list into one
  // conference; awaitCallAnswer then waits for the server to make it.
  // false (said on the screen) when it cannot be asked.
  bool startConference(const std::vector<int32_t>& ids) { return calls_.startConference(ids); }
  // conferenceMembers: the /members line; empty outside a conference.
  std::string conferenceMembers() { return calls_.conferenceMembers(); }
  // inConference: the current call is a conference.
  bool inConference() { return calls_.inConference(); }
  // serverHoldsConferences: the server said so when asked after registration.
  bool serverHoldsConferences() const { return calls_.serverConferences(); }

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
  [[nodiscard]] int sendData(unsigned char* data, int len) { return calls_.sendData(data, len); }

  // receiveData: opens a received payload of an older-mode call (its
  // keystream) and shows its text with the name of the Session's peer
  // (Session::displayName); an authenticated call's payloads go through the
  // controller's onData. Listener thread only. Always 1.
  int receiveData(unsigned char* data, int len) { return calls_.receiveData(data, len); }

  // --- Read-only views (the console, tests and diagnostics) ---

  using SessionView = CallController::View;
  SessionView sessionView() { return calls_.view(); }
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
  // fetchFeatures: asks the server what it can do (before the listener).
  void fetchFeatures();
  // idFor: the id typed, or the id of the one user of the last list with
  // that name; 0 when none is.
  int32_t idFor(const std::string& who) ORVEX_EXCLUDES(namesLock_);
  // certName: the name the last user list gave for id as the server sent
  // it (a certificate's commonName, not made printable), or empty.
  std::string certName(int32_t id) ORVEX_EXCLUDES(namesLock_);

  void queuePacket(const Packet& p) { connection_.queue(p); }
  // flushOutbox: the outbox written (ServerConnection::flush: never waiting
  // for another thread's write, so the listener keeps reading while the main
  // thread is blocked in a write); true unless a write of this thread failed.
  bool flushOutbox() { return connection_.flush(); }

  // nextListReply: the next reply to a user-list request: read here before
  // the listener runs (other packets that come first are handled as the
  // listener would), from the mailbox afterwards. false when none came.
  bool nextListReply(Packet& p, bool fromListener);
  // readOwnReply: the next record that answers this thread's own request,
  // read here before the listener runs (timeoutMs -1: no limit); the
  // packets that arrive unasked meanwhile are handled as the listener
  // would. The bytes read, 0 when none came.
  int readOwnReply(Packet& p, int timeoutMs);

  // readReply: one record of up to 1024 bytes into a zeroed buffer on the
  // main thread (before the listener runs). The bytes read, 0 on failure;
  // a failure that is the server's refusal of this client's certificate is
  // noted as the start failure.
  int readReply(Packet& p);

  // useServer: servers_[index] becomes the current server.
  void useServer(std::size_t index);
  // abandonServer: the current server's failed attempt, ended at step,
  // put aside: its cause kept in attempts and startFailure() cleared; with
  // another server to come, its connection closed too, so the next starts
  // afresh.
  void abandonServer(ConnectStep step, std::vector<ServerAttempt>& attempts, bool another);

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

  // The lines for the person, to the Screen handed in.
  void say(const std::string& text) { screen_->say(text); }
  void notice(const std::string& line) { screen_->notice(line); }

  // Host: the call controller's view of this Client (its outbox, its
  // connection's state, the names of the last user list).
  class Host final : public CallHost {
   public:
    explicit Host(Client& client) : client_(client) {}
    void queuePacket(const Packet& p) override { client_.queuePacket(p); }
    bool flushOutbox() override { return client_.flushOutbox(); }
    bool writePacket(const Packet& p) override { return client_.writePacket(p); }
    bool canSend() override;
    bool listening() const override { return client_.listenerActive_.load(); }
    std::string listedName(int32_t id) override { return client_.listedName(id); }
    std::string certName(int32_t id) override { return client_.certName(id); }
    int32_t idFor(const std::string& who) override { return client_.idFor(who); }

   private:
    Client& client_;
  };

  // ListenerSink: the listener's loop (ServerConnection::run) talking to
  // this Client: each record to listenerStep, the ticks to the handshake's
  // time limit, the end to the call and the console.
  class ListenerSink final : public PacketSink {
   public:
    explicit ListenerSink(Client& client) : client_(client) {}
    bool onRecord(const void* bytes, std::size_t n, Packet& reply) override;
    void onTick() override { client_.calls_.tick(); }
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

  // The end-to-end policy and context (setE2e; read-only afterwards).
  E2eSettings e2eSettings_;
  Screen* screen_ = &terminalScreen();
  std::shared_ptr<const E2eContext> e2eContext_;

  // The outbox and the reading loop over `ssl` (attached while it exists).
  ServerConnection connection_;

  // The current server, one of servers_ (main thread only, like them).
  char host[kHostSize] = {};
  int port = 0;
  std::vector<ServerAddress> servers_;
  char certFile[kTextSize] = {};
  char keyFile[kTextSize] = {};
  char password[kTextSize] = {};
  UserIf* ui = nullptr;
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

  // The call: its state, Session or Conference, all its keys. Last, so it
  // goes first, while what its host reaches still exists.
  Host host_{*this};
  CallController calls_{host_};
};

// sslListener: the listener thread's entry; arg is the Client. Runs
// Client::listener and returns null.
void* sslListener(void* arg);

}  // namespace orvex
