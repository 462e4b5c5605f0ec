// Connection set-up times, the login rate with many clients connecting at
// once, and the idle-client memory loads.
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
  int registering = 98;  // the first ones register; the rest greet only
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

struct LoginConfig {
  Target target = Target::kServer;
  int port = 0;
  pid_t targetPid = 0;  // whose CPU time is sampled (0: none)
  int clients = 64;     // connecting at once, each on a thread of its own
  double warmupS = 0.5;
  double measureS = 3.0;
  int ioTimeoutMs = 10000;
};

struct LoginResult {
  bool ok = false;      // every login of the run succeeded
  uint64_t logins = 0;  // completed inside the measured window
  uint64_t failures = 0;
  double windowS = 0;
  double cpuS = -1;               // target's CPU seconds in the window (-1: not sampled)
  std::vector<uint64_t> loginNs;  // TCP connect to the greeting answered, in the window
};

// runLogins: `clients` threads, each logging in again and again until the
// window ends: TCP connect, the full TLS handshake with the client
// certificate, the greeting answered (on the baseline in echo mode: one
// record echoed), then the connection closed. A login stops short of
// registering because a server's registry takes 99 clients in its life. A
// client whose login fails stops there.
LoginResult runLogins(SSL_CTX* ctx, const LoginConfig& cfg);

struct IdleConfig {
  Target target = Target::kServer;
  int port = 0;
  pid_t targetPid = 0;
  int clients = 98;
  int registering = 98;  // on the server the first ones register; the rest greet only
  double settleS = 1.0;
  int ioTimeoutMs = 10000;
};

struct IdleResult {
  bool ok = false;
  long emptyKiB = 0;   // target before any client
  long loadedKiB = 0;  // with every client connected and idle
  long threadsLoaded = 0;
  double perClientKiB = 0;
};

// runIdle: reads the target's resident set, connects the clients (greeting,
// and registration for the first `registering`, on the server; two records
// each way per pair on the baseline, the same traffic), lets them sit idle,
// and reads it again.
IdleResult runIdle(SSL_CTX* ctx, const IdleConfig& cfg);

}  // namespace orvex::bench
