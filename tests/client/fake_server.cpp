/*
 * Plays the server's side of a connection for client tests, over real TLS on a loopback socket.
 * listen must succeed first; serveStartUp then runs script on a thread of its own, which accepts
 * one client, completes the handshake and answers the start-up requests in order. Until
 * finishStartUp has joined that thread, the connection and the result flags belong to it;
 * afterwards the test sends and receives directly. The waits have time limits, so a client that
 * never comes or stops answering fails the test instead of hanging it.
 */
#include "tests/client/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "protocol/tls_policy.h"
#include "protocol/user_names.h"
#include "tests/testlib/pki.h"

namespace orvex::testing {

namespace {

constexpr int kStepTimeoutMs = 10000;

}  // namespace

FakeServer::Options FakeServer::fromPki() {
  Pki& pki = Pki::shared();
  Options o;
  o.certFile = pki.serverCert();
  o.keyFile = pki.serverKey();
  o.passphrase = pki.serverPassphrase();
  o.caFile = pki.caCert();
  return o;
}

FakeServer::FakeServer(Options options) : options_(std::move(options)) {}

FakeServer::~FakeServer() {
  // Joined first because script works on this object's members, and destroying a joinable
  // std::thread would end the process.
  if (thread_.joinable()) thread_.join();
  conn_.reset();
}

bool FakeServer::listen() {
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_ || !applyTlsPolicy(ctx_.get())) return false;
  // Must come before the key is loaded, as OpenSSL's default callback reads the pass phrase from
  // here. The pointer goes into options_, which lives as long as the server.
  SSL_CTX_set_default_passwd_cb_userdata(ctx_.get(), &options_.passphrase[0]);
  // Certificate before key: OpenSSL then checks that the key belongs to it.
  if (SSL_CTX_use_certificate_chain_file(ctx_.get(), options_.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_.get(), options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx_.get(), options_.caFile.c_str(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  // SSL_VERIFY_PEER alone would still accept a client that sends no certificate.
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  listenFd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listenFd_.valid()) return false;
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; getsockname below finds out which. From listen on,
  // the kernel queues a client that connects before the script accepts.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_.get(), 1) != 0 ||
      getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

void FakeServer::serveStartUp(StartUp s) {
  // s is copied into the thread, so the caller's script may go away at once. Call this once per
  // server, since assigning over a running thread ends the process.
  thread_ = std::thread([this, s] { script(s); });
}

bool FakeServer::finishStartUp() {
  // The join also makes the flags and conn_, written by the other thread without a lock, visible
  // to this one.
  if (thread_.joinable()) thread_.join();
  return scriptOk_;
}

// Every early return leaves scriptOk_ false, so finishStartUp reports whichever step failed.
void FakeServer::script(StartUp s) {
  pollfd p{listenFd_.get(), POLLIN, 0};
  if (poll(&p, 1, kStepTimeoutMs) != 1) return;
  UniqueFd fd(accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) return;
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return;
  conn_ = std::make_unique<TlsChannel>(std::move(ssl), std::move(fd), false);
  const auto deadline = TlsChannel::Clock::now() + std::chrono::milliseconds(kStepTimeoutMs);
  if (conn_->handshake(true, deadline).status != IoStatus::kOk) {
    ERR_clear_error();
    conn_->close();
    return;
  }
  handshakeOk_ = true;
  Packet in;
  if (s.greet) {
    if (!receive(in) || in.type != HELLO) return;
    in.status = 1;
    if (!send(in)) return;
  }
  if (s.registerClient) {
    if (!receive(in) || in.type != REGISTER) return;
    Packet reply = makePacket(REGISTER, s.serverId, s.clientId, 1);
    // 20 bytes: 19 characters and the closing NUL.
    std::memcpy(reply.payload, "New User Registered", 20);
    if (!send(reply)) return;
  }
  if (s.listUsers) {
    if (!receive(in) || in.type != USER_LIST) return;
    namesAsked_ = asksForNames(in);
    for (std::size_t i = 0; i < s.listPackets.size(); ++i) {
      Packet reply = makePacket(USER_LIST, s.serverId, s.clientId, 1);
      // For two id packets more is 1 then 0, or 1 and 1 when name packets follow.
      reply.more = i + 1 < s.listPackets.size() || s.withNames ? 1 : 0;
      // Ids past kIdsPerPacket are left out. Each takes four bytes, most significant first: 7 is
      // stored as 00 00 00 07.
      for (std::size_t k = 0; k < s.listPackets[i].size() && k < kIdsPerPacket; ++k) {
        storeBe32(reply.payload + 4 * k, s.listPackets[i][k]);
      }
      if (!send(reply)) return;
    }
    if (s.withNames) {
      for (const Packet& names : namePackets(s.names, s.serverId, s.clientId)) {
        if (!send(names)) return;
      }
    }
  }
  scriptOk_ = true;
}

bool FakeServer::send(const Packet& p) { return sendRaw(&p, sizeof p); }

bool FakeServer::sendRaw(const void* bytes, std::size_t n) {
  if (!conn_) return false;
  return conn_->write(bytes, n, kStepTimeoutMs).status == IoStatus::kOk;
}

int FakeServer::receiveRecord(uint8_t* buf, std::size_t n, int timeoutMs, bool* closed) {
  // Assumed closed until a record or a time-out shows otherwise, so having no connection also
  // counts as closed.
  if (closed != nullptr) *closed = true;
  if (!conn_) return 0;
  // One deadline for the whole call: partial records that wake the loop do not extend it.
  const auto deadline = TlsChannel::Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const IoResult r = conn_->readRecord(buf, n);
    if (r.status == IoStatus::kOk) {
      if (closed != nullptr) *closed = false;
      return r.bytes;
    }
    if (r.status != IoStatus::kWouldBlock) {
      ERR_clear_error();
      return 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TlsChannel::Clock::now());
    const IoStatus w = left.count() > 0 ? conn_->waitReadable(static_cast<int>(left.count())) : IoStatus::kTimeout;
    if (w == IoStatus::kTimeout) {
      if (closed != nullptr) *closed = false;
      return 0;
    }
    if (w != IoStatus::kOk) return 0;
  }
}

bool FakeServer::receive(Packet& p, int timeoutMs) {
  p = zeroPacket();
  // Twice the packet size, so that a record longer than a packet shows its excess length and is
  // refused instead of being cut to a size that looks right.
  uint8_t buf[2 * kPacketSize];
  const int n = receiveRecord(buf, sizeof buf, timeoutMs);
  if (n != static_cast<int>(kPacketSize)) return false;
  std::memcpy(&p, buf, kPacketSize);
  return true;
}

void FakeServer::closeConnection() {
  if (conn_) conn_->close();
}

}  // namespace orvex::testing
