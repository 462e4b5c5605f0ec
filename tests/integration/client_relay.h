// PayloadZeroingRelay: stands between one client and the real server, as a
// server of an older version would behave towards the keystream offer: it
// relays every record both ways unchanged, except that the payload of each
// CALL_REQUEST that the server sends to the client is set to zero.
//
// Downstream it is a FakeServer (real TLS, the development server
// certificate); upstream it connects as the PKI client `name`, so the server
// sees that client's own certificate.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tests/client/fake_server.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {

class PayloadZeroingRelay {
 public:
  PayloadZeroingRelay(const std::string& name, int serverPort);
  ~PayloadZeroingRelay();
  PayloadZeroingRelay(const PayloadZeroingRelay&) = delete;
  PayloadZeroingRelay& operator=(const PayloadZeroingRelay&) = delete;

  // start: listens; the client may connect to port() afterwards.
  bool start();
  int port() const { return down_.port(); }
  // zeroed: how many CALL_REQUEST payloads were cleared so far.
  int zeroed() const { return zeroed_.load(); }

 private:
  void run();
  void clientToServer();
  void serverToClient();

  std::string name_;
  int serverPort_;
  FakeServer down_;
  std::unique_ptr<TlsTestClient> up_;
  std::thread main_;
  std::thread back_;
  std::atomic<bool> done_{false};
  std::atomic<int> zeroed_{0};
};

}  // namespace orvex::testing
