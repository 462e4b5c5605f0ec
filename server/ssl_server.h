// SSLServer: the one server object. It owns the TLS context, the listening
// socket, the log "Log.txt" and the two registries (clients and calls).
//
// Threads: the main thread sets the object up and runs Accept for the life of
// the process. Each accepted connection becomes a TlsConnection handed, in a
// ServletArg of its own, to a detached thread running Servletfn; that thread
// owns the connection through its handshake, then hands it to a serving
// thread with a small stack (server/serving/record_serving.h), which closes it when
// it ends. A connection that stays quiet goes to the parking
// (server/serving/idle_parking.h) and its thread ends; the next record it sends
// gets a new one. All
// servlets share the registries under registryLock (never held during a
// read or a write), the log under logLock (one write per line or block),
// and the TLS context under ctxLock, which a reload (SIGHUP) replaces whole for new connections
// while established ones keep the context they were made with.
//
// Ending: close_server writes "Server Shutdown..\n" and closes the log but
// leaves the object, its registries and the TLS context to the system at
// exit, because servlet threads may still be using them at that moment.
#pragma once

#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/thread_annotations.h"
#include "protocol/tls_ptr.h"
#include "server/cluster/cluster_node.h"
#include "server/config/limits.h"
#include "server/config/server_config.h"
#include "server/ops/status_report.h"
#include "server/relay/asked_callees.h"
#include "server/relay/client_list.h"
#include "server/relay/cluster_conferences.h"
#include "server/relay/conference_list.h"
#include "server/relay/connection_list.h"
#include "server/relay/metrics.h"
#include "server/relay/packet_handler.h"
#include "server/serving/record_serving.h"
#include "server/serving/serving_state.h"
#include "server/tls/established.h"
#include "server/tls/revocation.h"
#include "server/tls/tls_connection.h"
#include "server/tls/tls_context.h"

namespace orvex {

class SSLServer;

// ServletArg: what Accept hands to one servlet thread. The thread owns it.
struct ServletArg {
  SSLServer* server;
  std::shared_ptr<TlsConnection> ssl;
  uint64_t handshakeKey = 0;  // its entry in SSLServer::pendingHandshakes
};

// Servletfn: the body of a servlet thread; owns its ServletArg and runs
// Servlet. Counts the connection down in liveConnections when it ended
// here.
void Servletfn(std::unique_ptr<ServletArg> arg);

// close_server: the exit handler (atexit). Ends the log of the global server.
void close_server();

// server: the process's one SSLServer, set by main, read by close_server.
extern SSLServer* server;

// Lifecycle states of SSLServer.
constexpr int32_t CLOSED = 0;
constexpr int32_t PORT_SET = 1;
constexpr int32_t LISTENING = 2;
constexpr int32_t ACCEPTING = 3;

class SSLServer {
 public:
  // Results of Open and Accept.
  static constexpr int32_t kWrongState = -1;  // called in the wrong state
  static constexpr int32_t kDone = 1;

  // SSLServer: initialises the TLS library, makes ctx (aborts if it cannot),
  // opens "Log.txt" for appending (perror("Log") and no log if it cannot) and
  // logs "Server Started..". Port 5000, or the given one.
  SSLServer();
  explicit SSLServer(int32_t port);
  // SSLServer(port, logFileName): the same with another log file.
  SSLServer(int32_t port, const std::string& logFileName);
  // ~SSLServer: closes the socket, releases registries, ctx and the log
  // ("Server Shutdown.." first). Connections held by servlets stay alone.
  ~SSLServer();
  SSLServer(const SSLServer&) = delete;
  SSLServer& operator=(const SSLServer&) = delete;

  // setport: port = p, state = PORT_SET, from any state.
  void setport(int32_t p);

  // Open: socket (SO_REUSEADDR), bind to every IPv4 interface, listen
  // (backlog SOMAXCONN). -1 when
  // state is not PORT_SET; 1 otherwise (also "Socket Already Open"). Aborts
  // when bind or listen fails.
  [[nodiscard]] int32_t Open();
  // Open(p): refuses with -1 unless state is CLOSED, which never happens.
  [[nodiscard]] int32_t Open(int32_t p);

  // setpassword: stores a pass phrase of at most 99 characters and returns
  // its length; a longer one returns 0 and changes nothing.
  int32_t setpassword(const char* text);

  // LoadCertificates: builds the whole TLS context (buildServerContext) from
  // these two files and config's client CAs and CRLs; demands client
  // certificates (depth 4). Returns 1; aborts when the certificate, the key,
  // the client CAs or the CRLs do not load or the key does not match.
  int32_t LoadCertificates(const char* certFileName, const char* keyFileName);

  // installContext: built (with a context) becomes the context for new
  // connections; the old one lives on in the connections made from it.
  void installContext(TlsBuild built) ORVEX_EXCLUDES(ctxLock);
  // tlsFacts: the facts of the context in use.
  TlsFacts tlsFacts() ORVEX_EXCLUDES(ctxLock);
  // crlDer: the DER of the CRLs the context in use was built with, for
  // clients that ask; null before the first context.
  std::shared_ptr<const std::string> crlDer() ORVEX_EXCLUDES(ctxLock);

  // ShowCerts: logs the peer certificate's subject and issuer and returns a
  // reference the caller owns; null ("No certificates.") when there is none.
  X509Ptr ShowCerts(SSL* conn);

  // Accept: the accept loop. -1 unless state is LISTENING; otherwise runs
  // until the process ends.
  [[nodiscard]] int32_t Accept();

  // Results of Servlet.
  static constexpr int kServed = 0;      // the connection has ended on this thread
  static constexpr int kHandedOver = 1;  // a serving thread has it and will end it

  // Servlet: runs the handshake of one connection; handshakeKey names its
  // entry in pendingHandshakes (handshakeDone). A failed handshake is logged
  // and ends the connection (kServed). An established one goes, with its
  // peer certificate, to a new serving thread (serving.start, kHandedOver);
  // when no thread can be made it is served here (serving.run): kServed
  // once it has ended, kHandedOver once the parking has it.
  [[nodiscard]] int Servlet(std::shared_ptr<TlsConnection> conn, uint64_t handshakeKey);
  // writeLog: one write of text to the log, skipped without a log.
  void writeLog(const std::string& text) ORVEX_EXCLUDES(logLock);
  // logErrors: names the failed step and drains the TLS error queue to the
  // log (standard error without a log) in one write; nothing when the queue
  // is empty.
  void logErrors(const char* step) ORVEX_EXCLUDES(logLock);
  // closeLog: "Server Shutdown..\n" and close; later log writes are skipped.
  void closeLog() ORVEX_EXCLUDES(logLock);
  // hasLog: whether the log is open.
  bool hasLog() ORVEX_EXCLUDES(logLock);

  // serverId: the server id (process id) in host order.
  int32_t serverId() const { return serverId_; }

  // packetContext: what the packet step of every servlet uses: the
  // registries under registryLock, the log and the server id. Valid while
  // the registries are not replaced.
  ServerContext packetContext();

  // joinCluster: with ORVEX_CLUSTER_URL set, joins the cluster as node
  // ORVEX_NODE_NAME (server/cluster/cluster_node.h): registrations and the
  // user list go through the cluster's registry from then on, and calls
  // reach the clients of the other nodes. True without a cluster URL;
  // false, with error for the operator, when the cluster cannot be joined.
  // After useConfig and before Accept.
  [[nodiscard]] bool joinCluster(std::string& error);
  // clusterNode: the node, or null for a single server.
  ClusterNode* clusterNode() const { return cluster_.get(); }

  // useConfig: the files and switches read at start; before LoadCertificates
  // and Accept. The registries are made anew, empty, for c.maxClients ids.
  void useConfig(const ServerConfig& c) ORVEX_EXCLUDES(registryLock);
  // serverConfig: those settings, which a reload builds its context from.
  const ServerConfig& serverConfig() const { return config; }
  // setLimits: the connection cap and the handshake deadline (see
  // server/limits.h); before Accept.
  void setLimits(int connectionCap, std::chrono::milliseconds handshakeDeadline);
  // listeningPort: the port Open binds (or has bound).
  int32_t listeningPort() const { return port; }
  // counters: the server's metrics (atomics), for the housekeeping thread.
  ServerMetrics& counters() { return metrics; }

  // connectedClients: connections past their handshake now.
  int64_t connectedClients() { return established.size(); }
  // CallCounts: the call registry's figures at one moment.
  struct CallCounts {
    int32_t active = 0;  // recorded and not ended
    int64_t ended = 0;   // ended since start
    int32_t conferencesActive = 0;
    int64_t conferencesEnded = 0;
  };
  // callCounts: read under registryLock.
  CallCounts callCounts() ORVEX_EXCLUDES(registryLock);
  // closeRevoked: ends the established connections whose certificate crls
  // revokes (EstablishedConnections::closeRevoked); one log line each.
  std::vector<std::string> closeRevoked(const RevocationList& crls) { return established.closeRevoked(crls); }
  // statusEntries: who is connected now, oldest first (status_report.h):
  // the registries under registryLock, then the established list, never
  // both locks at once.
  std::vector<StatusEntry> statusEntries() ORVEX_EXCLUDES(registryLock);

  // connectionEnded: a servlet's connection has ended (liveConnections).
  void connectionEnded() { liveConnections.fetch_sub(1); }

 private:
  // Tests read and set the lifecycle fields directly.
  friend struct SSLServerInspector;

  void construct(int32_t p, const std::string& logFileName);
  // makeRegistries: empty registries of ids 1 to maxClients, replacing any
  // before them (no servlet may hold a context yet).
  void makeRegistries(int32_t maxClients) ORVEX_EXCLUDES(registryLock);
  // newTls: an SSL on the context in use, or null.
  SslPtr newTls() ORVEX_EXCLUDES(ctxLock);
  void tuneAcceptedSocket(int fd);

  // handshakeDone: the servlet of key has finished its handshake, either
  // way; from now on no one else touches its socket. Called before the
  // servlet closes its connection.
  void handshakeDone(uint64_t key) ORVEX_EXCLUDES(handshakeLock);
  // evictOldestHandshake: shuts down the socket of the oldest connection
  // still in its handshake, whose servlet then fails the handshake and ends.
  // False when no connection is in its handshake.
  bool evictOldestHandshake() ORVEX_EXCLUDES(handshakeLock);

  int32_t port;
  int32_t sock;
  int32_t state;
  std::optional<std::string> certFile;
  std::optional<std::string> keyFile;
  char password[100];
  Mutex ctxLock;
  SslCtxPtr ctx ORVEX_GUARDED_BY(ctxLock);
  TlsFacts ctxFacts ORVEX_GUARDED_BY(ctxLock);
  // config: the files and switches read at start; set before LoadCertificates.
  ServerConfig config;
  ServerMetrics metrics;
  EstablishedConnections established;
  // ssl: the most recently accepted connection, for inspection only; its
  // servlet gets its own pointer in its ServletArg and never reads this.
  std::weak_ptr<TlsConnection> ssl;
  pthread_t servletThread{};

  // Limits (see server/limits.h); set before Accept.
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  int maxConnections = kMaxConnections;
  // liveConnections: servlets running now.
  std::atomic<int> liveConnections{0};

  Mutex logLock;
  std::FILE* log ORVEX_GUARDED_BY(logLock);

  // Connections still in their TLS handshake, oldest first. At the
  // connection cap a new connection closes the oldest of them instead of
  // being refused, so silent sockets cannot lock real clients out for a
  // whole handshake deadline; established connections are never closed.
  Mutex handshakeLock;
  std::map<uint64_t, std::shared_ptr<TlsConnection>> pendingHandshakes ORVEX_GUARDED_BY(handshakeLock);
  uint64_t nextHandshakeKey ORVEX_GUARDED_BY(handshakeLock) = 0;

  Mutex registryLock;
  std::unique_ptr<ClientList> clientList ORVEX_PT_GUARDED_BY(registryLock);
  std::unique_ptr<ConnectionList> connectionList ORVEX_PT_GUARDED_BY(registryLock);
  // askedCallees: the call questions put and not answered yet; only their
  // answers are passed on to the caller.
  AskedCallees askedCallees ORVEX_GUARDED_BY(registryLock);
  // conferenceList: the conferences and their invitations outstanding.
  std::unique_ptr<ConferenceList> conferenceList ORVEX_PT_GUARDED_BY(registryLock);

  // cluster_: set by joinCluster before any servlet runs, then unchanged.
  // clusterContext_: the packet step's context for what other nodes send;
  // null until the node has joined, so a message that arrives meanwhile
  // is dropped (no call with this node can be running yet).
  std::unique_ptr<ClusterNode> cluster_;
  std::unique_ptr<ClusterConferences> clusterConferences_ ORVEX_PT_GUARDED_BY(registryLock);
  std::unique_ptr<ServerContext> clusterContextOwned_;
  std::atomic<const ServerContext*> clusterContext_{nullptr};

  // serving: established connections after their handshake, on serving
  // threads or parked. Last but one, so that its threads and the parking's
  // stop before the fields they reach go.
  RecordServing serving{[this] { return packetContext(); }, established, [this](const char* step) { logErrors(step); },
                        [this] { connectionEnded(); }};

  int32_t serverId_;
};

}  // namespace orvex
