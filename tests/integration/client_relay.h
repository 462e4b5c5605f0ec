// PayloadZeroingRelay: stands between one client and the real server, as a
// server of an older version would behave towards what a payload offers: it
// relays every record both ways unchanged, except that the payload of each
// packet of one type going one way is set to zero. By default that is each
// CALL_REQUEST that the server sends to the client (the keystream offer);
// USER_LIST towards the server drops the request for names.
//
// Downstream it is a FakeServer (real TLS, the development server
// certificate); upstream it connects as the PKI client `name`, so the server
// sees that client's own certificate.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"

#include "tests/client/fake_server.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {

class PayloadZeroingRelay {
 public:
  enum class Direction { kToClient, kToServer };
  PayloadZeroingRelay(const std::string& name, int serverPort, uint8_t type = CALL_REQUEST,
                      Direction direction = Direction::kToClient);
  ~PayloadZeroingRelay();
  PayloadZeroingRelay(const PayloadZeroingRelay&) = delete;
  PayloadZeroingRelay& operator=(const PayloadZeroingRelay&) = delete;

  // start: listens; the client may connect to port() afterwards.
  bool start();
  int port() const { return down_.port(); }
  // zeroed: how many payloads were cleared so far.
  int zeroed() const { return zeroed_.load(); }

 private:
  void run();
  void clientToServer();
  void serverToClient();
  // clear: zeroes the payload of a record that the rule names for this way.
  void clear(std::vector<uint8_t>& record, Direction way);

  std::string name_;
  int serverPort_;
  uint8_t type_;
  Direction direction_;
  FakeServer down_;
  std::unique_ptr<TlsTestClient> up_;
  std::thread main_;
  std::thread back_;
  std::atomic<bool> done_{false};
  std::atomic<int> zeroed_{0};
};

}  // namespace orvex::testing
