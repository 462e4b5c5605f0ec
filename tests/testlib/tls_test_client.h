// TlsTestClient: a real TLS client for driving the server in tests. It
// speaks the shared TLS policy with a client certificate (or none), sends raw
// records of any length and reads one record at a time with a time-out.
// Built on TlsChannel, so one thread may send while another reads.
//
//   TlsTestClient c(TlsTestClient::forClient("alice"));
//   ASSERT_TRUE(c.connect(srv.port()));
//   ASSERT_TRUE(c.greet());
//   int32_t id = c.registerClient();
//
// Every operation that fails leaves its reason in error(): what failed, how
// long it had waited, and the TLS error queue at that moment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "protocol/tls_channel.h"
#include "protocol/tls_ptr.h"

namespace orvex::testing {

class TlsTestClient {
 public:
  struct Options {
    std::string certFile;  // empty: no client certificate
    std::string keyFile;
    std::string passphrase;  // of keyFile
    std::string caFile;      // trust for the server's certificate; empty: no verification
    int minVersion = 0;      // 0: the shared policy; else e.g. TLS1_VERSION
    int maxVersion = 0;
    std::string tls12Ciphers;  // non-empty: offer only these TLS 1.2 suites (and no TLS 1.3)
  };
  // forClient: options for a PKI client made with Pki::shared().client(name, pkiOptions).
  static Options forClient(const std::string& name, const std::string& pkiOptions = "");
  // anonymous: no client certificate, server verified against the PKI's CA.
  static Options anonymous();

  enum class Status {
    kOk,       // a record was read
    kTimeout,  // nothing within the time-out
    kClosed,   // the server closed the connection or it failed
  };
  struct Record {
    Status status = Status::kClosed;
    std::vector<uint8_t> bytes;  // one record as received (up to 16 KiB)
  };

  explicit TlsTestClient(Options options);
  ~TlsTestClient();
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  // connect: TCP to 127.0.0.1:port and the TLS handshake. False on failure;
  // error() then holds the library's reason.
  bool connect(int port, int timeoutMs = 10000);
  // error: why the last failed operation failed (empty while none has).
  std::string error() const;

  // sendRaw: one record of exactly n bytes (any length 1 to 16 KiB).
  bool sendRaw(const void* bytes, std::size_t n);
  bool send(const Packet& p) { return sendRaw(&p, sizeof p); }

  // readRecord: the next record, waiting up to timeoutMs.
  Record readRecord(int timeoutMs = 10000);
  // readPacket: the next record as a packet (true only for a 1024-byte record).
  bool readPacket(Packet& p, int timeoutMs = 10000);
  // expectClosed: true once the server has closed the connection (records
  // that still arrive are skipped) within timeoutMs.
  bool expectClosed(int timeoutMs = 10000);
  // rejected: true when the server refused this client: the handshake
  // failed, or (TLS 1.3, where the client finishes first) a HELLO gets no
  // answer but a closed connection.
  bool rejected(int port);

  // greet: HELLO "Pmfg" and its answer (status 1, same payload).
  bool greet();
  // registerClient: REGISTER; the new id (0 on failure). serverId gets src.
  int32_t registerClient(int32_t* serverId = nullptr);
  // listUsers: USER_LIST from `self`; the ids listed (ok false on a refusal).
  std::vector<int32_t> listUsers(int32_t self, bool* ok = nullptr);
  // packet: a packet of type with src, dest and an optional payload text.
  static Packet packet(uint8_t type, int32_t src, int32_t dest, const std::string& payload = "");

  // peerSerial: the serial number (hexadecimal) of the server's
  // certificate on the current connection; empty without one.
  std::string peerSerial() const;

  void close();

 private:
  // fail: records what failed, the time since the operation began and the
  // TLS error queue (which it empties) in error_; returns false.
  bool fail(const std::string& what, std::chrono::steady_clock::time_point began);

  Options options_;
  SslCtxPtr ctx_;
  std::unique_ptr<TlsChannel> chan_;
  // One thread may send while another reads, and either may fail.
  mutable std::mutex errorLock_;
  std::string error_;  // guarded by errorLock_
};

class ServerProcess;

// registered: a client of PKI client name, connected to srv and registered,
// with its id in *id; null on failure, after a test failure (ADD_FAILURE)
// that says why: the client's reason with the TLS error queue, and the
// server's state, standard error and Log.txt. Test threads may call it at
// once (see ServerProcess::diagnostics).
std::unique_ptr<TlsTestClient> registered(const ServerProcess& srv, const std::string& name, int32_t* id);

}  // namespace orvex::testing
