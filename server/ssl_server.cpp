#include "server/ssl_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "protocol/settings.h"
#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/tls_policy.h"
#include "server/ops/notify.h"
#include "server/relay/cluster_step.h"
#include "server/serving/thread_start.h"
#include "server/tls/revocation.h"

namespace orvex {

SSLServer* server = nullptr;

void close_server() {
  // Servlet threads may still run: they keep the object, the registries and
  // the TLS context; the system reclaims those at exit.
  if (server != nullptr) server->closeLog();
}

SSLServer::SSLServer() { construct(5000, "Log.txt"); }
SSLServer::SSLServer(int32_t p) { construct(p, "Log.txt"); }
SSLServer::SSLServer(int32_t p, const std::string& logFileName) { construct(p, logFileName); }

void SSLServer::construct(int32_t p, const std::string& logFileName) {
  // The library is thread-safe by itself. It is not torn down at exit:
  // servlet threads may still be inside it when a thread ends the process.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
  {
    // Without certificates until LoadCertificates builds the real one.
    SslCtxPtr first(SSL_CTX_new(TLS_server_method()));
    if (!first || !applyTlsPolicy(first.get())) {
      // The log is not open yet.
      const std::string text = takeTlsErrors("TLS context");
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::abort();
    }
    MutexLock hold(ctxLock);
    ctx = std::move(first);
  }
  port = p;
  sock = 0;
  state = PORT_SET;
  std::memset(password, 0, sizeof password);
  serverId_ = static_cast<int32_t>(getpid());
  makeRegistries(kMaxRegistered);
  std::FILE* f = std::fopen(logFileName.c_str(), "a");
  if (f == nullptr) std::perror("Log");
  MutexLock lock(logLock);
  log = f;
  if (log != nullptr) {
    std::fputs("Server Started..\n", log);
    std::fflush(log);
  }
}

void SSLServer::makeRegistries(int32_t maxClients) {
  MutexLock lock(registryLock);
  clientList = std::make_unique<ClientList>(maxClients);
  connectionList = std::make_unique<ConnectionList>(maxClients);
  askedCallees = AskedCallees(maxClients);
  conferenceList = std::make_unique<ConferenceList>(maxClients);
}

void SSLServer::useConfig(const ServerConfig& c) {
  config = c;
  makeRegistries(config.maxClients);
}

SSLServer::~SSLServer() {
  if (sock != 0) ::close(sock);
  {
    MutexLock lock(registryLock);
    clientList.reset();
    connectionList.reset();
    conferenceList.reset();
  }
  certFile.reset();
  keyFile.reset();
  {
    MutexLock hold(ctxLock);
    ctx.reset();
  }
  OPENSSL_cleanse(password, sizeof password);
  closeLog();
}

void SSLServer::writeLog(const std::string& text) {
  MutexLock lock(logLock);
  if (log == nullptr || text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), log);
  std::fflush(log);
}

void SSLServer::logErrors(const char* step) {
  const std::string text = takeTlsErrors(step);
  if (text.empty()) return;
  MutexLock lock(logLock);
  std::FILE* out = log != nullptr ? log : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void SSLServer::closeLog() {
  MutexLock lock(logLock);
  if (log == nullptr) return;
  std::fputs("Server Shutdown..\n", log);
  std::fclose(log);
  log = nullptr;
}

ServerContext SSLServer::packetContext() {
  return ServerContext{registryLock,
                       clientList.get(),
                       connectionList.get(),
                       &askedCallees,
                       conferenceList.get(),
                       [this](const std::string& text) { writeLog(text); },
                       serverId_,
                       &metrics,
                       config.tracePackets,
                       config.maxPerCertificate,
                       config.maxConference,
                       [this] { return crlDer(); },
                       cluster_.get(),
                       clusterConferences_.get()};
}

bool SSLServer::joinCluster(std::string& error) {
  if (!config.clustered()) return true;
  ClusterNodeSettings settings;
  ClusterSettings& reg = settings.registry;
  reg.urls = config.clusterUrls;
  reg.node = config.nodeName;
  reg.maxClients = config.maxClients;
  const std::vector<std::string> urls = splitUrls(config.clusterUrls);
  if (std::any_of(urls.begin(), urls.end(), [](const std::string& u) { return u.rfind("tls://", 0) == 0; })) {
    reg.caFile = config.clusterCaPath();
    reg.certFile = config.clusterCertPath();
    reg.keyFile = config.clusterKeyPath();
    // Read again, as a reload does: the server's copy is wiped once its
    // own key is loaded.
    Setting pass = readSetting("ORVEX_SERVER_PASSPHRASE");
    reg.keyPassphrase = pass.value;
    wipeString(pass.value);
  }
  // Each NATS server named keeps a copy of the buckets, up to three: with
  // three, any one of them may go.
  reg.replicas = static_cast<int>(std::min<std::size_t>(3, std::max<std::size_t>(1, urls.size())));
  // The cluster's lines are few (joins, losses of NATS, freed ids) and
  // say why registrations are refused: the journal has them too.
  reg.log = [this](const std::string& line) {
    writeLog(line + "\n");
    journalLine(Priority::kNotice, line);
  };
  settings.onMessage = [this](NodeKind kind, const Packet& p, bool inSequence, const std::string& from,
                              int32_t recipient) {
    if (const ServerContext* srv = clusterContext_.load(std::memory_order_acquire)) {
      handleNodeMessage(*srv, NodeMessageIn{kind, p, inSequence, from, recipient});
    }
  };
  settings.onNodeGone = [this](const std::string& node) {
    if (const ServerContext* srv = clusterContext_.load(std::memory_order_acquire)) endRemoteHome(*srv, node);
  };
  settings.onGone = [this](int32_t id) {
    if (const ServerContext* srv = clusterContext_.load(std::memory_order_acquire)) {
      endRemoteClient(*srv, id, DepartureReason::kNodeGone);
    }
  };
  settings.onLost = [this](int32_t id) {
    std::shared_ptr<RecordWriter> conn;
    {
      MutexLock lock(registryLock);
      if (clientList->getClientID(id) != 0) conn = clientList->getClientStream(id);
    }
    // Its servlet ends as for a lost connection; the client logs in again.
    if (conn) static_cast<void>(established.closeConnection(conn.get()));
  };
  const natsStatus joined = ClusterNode::start(settings, cluster_, error);
  OPENSSL_cleanse(reg.keyPassphrase.data(), reg.keyPassphrase.size());
  if (joined != NATS_OK) return false;
  {
    MutexLock lock(registryLock);
    clusterConferences_ = std::make_unique<ClusterConferences>(*cluster_);
  }
  clusterContextOwned_ = std::make_unique<ServerContext>(packetContext());
  clusterContext_.store(clusterContextOwned_.get(), std::memory_order_release);
  return true;
}

void SSLServer::setLimits(int connectionCap, std::chrono::milliseconds handshakeDeadline) {
  maxConnections = connectionCap;
  handshakeTimeout = handshakeDeadline;
}

SSLServer::CallCounts SSLServer::callCounts() {
  CallCounts counts;
  MutexLock lock(registryLock);
  if (!connectionList) return counts;
  counts.active = connectionList->activeCalls();
  counts.ended = connectionList->endedCalls;
  counts.conferencesActive = conferenceList->active();
  counts.conferencesEnded = conferenceList->ended();
  return counts;
}

std::vector<StatusEntry> SSLServer::statusEntries() {
  Registrations registered;
  {
    MutexLock lock(registryLock);
    if (clientList && connectionList) registered = registrationsOf(*clientList, *connectionList);
  }
  return orvex::statusEntries(registered, established.list());
}

std::shared_ptr<const std::string> SSLServer::crlDer() {
  MutexLock hold(ctxLock);
  if (!ctxFacts.crls) return nullptr;
  // Shares the list's ownership: a reload that replaces it meanwhile
  // leaves these bytes to the reply being sent.
  return std::shared_ptr<const std::string>(ctxFacts.crls, &ctxFacts.crls->der());
}

bool SSLServer::hasLog() {
  MutexLock lock(logLock);
  return log != nullptr;
}

void SSLServer::setport(int32_t p) {
  port = p;
  state = PORT_SET;
}

int32_t SSLServer::Open(int32_t p) {
  if (state != CLOSED) {
    std::printf("Close the connection first\n");
    return kWrongState;
  }
  port = p;
  state = PORT_SET;
  return Open();
}

int32_t SSLServer::Open() {
  if (state != PORT_SET) {
    std::printf("Set the port first\n");
    return kWrongState;
  }
  if (sock != 0) {
    std::printf("Socket Already Open\n");
    std::fflush(stdout);
    return kDone;
  }
  // A failed socket() shows up as the bind failure below.
  sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A restarted server binds at once even while connections of the one
  // before it linger (TIME_WAIT, or a client that has not noticed yet).
  const int reuse = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    std::string line;
    appendf(line, "Can't bind port %d\n", err);
    writeLog(line);
    errno = err;
    std::perror("can't bind port");
    std::abort();
  }
  // The kernel's largest backlog: a crowd of clients logging in at once
  // must not lose SYNs and wait a second for the retry.
  if (::listen(sock, SOMAXCONN) != 0) {
    const int err = errno;
    std::string line;
    appendf(line, "Can't configure listening port %d\n", err);
    writeLog(line);
    errno = err;
    std::perror("Can't configure listening port");
    std::abort();
  }
  state = LISTENING;
  return kDone;
}

int32_t SSLServer::setpassword(const char* text) {
  const std::size_t n = std::strlen(text);
  if (n >= sizeof password) return 0;
  std::memcpy(password, text, n + 1);
  return static_cast<int32_t>(n);
}

int32_t SSLServer::LoadCertificates(const char* certFileName, const char* keyFileName) {
  if (certFile || keyFile) {
    std::printf("Certificates already Loaded \n");
    return kDone;
  }
  // Client certificates verify against the client CAs alone (by default the
  // CA certificates in the chain file): the system's default CAs are not
  // trusted, so a certificate from a public CA cannot log in.
  ServerConfig files = config;
  files.certFile = certFileName;
  files.keyFile = keyFileName;
  TlsBuild built = buildServerContext(files, password);
  // The key is loaded (or not); the pass phrase is not needed any more.
  OPENSSL_cleanse(password, sizeof password);
  if (!built.ctx) {
    std::string text = "Cannot load the TLS configuration: " + built.reason + "\n" + built.tlsErrors;
    if (built.failure == TlsFailure::kKeyMismatch) {
      text += "Private key does not match the public certificate\n";
    }
    MutexLock lock(logLock);
    std::FILE* out = log != nullptr ? log : stderr;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    std::abort();
  }
  for (const std::string& w : built.facts.warnings) writeLog(w + "\n");
  installContext(std::move(built));
  certFile = certFileName;
  keyFile = keyFileName;
  return kDone;
}

void SSLServer::installContext(TlsBuild built) {
  SslCtxPtr old;
  {
    MutexLock hold(ctxLock);
    old = std::move(ctx);
    ctx = std::move(built.ctx);
    ctxFacts = std::move(built.facts);
  }
  // old goes here, outside the lock; connections made from it hold their
  // own references.
}

TlsFacts SSLServer::tlsFacts() {
  MutexLock hold(ctxLock);
  return ctxFacts;
}

SslPtr SSLServer::newTls() {
  MutexLock hold(ctxLock);
  return SslPtr(ctx ? SSL_new(ctx.get()) : nullptr);
}

X509Ptr SSLServer::ShowCerts(SSL* conn) {
  X509Ptr cert(conn != nullptr ? SSL_get1_peer_certificate(conn) : nullptr);
  if (!cert) {
    std::printf("No certificates.\n");
    return nullptr;
  }
  // The names are the client's to choose: they reach the log gated.
  std::string text = "Server certificates:\n";
  appendf(text, "Subject: %s\n", nameText(X509_get_subject_name(cert.get())).c_str());
  appendf(text, "Issuer: %s\n", nameText(X509_get_issuer_name(cert.get())).c_str());
  // What to revoke, should this client have to be shut out.
  appendf(text, "Serial: %s\n", serialText(cert.get()).c_str());
  writeLog(text);
  return cert;
}

void SSLServer::tuneAcceptedSocket(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdle, sizeof kKeepAliveIdle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveInterval, sizeof kKeepAliveInterval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
}

void SSLServer::handshakeDone(uint64_t key) {
  MutexLock hold(handshakeLock);
  pendingHandshakes.erase(key);
}

bool SSLServer::evictOldestHandshake() {
  MutexLock hold(handshakeLock);
  if (pendingHandshakes.empty()) return false;
  auto oldest = pendingHandshakes.begin();
  // The servlet closes its socket only after handshakeDone, which waits for
  // this lock, so the descriptor is still its own here.
  ::shutdown(oldest->second->channel().fd(), SHUT_RDWR);
  pendingHandshakes.erase(oldest);
  return true;
}

void Servletfn(std::unique_ptr<ServletArg> arg) {
  SSLServer* srv = arg->server;
  const int result = srv->Servlet(std::move(arg->ssl), arg->handshakeKey);
  arg.reset();
  if (result == SSLServer::kHandedOver) {
    // The serving thread counts the connection down when it ends it.
    OPENSSL_thread_stop();
    return;
  }
  srv->connectionEnded();
  // Each thread leaves its error queue empty.
  OPENSSL_thread_stop();
}

int SSLServer::Servlet(std::shared_ptr<TlsConnection> conn, uint64_t handshakeKey) {
  TlsChannel& chan = conn->channel();
  const IoResult hs = chan.handshake(true, TlsChannel::Clock::now() + handshakeTimeout);
  handshakeDone(handshakeKey);
  if (hs.status != IoStatus::kOk) {
    std::string line;
    ++(hs.status == IoStatus::kTimeout ? metrics.handshakesTimedOut : metrics.handshakesRejected);
    if (hs.status == IoStatus::kTimeout) {
      appendf(line, "TLS handshake not completed within %lld ms\n", static_cast<long long>(handshakeTimeout.count()));
    }
    // The library's error says only that verification failed; the verify
    // result says why (expired, unknown issuer, wrong purpose, ...).
    SSL* tls = chan.sslForInspection();
    const long verify = tls != nullptr ? SSL_get_verify_result(tls) : X509_V_OK;
    line += describeRejection(tls, verify);
    writeLog(line);
    logErrors("handshake");
    const ServerContext shared = packetContext();
    ServletContext sc;
    sc.self = conn;
    endServlet(shared, sc);
    chan.close();
    return kServed;
  }
  auto next = std::make_unique<ServingState>();
  next->conn = conn;
  next->sc.self = conn;
  next->sc.peerCertificate = ShowCerts(chan.sslForInspection());
  ++metrics.handshakesAccepted;
  established.add(conn, next->sc.peerCertificate.get());
  // The records go to a thread with a small stack (record_serving.h);
  // this one ends and takes what the handshake left on it along.
  if (serving.start(next)) return kHandedOver;
  // No thread for it: this thread's stack serves as well.
  return serving.run(std::move(next)) ? kHandedOver : kServed;
}

int32_t SSLServer::Accept() {
  if (state != LISTENING) {
    std::printf("Open the socket first\n");
    return kWrongState;
  }
  state = ACCEPTING;
  // Its thread is one of the server's own from the start, not one that a
  // first quiet client adds; without it connections are served unparked.
  static_cast<void>(serving.startParking());
  for (;;) {
    sockaddr_in peer;
    socklen_t peerLen = sizeof peer;
    const int fd = ::accept4(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      // No connection: nothing is made for the attempt. Out of descriptors or
      // memory, pause briefly so the loop does not spin while servlets end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
      continue;
    }
    UniqueFd accepted(fd);
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    std::string line;
    appendf(line, "Connection: %s:%d\n", addr, ntohs(peer.sin_port));
    writeLog(line);
    if (liveConnections.load() >= maxConnections) {
      line.clear();
      if (!evictOldestHandshake()) {
        appendf(line, "Connection limit of %d reached: closing %s:%d\n", maxConnections, addr, ntohs(peer.sin_port));
        writeLog(line);
        continue;  // accepted closes the socket
      }
      // The evicted servlet ends within moments; until then the count may
      // stand one above the cap per eviction.
      appendf(line,
              "Connection limit of %d reached: closed the oldest connection still in its "
              "TLS handshake for %s:%d\n",
              maxConnections, addr, ntohs(peer.sin_port));
      writeLog(line);
    }
    tuneAcceptedSocket(fd);
    SslPtr tls(newTls());
    if (!tls) {
      ERR_clear_error();
      continue;
    }
    auto conn = std::make_shared<TlsConnection>(std::move(tls), std::move(accepted));
    ssl = conn;
    uint64_t key;
    {
      MutexLock hold(handshakeLock);
      key = nextHandshakeKey++;
      pendingHandshakes.emplace(key, conn);
    }
    auto arg = std::make_unique<ServletArg>(ServletArg{this, conn, key});
    liveConnections.fetch_add(1);
    // The servlet thread owns its record from its start.
    std::unique_ptr<ThreadBody> body = makeThreadBody([own = std::move(arg)]() mutable { Servletfn(std::move(own)); });
    // The default stack: the handshake runs deep in the TLS library.
    const int rc = startDetachedThread(body, 0, &servletThread);
    if (rc != 0) {
      std::fprintf(stderr, "Cannot create thread: %s\n", std::strerror(rc));
      std::exit(1);
    }
  }
  return kDone;
}

}  // namespace orvex
