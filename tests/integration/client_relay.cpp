#include "tests/integration/client_relay.h"

#include <cstring>
#include <vector>

#include "protocol/packet.h"

namespace orvex::testing {

namespace {

// Each side is polled in short steps, so that the relay notices when the
// other direction has ended or the test is done with it.
constexpr int kStepMs = 200;

}  // namespace

PayloadZeroingRelay::PayloadZeroingRelay(const std::string& name, int serverPort, uint8_t type,
                                         Direction direction)
    : name_(name),
      serverPort_(serverPort),
      type_(type),
      direction_(direction),
      down_(FakeServer::fromPki()) {}

PayloadZeroingRelay::~PayloadZeroingRelay() {
  done_ = true;
  if (main_.joinable()) main_.join();
}

bool PayloadZeroingRelay::start() {
  if (!down_.listen()) return false;
  FakeServer::StartUp handshakeOnly;
  handshakeOnly.greet = false;
  handshakeOnly.registerClient = false;
  handshakeOnly.listUsers = false;
  down_.serveStartUp(handshakeOnly);
  main_ = std::thread([this] { run(); });
  return true;
}

void PayloadZeroingRelay::run() {
  if (!down_.finishStartUp()) return;
  up_ = std::make_unique<TlsTestClient>(TlsTestClient::forClient(name_));
  if (!up_->connect(serverPort_)) {
    down_.closeConnection();
    return;
  }
  back_ = std::thread([this] { serverToClient(); });
  clientToServer();
  done_ = true;
  back_.join();
  up_->close();
  down_.closeConnection();
}

void PayloadZeroingRelay::clientToServer() {
  std::vector<uint8_t> buf(16384);
  while (!done_.load()) {
    bool closed = false;
    const int n = down_.receiveRecord(buf.data(), buf.size(), kStepMs, &closed);
    if (closed) return;
    if (n <= 0) continue;
    std::vector<uint8_t> record(buf.begin(), buf.begin() + n);
    clear(record, Direction::kToServer);
    if (!up_->sendRaw(record.data(), record.size())) return;
  }
}

void PayloadZeroingRelay::clear(std::vector<uint8_t>& record, Direction way) {
  if (way != direction_ || record.size() != kPacketSize || record[0] != type_) return;
  std::memset(record.data() + kHeaderSize, 0, kPayloadSize);
  ++zeroed_;
}

void PayloadZeroingRelay::serverToClient() {
  while (!done_.load()) {
    TlsTestClient::Record r = up_->readRecord(kStepMs);
    if (r.status == TlsTestClient::Status::kClosed) {
      done_ = true;
      return;
    }
    if (r.status != TlsTestClient::Status::kOk) continue;
    clear(r.bytes, Direction::kToClient);
    if (!down_.sendRaw(r.bytes.data(), r.bytes.size())) {
      done_ = true;
      return;
    }
  }
}

}  // namespace orvex::testing
