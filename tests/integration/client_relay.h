// PayloadZeroingRelay: stands between one client and the real server, as a
// server of an older version would behave towards what a payload offers: it
// relays every record both ways unchanged, except that the payload of each
// packet of one type going one way is set to zero. By default that is each
// CALL_REQUEST that the server sends to the client (the keystream offer);
// USER_LIST towards the server drops the request for names.
//
// A test may also set an edit, which sees every record both ways before the
// rule and may change it or drop it (tampering, stripping an offer).
//
// Downstream it is a FakeServer (real TLS, the development server
// certificate); upstream it connects as the PKI client `name`, so the server
// sees that client's own certificate.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"

#include "tests/client/fake_server.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {

// RecordFault: what a tampering relay does to a stream of records of one
// kind (it counts them from 1 in `touched`), as a hostile relay could.
enum class RecordFault {
  kFlip,           // the first has one bit of its payload flipped
  kReplayInstead,  // the first passes and is kept; it comes again in the second's place
  kReplayAfter,    // the first passes and is kept; it comes again after the second
  kDrop,           // the first never arrives
  kSwap,           // the first and the second arrive the other way round
};

// faultRecords: the records to pass on in place of record r, the touched-th
// of its kind; kept holds a record between calls. Beyond the first two,
// every record passes unchanged.
std::vector<std::vector<uint8_t>> faultRecords(RecordFault fault, int touched, std::vector<uint8_t> r,
                                               std::vector<uint8_t>& kept);

class PayloadZeroingRelay {
 public:
  enum class Direction { kToClient, kToServer };
  PayloadZeroingRelay(const std::string& name, int serverPort, uint8_t type = CALL_REQUEST,
                      Direction direction = Direction::kToClient);
  // Edit: the records to pass on in place of record (none drops it, several
  // inject). Runs on the relay's threads.
  using Records = std::vector<std::vector<uint8_t>>;
  using Edit = std::function<Records(std::vector<uint8_t> record, Direction way)>;
  // setEdit / setZeroedBytes: before start(). The rule zeroes payload bytes
  // [from, to) only (default: the whole payload); type 0 turns the rule off.
  void setEdit(Edit edit) { edit_ = std::move(edit); }
  void setZeroedBytes(std::size_t from, std::size_t to) {
    zeroFrom_ = from;
    zeroTo_ = to;
  }
  ~PayloadZeroingRelay();
  PayloadZeroingRelay(const PayloadZeroingRelay&) = delete;
  PayloadZeroingRelay& operator=(const PayloadZeroingRelay&) = delete;

  // start: listens; the client may connect to port() afterwards.
  bool start();
  int port() const { return down_.port(); }
  // send: one record straight to that side (kToClient: the client), past
  // the edit and the rule; an edit may use it to answer in the relay's
  // place. False once that side has gone.
  bool send(Direction way, const std::vector<uint8_t>& record);
  // zeroed: how many payloads were cleared so far.
  int zeroed() const { return zeroed_.load(); }

 private:
  void run();
  void clientToServer();
  void serverToClient();
  // pass: the edit, then the rule: the records to pass on.
  Records pass(std::vector<uint8_t> record, Direction way);

  std::string name_;
  int serverPort_;
  uint8_t type_;
  Direction direction_;
  Edit edit_;
  std::size_t zeroFrom_ = 0;
  std::size_t zeroTo_ = kPayloadSize;
  FakeServer down_;
  std::unique_ptr<TlsTestClient> up_;
  // Each side's records are written whole, one writer at a time: the edit
  // may answer from the other direction's thread.
  std::mutex downWrite_;
  std::mutex upWrite_;
  std::thread main_;
  std::thread back_;
  std::atomic<bool> done_{false};
  std::atomic<int> zeroed_{0};
};

}  // namespace orvex::testing
