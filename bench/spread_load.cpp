/*
 * Registers many clients from several threads, spread over a cluster's nodes, then polls one
 * client per node until its user list matches the registered ids. The threads share one vector of
 * logins, each writing only its own slots, and the calling thread reads it after the joins. That
 * vector also keeps the connections open while the lists are checked.
 */
#include "bench/spread_load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "bench/client_tls.h"
#include "bench/probe.h"
#include "bench/session.h"

namespace orvex::bench {

namespace {

struct Login {
  Connection conn;
  int32_t id = 0;  // 0: not registered
  uint64_t ns = 0;
};

void loginShare(SSL_CTX* ctx, const SpreadConfig& cfg, int first, std::vector<Login>* logins,
                std::atomic<int>* failures) {
  const int nodes = static_cast<int>(cfg.ports.size());
  // Steps by the thread count so shares never overlap: of 8 threads, the one with first 3 takes
  // clients 3, 11, 19 and so on; with 3 nodes, client 11 goes to ports[2].
  for (int i = first; i < cfg.clients; i += cfg.threads) {
    Login& l = (*logins)[static_cast<std::size_t>(i)];
    const uint64_t t0 = nowNs();
    const bool ok = connectTls(ctx, cfg.ports[static_cast<std::size_t>(i % nodes)], cfg.ioTimeoutMs, l.conn) &&
                    greet(l.conn) && registerClient(l.conn, l.id);
    if (!ok) {
      // Later ones would only repeat the failure; the run fails anyway.
      l.id = 0;
      // Counts stopped threads, not missing clients: the rest of this share keeps id 0 and is
      // absent from registered.
      failures->fetch_add(1);
      return;
    }
    l.ns = nowNs() - t0;
  }
}

// completeAt: whether c's list is exactly every registered id but its own;
// listed receives how many it named.
bool completeAt(Login& c, const std::set<int32_t>& all, int& listed) {
  std::vector<int32_t> ids;
  if (!listUsers(c.conn, c.id, ids)) return false;
  listed = static_cast<int>(ids.size());
  std::set<int32_t> seen(ids.begin(), ids.end());
  seen.insert(c.id);
  // The size test rejects duplicates and the client's own id: for id 2 among {1, 2, 3}, the list
  // 1, 3 passes, while 1, 3, 3 and 1, 2, 3 both fail.
  return seen.size() == ids.size() + 1 && seen == all;
}

}  // namespace

SpreadResult runSpread(SSL_CTX* ctx, const SpreadConfig& cfg) {
  SpreadResult r;
  const int nodes = static_cast<int>(cfg.ports.size());
  // Each node needs a client of its own, since the list check below indexes logins by node.
  if (nodes == 0 || cfg.clients < nodes || cfg.threads < 1) return r;
  std::vector<Login> logins(static_cast<std::size_t>(cfg.clients));
  std::atomic<int> failures{0};
  const uint64_t t0 = nowNs();
  std::vector<std::thread> threads;
  for (int t = 0; t < cfg.threads; ++t) threads.emplace_back(loginShare, ctx, std::cref(cfg), t, &logins, &failures);
  for (std::thread& t : threads) t.join();
  const uint64_t t1 = nowNs();
  r.loginsS = static_cast<double>(t1 - t0) / 1e9;
  r.failures = failures.load();

  std::set<int32_t> all;
  for (const Login& l : logins) {
    if (l.id == 0) continue;
    ++r.registered;
    all.insert(l.id);
    r.loginNs.push_back(l.ns);
  }
  r.uniqueIds = static_cast<int>(all.size());
  if (r.registered != cfg.clients) {
    std::fprintf(stderr, "loadgen: %d of %d logins registered\n", r.registered, cfg.clients);
    return r;
  }

  // The first clients, 0 to nodes-1, went to one node each.
  r.listed.assign(static_cast<std::size_t>(nodes), 0);
  r.complete.assign(static_cast<std::size_t>(nodes), false);
  const uint64_t deadline = t1 + static_cast<uint64_t>(cfg.listTimeoutMs) * 1000000ULL;
  for (;;) {
    for (int n = 0; n < nodes; ++n) {
      const std::size_t i = static_cast<std::size_t>(n);
      // A node whose list was once complete is not asked again.
      if (r.complete[i]) continue;
      r.complete[i] = completeAt(logins[i], all, r.listed[i]);
    }
    if (std::all_of(r.complete.begin(), r.complete.end(), [](bool c) { return c; })) {
      r.listsS = static_cast<double>(nowNs() - t1) / 1e9;
      break;
    }
    // Tested after a full pass, so every node is asked at least once however short the timeout.
    if (nowNs() >= deadline) {
      std::fprintf(stderr, "loadgen: a node's list was still short after %d ms\n", cfg.listTimeoutMs);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.ok = r.failures == 0 && r.uniqueIds == cfg.clients && r.listsS >= 0;
  return r;
}

}  // namespace orvex::bench
