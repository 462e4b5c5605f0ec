// ImpostorEnd: one end of an authenticated call played by the test with a
// certificate of its choosing, as someone who is not the real peer would play
// it: TLS 1.3 over the relayed DATA payloads like a client's own end (the
// caller as the TLS client, the callee as the TLS server), presenting its
// certificate and checking nothing of the other end's. So the refusal that a
// test sees is always the client's own, never the impostor's.
//
// As callee, once its handshake is done it sends the callee's word that it
// has accepted the caller, followed by one chat line (forgedLine), so that a
// caller that fails to refuse would show that line.
//
// ImpostorPeer: an ImpostorEnd behind a test client registered with the real
// server under a valid login certificate: it answers a call as the callee, or
// places one as the caller, and pumps the call's DATA in a thread of its own.
//
// Threads: ImpostorEnd is used by one thread at a time. ImpostorPeer's
// thread owns the test client until stop() (or the destructor) joins it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "protocol/tls_ptr.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {

class ImpostorEnd {
 public:
  enum class Role { kCaller, kCallee };
  using Payloads = std::vector<std::vector<uint8_t>>;

  // The line that a callee impostor sends right after its handshake.
  static constexpr char kForgedLine[] = "a line from whoever answered";

  // dir: a PKI client directory (client.crt, clientkey.pem under the PKI's
  // client pass phrase or unencrypted).
  ImpostorEnd(const std::string& dir, Role role);
  ImpostorEnd(const ImpostorEnd&) = delete;
  ImpostorEnd& operator=(const ImpostorEnd&) = delete;

  // ok: the certificate and key were loaded; error() says why not.
  bool ok() const { return ssl_ != nullptr; }
  const std::string& error() const { return error_; }

  // start: the first flight (the caller's ClientHello; nothing for a callee).
  Payloads start();
  // feed: one DATA payload received; the payloads to answer with.
  Payloads feed(const uint8_t* payload, std::size_t len);
  // handshakeDone: the TLS handshake completed on this end.
  bool handshakeDone() const { return done_; }

 private:
  Payloads step();
  Payloads drain();

  Role role_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool done_ = false;
  std::string error_;
};

class ImpostorPeer {
 public:
  // The impostor presents presentedDir's certificate end to end; it speaks
  // to the server through the test client that answer or call hands it.
  ImpostorPeer(const std::string& presentedDir, ImpostorEnd::Role role);
  ~ImpostorPeer();
  ImpostorPeer(const ImpostorPeer&) = delete;
  ImpostorPeer& operator=(const ImpostorPeer&) = delete;

  // answer: in its thread, takes the next CALL_REQUEST on client (registered
  // as self) with the authenticated answer and plays the callee's end.
  void answer(std::unique_ptr<TlsTestClient> client, int32_t self);
  // call: sends CALL with the authenticated offer to callee, and once it is
  // accepted plays the caller's end (in its thread).
  void call(std::unique_ptr<TlsTestClient> client, int32_t self, int32_t callee);
  // stop: ends the thread (at the latest within a fraction of a second).
  void stop();

  // log: what the impostor saw, for a failing test's message.
  std::string log() const;

 private:
  void pump(int32_t peer);
  void note(const std::string& text);

  ImpostorEnd end_;
  std::unique_ptr<TlsTestClient> client_;
  int32_t self_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex logLock_;
  std::string log_;  // guarded by logLock_
};

// channelDataPacket: payload bytes as one DATA packet from src to dest.
Packet channelDataPacket(const std::vector<uint8_t>& payload, int32_t src, int32_t dest);

}  // namespace orvex::testing
