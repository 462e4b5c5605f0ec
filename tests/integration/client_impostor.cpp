/*
 * Runs TLS over a pair of memory BIOs, so that bytes arriving in DATA packets are written into one
 * and whatever TLS produces is cut from the other into new DATA packets. A caller must call
 * start() to get the first bytes out; after that, each received payload goes through feed(), which
 * advances the handshake or discards later input. The peer wraps this in a thread that first
 * settles the CALL exchange and then pumps packets until END_CALL, stop() or the wait limit.
 */
#include "tests/integration/client_impostor.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/e2e/e2e_offer.h"
#include "client/keystream/keystream_offer.h"
#include "protocol/tls_errors.h"
#include "tests/testlib/pki.h"

namespace orvex::testing {

namespace {

// Whatever the other end presents is taken: the impostor's aim is to be
// believed, not to check.
int acceptAnything(int /*preverifyOk*/, X509_STORE_CTX* /*store*/) { return 1; }

// The longest wait of one readPacket, and so how soon a loop sees stopping_. Every pass adds the
// full step even when a packet came early, so kCallLimitMs allows at most 60000 / 200 = 300
// passes.
constexpr int kStepMs = 200;
// A call that the client under test neither refuses nor ends is given up.
constexpr int kCallLimitMs = 60000;

}  // namespace

ImpostorEnd::ImpostorEnd(const std::string& dir, Role role) : role_(role) {
  ctx_.reset(SSL_CTX_new(TLS_method()));
  const std::string phrase = Pki::shared().clientPassphrase();
  // Dropping ssl_ is what makes ok() false; start() and feed() then return nothing.
  auto failed = [this](const std::string& what) {
    error_ = what + ": " + takeTlsReason();
    ssl_.reset();
  };
  if (!ctx_) {
    failed("SSL_CTX_new");
    return;
  }
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_3_VERSION);
  // Without this a TLS 1.3 server sends session tickets after the handshake, ahead of the callee's
  // words.
  SSL_CTX_set_num_tickets(ctx_.get(), 0);
  SSL_CTX_set_default_passwd_cb_userdata(ctx_.get(), const_cast<char*>(phrase.c_str()));
  const bool loaded = SSL_CTX_use_certificate_chain_file(ctx_.get(), (dir + "/client.crt").c_str()) == 1 &&
                      SSL_CTX_use_PrivateKey_file(ctx_.get(), (dir + "/clientkey.pem").c_str(), SSL_FILETYPE_PEM) == 1;
  // The context held a pointer into the local phrase, which dies with this constructor.
  SSL_CTX_set_default_passwd_cb_userdata(ctx_.get(), nullptr);
  if (!loaded) {
    failed("certificate and key of " + dir);
    return;
  }
  // As callee it asks for the caller's certificate, as a real callee does.
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, &acceptAnything);
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) {
    failed("SSL_new");
    return;
  }
  BioPtr in(BIO_new(BIO_s_mem()));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) {
    failed("BIO_new");
    return;
  }
  // An empty input must read as "try again later", not as the end of the stream, because the
  // handshake resumes with the next payload.
  BIO_set_mem_eof_return(in.get(), -1);
  in_ = in.get();
  out_ = out.get();
  // Hand-off: the SSL owns both BIOs from here on.
  SSL_set_bio(ssl_.get(), in.release(), out.release());
  if (role_ == Role::kCaller) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

ImpostorEnd::Payloads ImpostorEnd::start() { return ok() ? step() : Payloads{}; }

ImpostorEnd::Payloads ImpostorEnd::feed(const uint8_t* payload, std::size_t len) {
  if (!ok() || len == 0) return {};
  BIO_write(in_, payload, static_cast<int>(len));
  return step();
}

ImpostorEnd::Payloads ImpostorEnd::step() {
  if (!done_) {
    const int r = SSL_do_handshake(ssl_.get());
    ERR_clear_error();
    // Waiting for more input and a failed handshake both end here; either way the flight or alert
    // already written must still go out.
    if (r != 1) return drain();
    done_ = true;
    if (role_ == Role::kCallee) {
      // The callee's word that it accepted the caller ("R"), then a line
      // ("T" and its text), each ended by a newline as the channel frames them.
      const std::string words = std::string("R\nT") + kForgedLine + "\n";
      // Written in the same step that completes the handshake, so the drain below sends it without
      // waiting for another payload.
      SSL_write(ssl_.get(), words.data(), static_cast<int>(words.size()));
      ERR_clear_error();
    }
    return drain();
  }
  // Whatever the other end sends afterwards (its close_notify, an alert) is
  // read and dropped.
  unsigned char buf[16384];
  while (SSL_read(ssl_.get(), buf, sizeof buf) > 0) {
  }
  ERR_clear_error();
  return drain();
}

ImpostorEnd::Payloads ImpostorEnd::drain() {
  Payloads out;
  // One flight may exceed a packet: kPayloadSize + 10 pending bytes become a full payload and one
  // of 10, in order.
  for (std::size_t pending; (pending = BIO_ctrl_pending(out_)) > 0;) {
    std::vector<uint8_t> p(std::min(pending, kPayloadSize));
    const int got = BIO_read(out_, p.data(), static_cast<int>(p.size()));
    if (got <= 0) break;
    p.resize(static_cast<std::size_t>(got));
    out.push_back(std::move(p));
  }
  return out;
}

Packet channelDataPacket(const std::vector<uint8_t>& payload, int32_t src, int32_t dest) {
  Packet p = makePacket(DATA, src, dest);
  const std::size_t n = std::min(payload.size(), kPayloadSize);
  std::memcpy(p.payload, payload.data(), n);
  setLength(p, static_cast<uint16_t>(n));
  return p;
}

ImpostorPeer::ImpostorPeer(const std::string& presentedDir, ImpostorEnd::Role role) : end_(presentedDir, role) {}

ImpostorPeer::~ImpostorPeer() { stop(); }

void ImpostorPeer::stop() {
  // The flag is never cleared, so an ImpostorPeer plays one call only.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void ImpostorPeer::note(const std::string& text) {
  std::lock_guard<std::mutex> hold(logLock_);
  log_ += text + "\n";
}

std::string ImpostorPeer::log() const {
  std::lock_guard<std::mutex> hold(logLock_);
  // end_ settles ok() and error() in its constructor, so only log_ needs the lock.
  return log_ + (end_.ok() ? "" : "impostor: " + end_.error() + "\n");
}

void ImpostorPeer::answer(std::unique_ptr<TlsTestClient> client, int32_t self) {
  client_ = std::move(client);
  self_ = self;
  thread_ = std::thread([this] {
    Packet q;
    for (int waited = 0; !stopping_.load() && waited < kCallLimitMs; waited += kStepMs) {
      if (!client_->readPacket(q, kStepMs)) continue;
      if (q.type != CALL_REQUEST) continue;
      const int32_t caller = getSrc(q);
      note("CALL_REQUEST from " + std::to_string(caller) +
           (readCallOffer(q.payload).authenticated ? " with" : " without") + " the offer");
      // The request itself becomes the answer: accepted, with its ends swapped. No start()
      // follows, as a callee speaks only after the ClientHello that pump() feeds it.
      q.status = 1;
      std::swap(q.src, q.dest);
      acceptE2eOffer(q.payload);
      if (!client_->send(q)) return note("the answer could not be sent");
      pump(caller);
      return;
    }
  });
}

void ImpostorPeer::call(std::unique_ptr<TlsTestClient> client, int32_t self, int32_t callee) {
  client_ = std::move(client);
  self_ = self;
  thread_ = std::thread([this, callee] {
    Packet request = TlsTestClient::packet(CALL, self_, callee);
    std::memcpy(request.payload, kKeystreamMarker, kMarkerSize);
    writeE2eOffer(request.payload);
    if (!client_->send(request)) return note("the CALL could not be sent");
    Packet a;
    for (int waited = 0; !stopping_.load() && waited < kCallLimitMs; waited += kStepMs) {
      if (!client_->readPacket(a, kStepMs) || a.type != CALL) continue;
      note("CALL answer, status " + std::to_string(a.status));
      // A refusal, or an answer without authentication, ends the thread before any TLS bytes are
      // sent.
      if (a.status != 1 || readCallAnswer(a.payload) != AnsweredProtection::kAuthenticated) return;
      for (const auto& p : end_.start()) client_->send(channelDataPacket(p, self_, callee));
      pump(callee);
      return;
    }
  });
}

void ImpostorPeer::pump(int32_t peer) {
  Packet in;
  bool told = false;
  for (int waited = 0; !stopping_.load() && waited < kCallLimitMs; waited += kStepMs) {
    if (!client_->readPacket(in, kStepMs) || getSrc(in) != peer) continue;
    if (in.type == END_CALL) return note("END_CALL from the peer");
    if (in.type != DATA) continue;
    // The length comes from the packet, so it is capped to keep feed() inside the payload.
    const std::size_t n = std::min<std::size_t>(getLength(in), kPayloadSize);
    for (const auto& p : end_.feed(in.payload, n)) client_->send(channelDataPacket(p, self_, peer));
    if (end_.handshakeDone() && !told) {
      told = true;
      note("handshake done");
    }
  }
}

}  // namespace orvex::testing
