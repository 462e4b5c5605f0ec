// Connection set-up times and the idle-client memory load.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include <openssl/ssl.h>

#include "bench/relay_load.h"

namespace orvex::bench {

struct SetupConfig {
  Target target = Target::kServer;
  int port = 0;
  int connections = 200;
  int registering = 98;   // the first ones register; the rest greet only
  int ioTimeoutMs = 10000;
};

struct SetupResult {
  bool ok = false;
  std::vector<uint64_t> setupNs;      // TCP connect to the last answer, per connection
  std::vector<uint64_t> handshakeNs;  // TCP connect to the handshake done, per connection
  std::vector<uint64_t> greetingNs;   // handshake done to the greeting answered
};

// runSetup: one fresh connection after another (each closed before the next
// starts): connect, handshake, greeting, and registration for the first
// `registering`. Against the baseline (echo mode) the same number of records
// makes the same number of round trips.
SetupResult runSetup(SSL_CTX* ctx, const SetupConfig& cfg);

struct IdleConfig {
  Target target = Target::kServer;
  int port = 0;
  pid_t targetPid = 0;
  int clients = 98;
  double settleS = 1.0;
  int ioTimeoutMs = 10000;
};

struct IdleResult {
  bool ok = false;
  long emptyKiB = 0;     // target before any client
  long loadedKiB = 0;    // with every client connected and idle
  long threadsLoaded = 0;
  double perClientKiB = 0;
};

// runIdle: reads the target's resident set, connects the clients (greeting
// and registration on the server; two records each way per pair on the
// baseline, the same traffic), lets them sit idle, and reads it again.
IdleResult runIdle(SSL_CTX* ctx, const IdleConfig& cfg);

}  // namespace orvex::bench
