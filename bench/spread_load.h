// Logins spread over the nodes of a cluster: many clients register at once,
// each on one of several nodes in turn, and stay registered while one
// client of each node checks that its node lists every other. What it shows
// is the cluster's registry: ids unique across the nodes, and every node's
// user list complete.
//
// Threads: `threads` threads of the calling thread's making log the clients
// in, each a share of them, and are joined; the lists are then read by the
// calling thread. The connections are closed when runSpread returns.
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/ssl.h>

namespace orvex::bench {

struct SpreadConfig {
  std::vector<int> ports;  // one per node; client i goes to ports[i % size]
  int clients = 1000;
  int threads = 8;
  int ioTimeoutMs = 10000;
  int listTimeoutMs = 30000;  // for every node's list to be complete
};

struct SpreadResult {
  bool ok = false;  // every login registered, the ids unique, every list complete
  int registered = 0;
  int failures = 0;
  int uniqueIds = 0;
  double loginsS = 0;             // from the first connect to the last registration
  std::vector<uint64_t> loginNs;  // TCP connect to the registration answered, per client
  // listed: the ids that the first client of each node saw in its last
  // list, and whether they were exactly all the others.
  std::vector<int> listed;
  std::vector<bool> complete;
  double listsS = -1;  // from the last registration until every list was complete (-1: never)
};

// runSpread: the logins (TCP connect, TLS handshake, greeting, registration),
// then the lists, asked again until complete or listTimeoutMs has passed.
SpreadResult runSpread(SSL_CTX* ctx, const SpreadConfig& cfg);

}  // namespace orvex::bench
