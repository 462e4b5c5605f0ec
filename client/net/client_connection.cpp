// Client: construction, the TLS context and credentials, the TCP connection,
// the handshake with the greeting, the server's certificate, and the orderly
// close of the connection.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "client/client.h"
#include "client/net/start_failure.h"
#include "client/output/client_output.h"
#include "protocol/foreign_text.h"
#include "protocol/settings.h"
#include "protocol/text_format.h"
#include "protocol/tls_policy.h"

namespace orvex {

namespace {

constexpr char kDefaultCaFile[] = "ca.crt";
// How long the handshake may take before it counts as failed.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// How long stopSSL waits for the server's answer to the closing record: a
// server that has gone silent must not keep the program from ending, but a
// busy one may still be relaying chat queued ahead of the answer, so the wait
// starts again with every record and only the whole wait is capped.
constexpr int kStopReplyTimeoutMs = 5000;
constexpr int kStopReplyMaxWaitMs = 30000;

int pid() { return static_cast<int>(getpid()); }

// copyText: dst = src when it fits with its terminator; false otherwise.
bool copyText(char* dst, std::size_t size, const char* src) {
  const std::size_t n = std::strlen(src);
  if (n >= size) return false;
  std::memcpy(dst, src, n + 1);
  return true;
}

}  // namespace

Client::Client(UserIf* userIf) {
  setHostAndPort();
  setCertFile();
  setKeyFile();
  initLog();
  ui = userIf;
}

Client::~Client() {
  stopListener();
  connection_.attach(nullptr);
  ssl.reset();
  ctx.reset();
  OPENSSL_cleanse(password, sizeof password);
}

int Client::initLog() {
  log = stdout;
  calls_.setLog(log);
  return 0;
}

int Client::setHostAndPort() {
  servers_.assign(1, ServerAddress{kDefaultHost, kDefaultPort});
  useServer(0);
  return 0;
}

int Client::setCertFile() {
  copyText(certFile, sizeof certFile, "client.crt");
  return 0;
}

int Client::setKeyFile() {
  copyText(keyFile, sizeof keyFile, "clientkey.pem");
  return 0;
}

int Client::initSSL() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return initCTX();
}

int Client::initCTX() {
  ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    noteStartFailure(StartFailure::Kind::kSettings, "cannot set up TLS: " + queuedReason());
    reportTlsErrors(log, "TLS context");
    return kFailed;
  }
  if (!applyTlsPolicy(ctx.get())) {
    noteStartFailure(StartFailure::Kind::kSettings, "cannot set up TLS: " + queuedReason());
    reportTlsErrors(log, "TLS policy");
    ctx.reset();
    return kFailed;
  }
  Setting caFile = readSetting("ORVEX_CA_FILE");
  if (caFile.status == SettingStatus::kFileError) {
    noteStartFailure(StartFailure::Kind::kSettings, "ORVEX_CA_FILE_FILE cannot be read");
    logf(log, "CLIENT %d: ORVEX_CA_FILE_FILE cannot be read\n", pid());
    ctx.reset();
    return kFailed;
  }
  const std::string caPath =
      caFile.status == SettingStatus::kOk && !caFile.value.empty() ? caFile.value : kDefaultCaFile;
  if (SSL_CTX_load_verify_locations(ctx.get(), caPath.c_str(), nullptr) != 1) {
    const std::string why = unreadable(caPath.c_str());
    noteStartFailure(StartFailure::Kind::kSettings, "cannot load the CA certificates " + caPath + ": " +
                                                        (why.empty() ? queuedReason() : why) + " (ORVEX_CA_FILE)");
    reportTlsErrors(log, "CA certificates");
    ctx.reset();
    return kFailed;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return kOk;
}

int Client::setpassword(const char* pass) {
  if (pass == nullptr || !copyText(password, sizeof password, pass)) return 0;
  return static_cast<int>(std::strlen(password));
}

int Client::loadCertificates() {
  if (!ctx) return kFailed;
  const std::string here = " in the working directory)";
  if (SSL_CTX_use_certificate_file(ctx.get(), certFile, SSL_FILETYPE_PEM) <= 0) {
    const std::string why = unreadable(certFile);
    noteStartFailure(StartFailure::Kind::kSettings, std::string("cannot load the certificate ") + certFile + ": " +
                                                        (why.empty() ? queuedReason() : why) + " (" + certFile + here);
    reportTlsErrors(log, "certificate");
    return kFailed;
  }
  const std::string mismatch = std::string("the private key ") + keyFile + " does not belong to the certificate " +
                               certFile + " (" + certFile + " and " + keyFile + here;
  // The library's own pass-phrase callback reads the user data as the pass
  // phrase; being set (even to an empty text) it never prompts.
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), password);
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile, SSL_FILETYPE_PEM) <= 0) {
    // The library compares the key with the certificate as it loads it; a
    // key of another certificate fails here rather than in the check below.
    const unsigned long err = ERR_peek_last_error();
    const bool mismatched = ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH;
    const std::string why = unreadable(keyFile);
    if (mismatched) {
      noteStartFailure(StartFailure::Kind::kSettings, mismatch);
    } else if (!why.empty()) {
      noteStartFailure(StartFailure::Kind::kSettings,
                       std::string("cannot load the private key ") + keyFile + ": " + why + " (" + keyFile + here);
    } else if (queuedDecryptFailure()) {
      noteStartFailure(StartFailure::Kind::kSettings, std::string("cannot decrypt the private key ") + keyFile +
                                                          ": wrong pass phrase (ORVEX_CLIENT_PASSPHRASE, "
                                                          "ORVEX_CLIENT_PASSPHRASE_FILE)");
    } else {
      noteStartFailure(StartFailure::Kind::kSettings, std::string("cannot load the private key ") + keyFile + ": " +
                                                          queuedReason() + " (" + keyFile + here);
    }
    reportTlsErrors(log, "private key");
    if (mismatched) logf(log, "Private key does not match the public certificate\n");
    return kFailed;
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    noteStartFailure(StartFailure::Kind::kSettings, mismatch);
    ERR_clear_error();
    logf(log, "Private key does not match the public certificate\n");
    return kFailed;
  }
  // The server holds the root already; only the intermediates are sent.
  sendChainWithoutRoot(ctx.get());
  return kOk;
}

bool Client::loadE2eContext(std::string* reason) {
  E2eIdentityFiles files;
  files.certFile = certFile;
  files.keyFile = keyFile;
  files.passphrase = password;
  files.peerCaFile = e2eSettings_.peerCaFile;
  files.peerCrlFile = e2eSettings_.peerCrlFile;
  std::string error;
  std::string publicCa;
  // The server's CA vouches for peers only when it is this deployment's
  // own: a public CA's customers are not this service's users.
  if (!e2eSettings_.peerCaGiven && holdsPublicCa(files.peerCaFile, &publicCa)) {
    error = "ORVEX_PEER_CA_FILE must be set: " + files.peerCaFile + " holds " + publicCa +
            ", a public CA, whose every customer could pass for a peer";
  } else {
    e2eContext_ = E2eContext::load(files, &error);
  }
  calls_.setE2e(e2eSettings_, e2eContext_);
  if (e2eContext_) return true;
  if (e2eSettings_.mode == E2eMode::kRequired) {
    if (reason != nullptr) {
      *reason = "authenticated calls cannot be set up (" + error +
                "), and without them no call can be made (ORVEX_PEER_CA_FILE, ORVEX_E2E, "
                "ORVEX_SHARED_KEY)";
    }
    return false;
  }
  notice("WARNING: authenticated calls cannot be set up (" + error +
         "): every call uses an older mode, which the relay and any client with the shared key "
         "can read and change; check ORVEX_PEER_CA_FILE");
  return true;
}

int Client::openConnection() {
  logf(log, "CLIENT %d: OPEN CONNECTION\n", pid());
  sockaddr_storage addr;
  std::memset(&addr, 0, sizeof addr);
  socklen_t addrSize = 0;
  const uint16_t netPort = htons(static_cast<uint16_t>(port & 0xffff));
  in6_addr v6;
  if (inet_pton(AF_INET6, host, &v6) == 1) {
    // An IPv6 address is used as written: the resolver below knows IPv4
    // only, and an address needs no resolving.
    sockaddr_in6& a6 = reinterpret_cast<sockaddr_in6&>(addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = netPort;
    a6.sin6_addr = v6;
    addrSize = sizeof a6;
  } else {
    logf(log, "CLIENT %d: GET HOST BY NAME\n", pid());
    // Main thread, before the listener exists: the resolver's static result
    // is not shared with anyone.
    const hostent* he = gethostbyname(host);
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr) {
      const int herr = he == nullptr ? h_errno : HOST_NOT_FOUND;
      // A name that does not exist is a setting to mend; a resolver that
      // cannot answer now may answer later.
      noteStartFailure(
          herr == HOST_NOT_FOUND || herr == NO_DATA ? StartFailure::Kind::kSettings : StartFailure::Kind::kUnreachable,
          std::string("cannot resolve the server's host ") + host + ": " + asClause(hstrerror(herr)) +
              " (ORVEX_SERVER_HOST)");
      traceSystemError(host);
      logf(log, "CLIENT %d: openConnection: gethostbyname..%s\n", pid(), host);
      return kFailed;
    }
    sockaddr_in& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    a4.sin_port = netPort;
    std::memcpy(&a4.sin_addr, he->h_addr_list[0], sizeof a4.sin_addr);
    addrSize = sizeof a4;
  }
  logf(log, "CLIENT %d: INITIALIZE SOCKET\n", pid());
  sock.reset(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  logf(log, "CLIENT %d: CONNECT\n", pid());
  if (!sock.valid() || connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addrSize) != 0) {
    const int err = errno;
    noteStartFailure(StartFailure::Kind::kUnreachable,
                     "cannot connect to " + serverAddress() + ": " + systemText(err) +
                         " (is the server running? ORVEX_SERVER_HOST, ORVEX_SERVER_PORT)");
    errno = err;
    traceSystemError(host);
    sock.reset();
    logf(log, "CLIENT: openConnection: connect...\t Failed\n");
    outf("CLIENT %d: OPEN CONNECTION ..... FAILED", pid());
    return kFailed;
  }
  // Every packet is a whole record that should leave at once: an
  // authenticated call's handshake flight spans several packets written one
  // after the other, and without this each later one waited for the
  // server's delayed acknowledgement of the one before (tens of ms a flight).
  const int on = 1;
  setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  logf(log, "CLIENT %d: OPEN CONNECTION >>>>> SUCCESS\n", pid());
  return kOk;
}

int Client::startSSL(unsigned char* /*unused*/, int* len) {
  int result = kOk;
  int replyBytes = 0;
  logf(log, "CLIENT %d:STARTSSL:ssl_new\n", pid());
  SslPtr conn(ctx ? SSL_new(ctx.get()) : nullptr);
  // The server's certificate must name the host connected to, so that a
  // certificate issued to someone else by the same CA cannot stand in.
  bool nameSet = false;
  if (conn) {
    in_addr ip;
    in6_addr ip6;
    if (inet_pton(AF_INET, host, &ip) == 1 || inet_pton(AF_INET6, host, &ip6) == 1) {
      nameSet = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn.get()), host) == 1;
    } else {
      nameSet = SSL_set1_host(conn.get(), host) == 1 && SSL_set_tlsext_host_name(conn.get(), host) == 1;
    }
  }
  logf(log, "CLIENT %d:STARTSSL:ssl_set_fd", pid());
  const bool attached = conn != nullptr && sock.valid();
  // Hand-off: the channel binds the descriptor to the SSL and owns both.
  ssl = std::make_unique<TlsChannel>(std::move(conn), std::move(sock), true);
  connection_.attach(ssl.get());
  if (attached) logf(log, ">>>>SUCCESS%d\n", pid());
  logf(log, "CLIENT %d:STARTSSL:ssl_connect\n", pid());
  if (attached && !nameSet) {
    noteStartFailure(
        StartFailure::Kind::kSettings,
        std::string("the host ") + host + " cannot be checked against the server's certificate (ORVEX_SERVER_HOST)");
  }
  IoStatus handshake = IoStatus::kClosed;
  if (attached && nameSet) {
    handshake = ssl->handshake(false, TlsChannel::Clock::now() + kHandshakeTimeout).status;
  }
  const bool connected = handshake == IoStatus::kOk;
  if (!connected) {
    if (attached) noteHandshakeFailure(handshake);
    logf(log, "CLIENT %d:STARTSSL:ssl_connect......FAILED\n", pid());
    reportTlsErrors(log, "handshake");
    // Nothing can travel on a connection whose handshake failed; later
    // requests then fail cleanly and read empty replies.
    ssl->close();
    result = kFailed;
  } else {
    logf(log, "CLIENT %d:STARTSSL:ssl_connect>>>>>>>SUCCESS\n", pid());
    Packet hello = zeroPacket();
    hello.type = HELLO;
    std::memcpy(hello.payload, "Pmfg", 5);
    logf(log, "Connected with %s encryption\n", SSL_CIPHER_get_name(SSL_get_current_cipher(ssl->sslForInspection())));
    if (showCerts() != 0) {
      result = kFailed;
    } else {
      logf(log, "Client %d:Sending Pmfg packet to server...\n", pid());
      writePacket(hello);
      Packet reply;
      replyBytes = readReply(reply);
      if (replyBytes == 0) {
        noteStartFailure(StartFailure::Kind::kUnreachable,
                         "the server " + serverAddress() +
                             " closed the connection without answering the greeting "
                             "(its log says why; ORVEX_SERVER_HOST, ORVEX_SERVER_PORT)");
      }
      // The server's words: a trace line, never one that passes for ours.
      const char* text = reinterpret_cast<const char*>(reply.payload);
      std::string line = "Received: \"";
      appendForeign(line, std::string_view(text, strnlen(text, kPayloadSize)));
      line += "\"\n";
      out(line);
    }
  }
  if (len != nullptr) *len = replyBytes;
  logf(log, "CLIENT %d:STARTSSL: COMPLETED\n", pid());
  return result;
}

int Client::showCerts() {
  SSL* conn = ssl ? ssl->sslForInspection() : nullptr;
  X509Ptr cert(conn != nullptr ? SSL_get1_peer_certificate(conn) : nullptr);
  EvpPkeyPtr key(cert ? X509_get_pubkey(cert.get()) : nullptr);
  std::string text;
  if (!key) {
    text = "Error getting public key from certificate";
  } else {
    const int bits = EVP_PKEY_bits(key.get());
    switch (EVP_PKEY_get_base_id(key.get())) {
      case EVP_PKEY_RSA: {
        appendf(text, "%d bit RSA Key\n\n", bits);
        BioPtr mem(BIO_new(BIO_s_mem()));
        if (mem && PEM_write_bio_PUBKEY(mem.get(), key.get()) == 1) {
          char* data = nullptr;  // inside mem
          const long n = BIO_get_mem_data(mem.get(), &data);
          if (n > 0) text.append(data, static_cast<std::size_t>(n));
        }
        break;
      }
      case EVP_PKEY_DSA:
        appendf(text, "%d bit DSA Key\n\n", bits);
        break;
      default:
        appendf(text, "%d bit non-RSA/DSA Key\n\n", bits);
        break;
    }
  }
  out(text);
  if (!cert) {
    logf(log, "Client %d: No certificates.\n", pid());
    return kFailed;
  }
  OpenSslString subject(X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0));
  OpenSslString issuer(X509_NAME_oneline(X509_get_issuer_name(cert.get()), nullptr, 0));
  std::string names;
  appendf(names, "Client %d: Server certificates:\n", pid());
  appendf(names, "Client %d: Subject: ", pid());
  appendForeign(names, subject ? subject.get() : "");
  appendf(names, "\nClient %d: Issuer: ", pid());
  appendForeign(names, issuer ? issuer.get() : "");
  names += '\n';
  out(names);
  if (verifyCert(cert.get()) != 0) {
    noteStartFailure(StartFailure::Kind::kSettings,
                     "the server's certificate is not trusted (ORVEX_CA_FILE, ORVEX_SERVER_HOST)");
    logf(log, "Client %d: Certificate verification failed...\n", pid());
    return kFailed;
  }
  return kOk;
}

int Client::verifyCert(X509* cert) {
  if (cert == nullptr || !ssl || ssl->sslForInspection() == nullptr) return 1;
  return SSL_get_verify_result(ssl->sslForInspection()) == X509_V_OK ? 0 : 1;
}

int Client::stopSSL(unsigned char* /*unused*/, int* len) {
  if (len != nullptr) *len = 0;
  if (!ssl) return 0;
  // A call still running is ended first, so that the peer hears of it from
  // this client rather than from the server's cleanup.
  calls_.stopping();
  // The listener is the connection's reader while it runs: it is stopped
  // first, so that the answer below reaches this thread and nothing frees the
  // channel under it.
  stopListener();
  outf("CLIENT %d:STOPSSL:Sending terminate signal to server...\n", pid());
  const unsigned char closing = END_CALL;
  ssl->write(&closing, 1, kStopReplyTimeoutMs);

  // The answer is the server's END_CALL refusal, addressed to no client.
  // Packets already on their way (relayed chat, a call request) may come
  // first; they are passed over, within a bounded wait.
  unsigned char reply[kPacketSize];
  int replyBytes = 0;
  const auto start = TlsChannel::Clock::now();
  const auto hardDeadline = start + std::chrono::milliseconds(kStopReplyMaxWaitMs);
  auto deadline = start + std::chrono::milliseconds(kStopReplyTimeoutMs);
  for (;;) {
    std::memset(reply, 0, sizeof reply);
    bool pending = false;
    const IoResult r = ssl->readRecord(reply, sizeof reply, &pending);
    if (r.status == IoStatus::kOk) {
      Packet p = zeroPacket();
      std::memcpy(&p, reply, static_cast<std::size_t>(r.bytes));
      if (p.type == END_CALL && getDest(p) == 0) {
        replyBytes = r.bytes;
        break;
      }
      deadline = std::min(hardDeadline, TlsChannel::Clock::now() + std::chrono::milliseconds(kStopReplyTimeoutMs));
      continue;
    }
    if (r.status != IoStatus::kWouldBlock) {
      std::memset(reply, 0, sizeof reply);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TlsChannel::Clock::now());
    if (left.count() <= 0 || ssl->waitReadable(static_cast<int>(left.count())) != IoStatus::kOk) {
      std::memset(reply, 0, sizeof reply);
      break;
    }
  }
  ERR_clear_error();
  std::string line;
  appendf(line, "Client %d: ServerResponse:\"", pid());
  appendForeign(line, std::string_view(reinterpret_cast<const char*>(reply),
                                       strnlen(reinterpret_cast<const char*>(reply), sizeof reply)));
  line += "\"\n";
  out(line);

  // An orderly end: the server reads close_notify, not a cut connection.
  if (ssl->sendCloseNotify(kStopReplyTimeoutMs) != IoStatus::kOk) {
    logf(log, "CLIENT %d:STOPSSL: close_notify not sent\n", pid());
  }
  connection_.attach(nullptr);
  ssl.reset();
  ctx.reset();
  if (len != nullptr) *len = replyBytes;
  return 0;
}

int Client::readReply(Packet& p) {
  p = zeroPacket();
  if (!ssl) return 0;
  const IoResult r = ssl->read(&p, sizeof p);
  if (r.status != IoStatus::kOk) {
    // In TLS 1.3 the server judges this client's certificate after the
    // client's side of the handshake is done: its refusal arrives here.
    const std::string alert = queuedCertificateAlert();
    if (!alert.empty()) noteRejectedCertificate(alert);
    ERR_clear_error();
    p = zeroPacket();
    return 0;
  }
  return r.bytes;
}

std::string Client::serverAddress() const { return serverText(host, port); }

void Client::noteStartFailure(StartFailure::Kind kind, std::string reason) {
  if (startFailure_.kind != StartFailure::Kind::kNone) return;
  startFailure_.kind = kind;
  startFailure_.reason = std::move(reason);
}

void Client::noteRejectedCertificate(const std::string& alert) {
  noteStartFailure(StartFailure::Kind::kRejected,
                   "the server " + serverAddress() + " rejected this client's certificate " + certFile + ": " + alert +
                       " (it must come from the server's client CA, be in date and not revoked)");
}

void Client::noteHandshakeFailure(IoStatus status) {
  const std::string alert = queuedCertificateAlert();
  if (!alert.empty()) {
    noteRejectedCertificate(alert);
    return;
  }
  SSL* conn = ssl ? ssl->sslForInspection() : nullptr;
  const long verify = conn != nullptr ? SSL_get_verify_result(conn) : X509_V_OK;
  if (verify != X509_V_OK) {
    noteStartFailure(StartFailure::Kind::kSettings,
                     "the server's certificate is not accepted: " + std::string(X509_verify_cert_error_string(verify)) +
                         " (ORVEX_SERVER_HOST, ORVEX_CA_FILE)");
    return;
  }
  if (status == IoStatus::kTimeout) {
    noteStartFailure(StartFailure::Kind::kUnreachable,
                     "the TLS handshake with " + serverAddress() + " did not end within " +
                         std::to_string(kHandshakeTimeout.count()) + " s (ORVEX_SERVER_HOST, ORVEX_SERVER_PORT)");
    return;
  }
  noteStartFailure(StartFailure::Kind::kUnreachable, "the TLS handshake with " + serverAddress() + " failed: " +
                                                         queuedReason() + " (ORVEX_SERVER_HOST, ORVEX_SERVER_PORT)");
}

void Client::stopListener() {
  if (listenerThread == 0 || listenerJoined_) return;
  connection_.stop();
  pthread_join(listenerThread, nullptr);
  listenerJoined_ = true;
  if (ssl) ssl->clearInterrupt();
}

}  // namespace orvex
