// TcpGate: a TCP forwarder on a loopback port of its own in front of
// another loopback port, that a test can close and open again: a network
// partition between one process and a server, without touching either.
//
//   TcpGate gate(nats.port());
//   ASSERT_TRUE(gate.start());
//   url = "nats://127.0.0.1:" + std::to_string(gate.port());
//   gate.close();   // every connection through it cut, new ones refused
//   gate.open();    // on the same port again
//
// One thread forwards every connection (poll); it ends with the object.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::testing {

class TcpGate {
 public:
  explicit TcpGate(int targetPort) : target_(targetPort) {}
  ~TcpGate();
  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;

  // start: listens on a free port and starts forwarding; false on failure.
  bool start();
  int port() const { return port_; }

  // close: cuts every connection through the gate and stops listening.
  void close();
  // open: listens on the same port again; false when it cannot.
  bool open();

 private:
  struct Pair {
    int a = -1;  // accepted
    int b = -1;  // to the target
  };
  bool listenOn(int port);
  void run();
  void closeAll();

  const int target_;
  int port_ = 0;
  std::mutex lock_;
  int listener_ = -1;        // guarded by lock_
  std::vector<Pair> pairs_;  // guarded by lock_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvex::testing
