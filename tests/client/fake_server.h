// FakeServer: a TLS server in the test process that accepts one client and
// lets the test speak the protocol by hand, for crafted packets that the
// real server would never send. Real TLS: it presents a certificate from the
// test PKI and demands the client's certificate, as the server does.
//
//   FakeServer fake(FakeServer::fromPki());
//   ASSERT_TRUE(fake.listen());
//   fake.serveStartUp(script);            // accept, handshake, greeting, registration, list
//   ... client.startSSL / registerToServer / getActiveUserList on this thread ...
//   ASSERT_TRUE(fake.finishStartUp());
//   fake.send(packet); fake.receive(packet);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/packet.h"
#include "protocol/tls_channel.h"
#include "protocol/tls_ptr.h"

namespace orvex::testing {

class FakeServer {
 public:
  struct Options {
    std::string certFile;  // server certificate chain, PEM
    std::string keyFile;
    std::string passphrase;
    std::string caFile;  // trust for client certificates
  };
  // fromPki: the test PKI's server certificate and key (Pki::shared()).
  static Options fromPki();

  // What serveStartUp answers, in order; a step not wanted ends the script.
  struct StartUp {
    bool greet = true;
    bool registerClient = true;
    int32_t clientId = 3;
    int32_t serverId = 4242;
    bool listUsers = true;
    // One reply packet per entry; every one but the last has more = 1.
    std::vector<std::vector<int32_t>> listPackets{{7}};
    // withNames: the id packets are followed by the name packets for names
    // (the last id packet then has more = 1 too), as a server that knows
    // the request for names answers it.
    bool withNames = false;
    std::vector<std::pair<int32_t, std::string>> names;
  };

  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // listen: binds 127.0.0.1 on a free port; false on failure.
  bool listen();
  int port() const { return port_; }

  // serveStartUp: in a thread of its own, accepts one connection, runs the
  // handshake and answers the start-up requests as script says.
  void serveStartUp(StartUp script);
  // finishStartUp: joins that thread; true when every step went as
  // expected. Afterwards the connection belongs to the calling thread.
  bool finishStartUp();
  // handshakeDone: whether the TLS handshake succeeded (after finishStartUp).
  bool handshakeDone() const { return handshakeOk_; }
  // namesAsked: whether the start-up's USER_LIST request asked for names.
  bool namesAsked() const { return namesAsked_; }

  // send / sendRaw: one record.
  bool send(const Packet& p);
  bool sendRaw(const void* bytes, std::size_t n);
  // receive: the next record as a packet (it must be 1024 bytes); false on
  // time-out, a closed connection or another length.
  bool receive(Packet& p, int timeoutMs = 10000);
  // receiveRecord: the next record's length (0 on time-out or close; closed,
  // when given, tells the two apart).
  int receiveRecord(uint8_t* buf, std::size_t n, int timeoutMs = 10000, bool* closed = nullptr);
  // closeConnection: closes the client's connection (no close alert).
  void closeConnection();

 private:
  void script(StartUp s);

  Options options_;
  SslCtxPtr ctx_;
  UniqueFd listenFd_;
  int port_ = 0;
  std::unique_ptr<TlsChannel> conn_;
  std::thread thread_;
  bool scriptOk_ = false;
  bool handshakeOk_ = false;
  bool namesAsked_ = false;
};

// (Packets of the tests come from makePacket in protocol/packet.h.)
using orvex::makePacket;

}  // namespace orvex::testing
