/*
 * Relays records between one client and the real server, editing or zeroing some on the way, and
 * separately turns a named fault into the records to pass on. After start() has opened the client
 * side, run() connects upstream, starts a second thread for the server's records and carries the
 * client's records itself. Both directions go through pass() and then send(), and both loops stop
 * when done_ is set.
 */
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

PayloadZeroingRelay::PayloadZeroingRelay(const std::string& name, int serverPort, uint8_t type, Direction direction)
    : name_(name), serverPort_(serverPort), type_(type), direction_(direction), down_(FakeServer::fromPki()) {}

// run() joins back_ itself, so only main_ is left to join; if start() failed or was not called,
// there is no thread.
PayloadZeroingRelay::~PayloadZeroingRelay() {
  done_ = true;
  if (main_.joinable()) main_.join();
}

bool PayloadZeroingRelay::start() {
  if (!down_.listen()) return false;
  // FakeServer does only the TLS handshake: the greeting, registration and user list must come
  // from the real server.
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
  // back_ may be waiting on a quiet server; the flag ends its loop after the current step, and up_
  // is closed only once that thread has stopped reading.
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
    for (const auto& out : pass(std::move(record), Direction::kToServer)) {
      if (!send(Direction::kToServer, out)) return;
    }
  }
}

PayloadZeroingRelay::Records PayloadZeroingRelay::pass(std::vector<uint8_t> record, Direction way) {
  Records out;
  if (edit_) {
    out = edit_(std::move(record), way);
  } else {
    out.push_back(std::move(record));
  }
  for (auto& r : out) {
    // The rule runs after the edit, so it also clears matching packets that an edit injected. With
    // setZeroedBytes(8, 24), 16 bytes are cleared from kHeaderSize + 8 on.
    if (type_ == 0 || way != direction_ || r.size() != kPacketSize || r[0] != type_) continue;
    std::memset(r.data() + kHeaderSize + zeroFrom_, 0, zeroTo_ - zeroFrom_);
    ++zeroed_;
  }
  return out;
}

bool PayloadZeroingRelay::send(Direction way, const std::vector<uint8_t>& record) {
  if (way == Direction::kToClient) {
    std::lock_guard<std::mutex> hold(downWrite_);
    return down_.sendRaw(record.data(), record.size());
  }
  std::lock_guard<std::mutex> hold(upWrite_);
  return up_ && up_->sendRaw(record.data(), record.size());
}

void PayloadZeroingRelay::serverToClient() {
  while (!done_.load()) {
    TlsTestClient::Record r = up_->readRecord(kStepMs);
    if (r.status == TlsTestClient::Status::kClosed) {
      done_ = true;
      return;
    }
    if (r.status != TlsTestClient::Status::kOk) continue;
    for (const auto& out : pass(std::move(r.bytes), Direction::kToClient)) {
      if (!send(Direction::kToClient, out)) {
        done_ = true;
        return;
      }
    }
  }
}

// For records A, B, C: kFlip gives A', B, C; kReplayInstead A, A, C; kReplayAfter A, B, A, C;
// kDrop B, C; kSwap B, A, C. The caller keeps the count and must pass the same kept each time.
std::vector<std::vector<uint8_t>> faultRecords(RecordFault fault, int touched, std::vector<uint8_t> r,
                                               std::vector<uint8_t>& kept) {
  switch (fault) {
    case RecordFault::kFlip:
      if (touched == 1 && r.size() > kHeaderSize + 40) r[kHeaderSize + 40] ^= 0x01;
      return {std::move(r)};
    case RecordFault::kReplayInstead:
      if (touched == 1) kept = r;
      if (touched == 2) return {kept};
      return {std::move(r)};
    case RecordFault::kReplayAfter:
      if (touched == 1) kept = r;
      if (touched == 2) return {std::move(r), kept};
      return {std::move(r)};
    case RecordFault::kDrop:
      if (touched == 1) return {};
      return {std::move(r)};
    case RecordFault::kSwap:
      if (touched == 1) {
        // If no second record follows, the held one is never sent.
        kept = std::move(r);
        return {};
      }
      if (touched == 2) return {std::move(r), kept};
      return {std::move(r)};
  }
  return {std::move(r)};
}

}  // namespace orvex::testing
