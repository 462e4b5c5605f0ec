// The relay loads of the bench: K pairs of connections, each end sending
// probe DATA packets to the other through the target (the server, which
// relays them by dest, or the baseline forwarder, which passes every record
// of a connection to its paired one).
//
// Threads: the calling thread sets everything up (blocking), then starts
// `workers` threads, each of which owns whole pairs and runs one epoll loop
// over their sockets; the calling thread only samples the target's CPU and
// call counts at the start and the end of the measured window, and then
// runs perf for the counting window. Nothing is shared between
// workers while they run; results are summed after they are joined.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include <openssl/ssl.h>

namespace orvex::bench {

enum class Target { kServer, kBaseline };

struct RelayConfig {
  Target target = Target::kServer;
  int port = 0;
  // peerPort: where the second end of every pair connects (0: port). On
  // another node of a cluster, each call then crosses between the two.
  int peerPort = 0;
  pid_t targetPid = 0;  // whose CPU time is sampled (0: none)
  // alsoSampled: further processes whose CPU time is sampled over the same
  // window (the other nodes of a cluster, its NATS server).
  std::vector<pid_t> alsoSampled;
  int pairs = 1;
  int workers = 2;
  double rate = 0;  // packets per second per sender; 0 = as fast as the target takes them
  int window = 64;  // packets a sender may have in flight to its peer
  double warmupS = 0.5;
  double measureS = 3.0;
  double drainS = 10.0;  // time allowed after sending stops for the last packets to arrive
  // After the measured window, about this long again with the target's
  // system calls counted by perf (0: not counted that way).
  double syscallWindowS = 0;
  int ioTimeoutMs = 10000;  // set-up steps
};

struct RelayResult {
  bool setupOk = false;
  uint64_t sent = 0;           // packets written completely
  uint64_t delivered = 0;      // arrived complete, once and in order
  uint64_t corrupt = 0;        // failed the checksum, the layout or the stream tag, or not DATA
  uint64_t duplicate = 0;      // a sequence number seen before
  uint64_t gaps = 0;           // a sequence number ahead of the expected one
  uint64_t windowPackets = 0;  // delivered inside the measured window
  double windowS = 0;
  double cpuS = -1;              // target's CPU seconds in the window (-1: not sampled)
  std::vector<double> alsoCpuS;  // those of alsoSampled, in its order (-1: not sampled)
  // The target's read-like and write-like calls and its waits (blocked
  // polls, futexes, reads) in the window, from /proc (-1: not sampled).
  double ioCalls = -1;
  double waits = -1;
  // perf's count of the target's system calls in the window after it, and
  // the packets delivered between the same two moments (-1: not counted).
  double perfSyscalls = -1;
  uint64_t perfPackets = 0;
  std::vector<uint64_t> latencyNs;  // one-way times of packets delivered in the window

  uint64_t lost() const { return sent > delivered ? sent - delivered : 0; }
  bool intact() const { return setupOk && corrupt == 0 && duplicate == 0 && gaps == 0 && lost() == 0; }
};

// runRelay: the whole load, from the first connect to the last packet
// drained. With a peerPort of another node, the first end of a pair waits
// until its node lists the second before it calls, since a client that
// registered on another node moments ago is not known everywhere yet. The connections are closed when it returns.
RelayResult runRelay(SSL_CTX* ctx, const RelayConfig& cfg);

}  // namespace orvex::bench
