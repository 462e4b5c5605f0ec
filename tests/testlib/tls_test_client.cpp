/*
 * Drives the server over a real TLS connection, in layers. connect() builds a fresh context from
 * the options and hands the socket and SSL object to a TlsChannel; sendRaw() and readRecord() move
 * single records through it, and the protocol calls (greet, registerClient, listUsers) are built
 * on those two. A failing step composes its reason in fail(), and an outer step wraps the inner
 * reason with its own prefix. Only the error text is locked here, so connecting and closing must
 * not overlap with a send or read on another thread.
 */
#include "tests/testlib/tls_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "protocol/tls_errors.h"
#include "protocol/tls_policy.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {

namespace {

// Supplies the key's passphrase from the string that u points to. One that would fill the buffer
// is refused with 0 rather than cut short: with size 1024, the longest accepted is 1023 bytes.
int passCallback(char* buf, int size, int, void* u) {
  const auto* pass = static_cast<const std::string*>(u);
  const int n = static_cast<int>(pass->size());
  if (n >= size) return 0;
  std::memcpy(buf, pass->data(), static_cast<std::size_t>(n));
  return n;
}

// answerText: a packet's type, status, src and dest, for a failure message.
std::string answerText(const Packet& r) {
  return "type " + std::to_string(r.type) + " status " + std::to_string(r.status) + " src " +
         std::to_string(getSrc(r)) + " dest " + std::to_string(getDest(r));
}

}  // namespace

TlsTestClient::Options TlsTestClient::forClient(const std::string& name, const std::string& pkiOptions) {
  Pki& pki = Pki::shared();
  const std::string dir = pki.client(name, pkiOptions);
  Options o;
  o.certFile = dir + "/client.crt";
  o.keyFile = dir + "/clientkey.pem";
  o.passphrase = pki.clientPassphrase();
  o.caFile = pki.caCert();
  return o;
}

TlsTestClient::Options TlsTestClient::anonymous() {
  Options o;
  o.caFile = Pki::shared().caCert();
  return o;
}

TlsTestClient::TlsTestClient(Options options) : options_(std::move(options)) {
  // A write to a connection the server has closed must fail, not end the test.
  static const bool ignored = [] {
    // A static's initializer runs once even when several threads build clients at the same time,
    // and the signal setting then holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  static_cast<void>(ignored);
}

TlsTestClient::~TlsTestClient() { close(); }

std::string TlsTestClient::peerSerial() const {
  SSL* ssl = chan_ ? chan_->sslForInspection() : nullptr;
  // The get1 call returns a reference that this function owns, whereas the serial number read from
  // it below is borrowed and must not outlive cert.
  X509Ptr cert(ssl != nullptr ? SSL_get1_peer_certificate(ssl) : nullptr);
  if (!cert) return {};
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  OpenSslString hex(bn != nullptr ? BN_bn2hex(bn) : nullptr);
  BN_free(bn);
  return hex ? std::string(hex.get()) : std::string();
}

// May be called repeatedly, and before any connect. It leaves chan_ null, which is how later sends
// and reads know to report "not connected".
void TlsTestClient::close() {
  if (chan_) chan_->close();
  chan_.reset();
}

bool TlsTestClient::fail(const std::string& what, std::chrono::steady_clock::time_point began) {
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  // The queue is drained and the text built before the lock is taken, so the lock covers just the
  // move. Callers may pass text made from error(), because that returns a copy and has released
  // the lock by then.
  std::string queue = takeTlsErrors("test client");
  while (!queue.empty() && queue.back() == '\n') queue.pop_back();
  std::string text = what + " (after " + std::to_string(ms) +
                     " ms; TLS error queue: " + (queue.empty() ? std::string("empty") : queue) + ")";
  std::lock_guard<std::mutex> hold(errorLock_);
  error_ = std::move(text);
  return false;
}

std::string TlsTestClient::error() const {
  std::lock_guard<std::mutex> hold(errorLock_);
  return error_;
}

bool TlsTestClient::connect(int port, int timeoutMs) {
  const auto began = std::chrono::steady_clock::now();
  close();
  {
    std::lock_guard<std::mutex> hold(errorLock_);
    error_.clear();
  }
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_ || !applyTlsPolicy(ctx_.get())) return fail("context", began);
  if (options_.minVersion != 0) SSL_CTX_set_min_proto_version(ctx_.get(), options_.minVersion);
  if (options_.maxVersion != 0) {
    SSL_CTX_set_max_proto_version(ctx_.get(), options_.maxVersion);
    // Old versions need the library's lowest security level to be offered.
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_cipher_list(ctx_.get(), "ALL:@SECLEVEL=0");
  }
  // The cipher list governs TLS 1.2 and below only, so TLS 1.3 has to be ruled out by the maximum
  // version. Coming after the maxVersion block, this replaces both the maximum and the list set
  // there.
  if (!options_.tls12Ciphers.empty()) {
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx_.get(), options_.tls12Ciphers.c_str()) != 1) {
      return fail("ciphers " + options_.tls12Ciphers, began);
    }
  }
  if (!options_.certFile.empty()) {
    SSL_CTX_set_default_passwd_cb(ctx_.get(), &passCallback);
    // The context keeps this pointer, not a copy. options_ is declared before ctx_, so it is
    // destroyed after it and the pointer stays good.
    SSL_CTX_set_default_passwd_cb_userdata(ctx_.get(), &options_.passphrase);
    if (SSL_CTX_use_certificate_file(ctx_.get(), options_.certFile.c_str(), SSL_FILETYPE_PEM) <= 0 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), options_.keyFile.c_str(), SSL_FILETYPE_PEM) <= 0) {
      return fail("client certificate " + options_.certFile, began);
    }
  }
  if (!options_.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_.get(), options_.caFile.c_str(), nullptr) != 1) {
      return fail("CA file " + options_.caFile, began);
    }
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("TCP connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno), began);
  }
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return fail("SSL_new", began);
  chan_ = std::make_unique<TlsChannel>(std::move(ssl), std::move(fd));
  // The time allowed starts here, after the TCP connect, and is passed as a fixed point in time.
  const IoResult r = chan_->handshake(false, TlsChannel::Clock::now() + std::chrono::milliseconds(timeoutMs));
  if (r.status != IoStatus::kOk) {
    std::string what = "TLS handshake with 127.0.0.1:" + std::to_string(port);
    what += r.status == IoStatus::kTimeout ? ": no answer in time" : ": failed, SSL_connect " + std::to_string(r.bytes);
    // Must be read before close() below drops the channel and its SSL object. A result other than
    // X509_V_OK shows that the server's certificate was the problem.
    const long verify = SSL_get_verify_result(chan_->sslForInspection());
    if (verify != X509_V_OK) {
      what += ", server certificate: " + std::string(X509_verify_cert_error_string(verify));
    }
    fail(what, began);
    close();
    return false;
  }
  return true;
}

bool TlsTestClient::sendRaw(const void* bytes, std::size_t n) {
  const auto began = std::chrono::steady_clock::now();
  if (!chan_) return fail("write: not connected", began);
  const IoResult r = chan_->write(bytes, n, 10000);
  if (r.status == IoStatus::kOk && static_cast<std::size_t>(r.bytes) == n) return true;
  return fail("write of a " + std::to_string(n) +
                  "-byte record: " + (r.status == IoStatus::kTimeout ? "no room in time" : "failed") + ", SSL_write " +
                  std::to_string(r.bytes),
              began);
}

TlsTestClient::Record TlsTestClient::readRecord(int timeoutMs) {
  Record rec;
  const auto began = std::chrono::steady_clock::now();
  if (!chan_) {
    // The status stays at its default, kClosed, so callers see a missing connection as a closed
    // one.
    fail("read: not connected", began);
    return rec;
  }
  const auto end = began + std::chrono::milliseconds(timeoutMs);
  // 16384 bytes is the most plaintext a TLS record can carry, so any record fits.
  std::vector<uint8_t> buf(16384);
  // Reading is tried before waiting, so a record the channel has ready is returned even when
  // timeoutMs is 0.
  for (;;) {
    const IoResult r = chan_->readRecord(buf.data(), buf.size());
    if (r.status == IoStatus::kOk) {
      buf.resize(static_cast<std::size_t>(r.bytes));
      rec.status = Status::kOk;
      rec.bytes = std::move(buf);
      return rec;
    }
    // An orderly close and a broken connection both end up as kClosed; only the error text holds
    // the difference.
    if (r.status != IoStatus::kWouldBlock) {
      // Also what a test that expects the close sees; it ignores error().
      fail("read: the connection closed, SSL_read " + std::to_string(r.bytes), began);
      rec.status = Status::kClosed;
      return rec;
    }
    // The wait is recomputed on each pass, so wake-ups without a full record cannot stretch the
    // total: with 10000 ms allowed and 4000 gone, the next wait is at most 6000. Anything but a
    // time-out goes back to the read, which finds out what happened.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || chan_->waitReadable(static_cast<int>(left)) == IoStatus::kTimeout) {
      fail("read: no record within " + std::to_string(timeoutMs) + " ms", began);
      rec.status = Status::kTimeout;
      return rec;
    }
  }
}

bool TlsTestClient::readPacket(Packet& p, int timeoutMs) {
  const auto began = std::chrono::steady_clock::now();
  const Record r = readRecord(timeoutMs);
  if (r.status != Status::kOk) return false;
  // The size is checked before the copy, so p is untouched on failure. The odd-sized record has
  // been consumed all the same.
  if (r.bytes.size() != sizeof p) {
    return fail("read: a record of " + std::to_string(r.bytes.size()) + " bytes, not a packet", began);
  }
  std::memcpy(&p, r.bytes.data(), sizeof p);
  return true;
}

bool TlsTestClient::expectClosed(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Each skipped record uses up part of the one time budget, so a server that keeps sending
    // cannot hold this loop past its deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    const Record r = readRecord(static_cast<int>(left));
    if (r.status == Status::kClosed) return true;
    if (r.status == Status::kTimeout) return false;
  }
}

bool TlsTestClient::rejected(int port) {
  if (!connect(port)) return true;
  const Packet hello = packet(HELLO, 0, 0, "Pmfg");
  if (!send(hello)) return true;
  const Record r = readRecord(10000);
  // At this point an answer of any kind, or ten seconds of silence, means the client was not
  // refused.
  return r.status == Status::kClosed;
}

Packet TlsTestClient::packet(uint8_t type, int32_t src, int32_t dest, const std::string& payload) {
  Packet p = makePacket(type, src, dest);
  // A payload longer than the field is cut to fit; after a shorter one the remaining bytes stay as
  // makePacket left them.
  std::memcpy(p.payload, payload.data(), std::min(payload.size(), sizeof p.payload));
  return p;
}

bool TlsTestClient::greet() {
  const auto began = std::chrono::steady_clock::now();
  Packet r;
  // error() still holds the inner reason when the argument is built, so the result nests, as in
  // "HELLO: read: no record within 10000 ms" followed by both timings.
  if (!send(packet(HELLO, 0, 0, "Pmfg")) || !readPacket(r)) return fail("HELLO: " + error(), began);
  if (r.type == HELLO && r.status == 1 && std::strcmp(reinterpret_cast<char*>(r.payload), "Pmfg") == 0) {
    return true;
  }
  return fail("HELLO: answered with " + answerText(r), began);
}

int32_t TlsTestClient::registerClient(int32_t* serverId) {
  const auto began = std::chrono::steady_clock::now();
  Packet r;
  if (!send(packet(REGISTER, 0, 0)) || !readPacket(r)) {
    fail("REGISTER: " + error(), began);
    return 0;
  }
  if (r.type != REGISTER || r.status != 1) {
    fail("REGISTER: answered with " + answerText(r), began);
    return 0;
  }
  // The answer carries the server's id in src and the new client's id in dest. *serverId is
  // written on success only.
  if (serverId != nullptr) *serverId = getSrc(r);
  return getDest(r);
}

std::vector<int32_t> TlsTestClient::listUsers(int32_t self, bool* ok) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<int32_t> ids;
  // Stays false until the last packet has been read. A failure part-way returns the ids gathered
  // so far, so only ok tells a full list from a partial one.
  if (ok != nullptr) *ok = false;
  if (!send(packet(USER_LIST, self, 0))) {
    fail("USER_LIST: " + error(), began);
    return ids;
  }
  // One list may span several packets; each gets its own default time-out, so the whole call can
  // take longer than one.
  for (;;) {
    Packet r;
    if (!readPacket(r)) {
      fail("USER_LIST: " + error(), began);
      return ids;
    }
    if (r.type != USER_LIST || r.status != 1) {
      fail("USER_LIST: answered with " + answerText(r), began);
      return ids;
    }
    // Ids are packed four bytes apart and a zero ends them early. That break leaves only this
    // inner loop, so the packet's more field still decides whether another is read.
    for (std::size_t i = 0; i + 4 <= sizeof r.payload; i += 4) {
      const int32_t id = loadBe32(r.payload + i);
      if (id == 0) break;
      ids.push_back(id);
    }
    if (r.more == 0) break;
  }
  if (ok != nullptr) *ok = true;
  return ids;
}

std::unique_ptr<TlsTestClient> registered(const ServerProcess& srv, const std::string& name, int32_t* id) {
  *id = 0;
  auto c = std::make_unique<TlsTestClient>(TlsTestClient::forClient(name));
  if (c->connect(srv.port())) *id = c->registerClient();
  // *id was zeroed at the start, so this one test covers a failed connect and a failed
  // registration. ADD_FAILURE does not stop the test, so callers have to check for null.
  if (*id != 0) return c;
  ADD_FAILURE() << "client " << name << " could not connect and register: " << c->error() << "\n" << srv.diagnostics();
  return nullptr;
}

}  // namespace orvex::testing
