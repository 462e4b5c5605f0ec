/*
 * Three loads on a target process: connections set up one after another with each phase timed,
 * threads that log in repeatedly through a measured window, and clients held open while the
 * target's resident memory is read before and after. Each client connects through connectTls, then
 * speaks the server's protocol or, on the baseline, sends records in its place. A result's ok is
 * set last, so an early return leaves it false whatever else has been filled in.
 */
#include "bench/setup_load.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "bench/client_tls.h"
#include "bench/probe.h"
#include "bench/proc_stats.h"
#include "bench/session.h"

namespace orvex::bench {

SetupResult runSetup(SSL_CTX* ctx, const SetupConfig& cfg) {
  SetupResult r;
  for (int i = 0; i < cfg.connections; ++i) {
    // With the defaults, connections 0 to 97 register and 98 to 199 only greet.
    const bool registers = i < cfg.registering;
    Connection c;
    const uint64_t t0 = nowNs();
    if (!connectTls(ctx, cfg.port, cfg.ioTimeoutMs, c)) return r;
    const uint64_t tHandshake = nowNs();
    const bool server = cfg.target == Target::kServer;
    bool ok = server ? greet(c) : echoRecord(c, HELLO);
    const uint64_t tGreeted = nowNs();
    if (ok && registers) {
      int32_t id = 0;
      ok = server ? registerClient(c, id) : echoRecord(c, REGISTER);
    }
    const uint64_t t1 = nowNs();
    if (!ok) {
      std::fprintf(stderr, "loadgen: set-up of connection %d failed\n", i);
      return r;
    }
    // Samples are stored only once the whole connection has succeeded, so index i means the same
    // connection in all three vectors.
    r.setupNs.push_back(t1 - t0);
    r.handshakeNs.push_back(tHandshake - t0);
    r.greetingNs.push_back(tGreeted - tHandshake);
  }
  r.ok = true;
  return r;
}

namespace {

struct LoginWorker {
  uint64_t logins = 0;
  uint64_t failures = 0;
  std::vector<uint64_t> loginNs;
};

void loginLoop(SSL_CTX* ctx, const LoginConfig& cfg, uint64_t startNs, uint64_t beginNs, uint64_t endNs,
               LoginWorker* w) {
  while (nowNs() < startNs) std::this_thread::yield();
  for (;;) {
    const uint64_t t0 = nowNs();
    // The end is tested only before a login starts; one under way at endNs still finishes, and the
    // window test below leaves it out.
    if (t0 >= endNs) return;
    Connection c;
    bool ok = connectTls(ctx, cfg.port, cfg.ioTimeoutMs, c);
    if (ok) ok = cfg.target == Target::kServer ? greet(c) : echoRecord(c, HELLO);
    const uint64_t t1 = nowNs();
    if (!ok) {
      // The run fails anyway; this client stops rather than retry in a loop.
      ++w->failures;
      return;
    }
    // A login counts by its finish: one begun during the warm-up and answered after beginNs is
    // included, with its full duration.
    if (t1 >= beginNs && t1 < endNs) {
      ++w->logins;
      w->loginNs.push_back(t1 - t0);
    }
  }
}

void sleepUntilNs(uint64_t ns) {
  const uint64_t now = nowNs();
  if (ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(ns - now));
}

}  // namespace

LoginResult runLogins(SSL_CTX* ctx, const LoginConfig& cfg) {
  LoginResult r;
  const uint64_t startNs = nowNs() + 20000000;  // every client starts at the same moment
  const uint64_t beginNs = startNs + static_cast<uint64_t>(cfg.warmupS * 1e9);
  const uint64_t endNs = beginNs + static_cast<uint64_t>(cfg.measureS * 1e9);
  // Sized before the threads start and not resized after, because each thread keeps a pointer to
  // its own element.
  std::vector<LoginWorker> workers(static_cast<std::size_t>(cfg.clients));
  std::vector<std::thread> threads;
  for (LoginWorker& w : workers) threads.emplace_back(loginLoop, ctx, std::cref(cfg), startNs, beginNs, endNs, &w);
  std::optional<double> cpu0, cpu1;
  // This thread samples the CPU time at both edges of the window while the workers run, so it has
  // to come before the joins.
  if (cfg.targetPid > 0) {
    sleepUntilNs(beginNs);
    cpu0 = cpuSeconds(cfg.targetPid);
    sleepUntilNs(endNs);
    cpu1 = cpuSeconds(cfg.targetPid);
  }
  for (std::thread& t : threads) t.join();
  for (LoginWorker& w : workers) {
    r.logins += w.logins;
    r.failures += w.failures;
    r.loginNs.insert(r.loginNs.end(), w.loginNs.begin(), w.loginNs.end());
  }
  r.windowS = cfg.measureS;
  if (cpu0 && cpu1) r.cpuS = *cpu1 - *cpu0;
  r.ok = r.failures == 0 && r.logins > 0;
  return r;
}

IdleResult runIdle(SSL_CTX* ctx, const IdleConfig& cfg) {
  IdleResult r;
  const auto rss0 = residentKiB(cfg.targetPid);
  if (!rss0) return r;
  r.emptyKiB = *rss0;
  // Holds every connection open until the function returns, so the second memory reading still
  // includes them all.
  std::vector<Connection> conns(static_cast<std::size_t>(cfg.clients));
  for (int i = 0; i < cfg.clients; ++i) {
    Connection& c = conns[static_cast<std::size_t>(i)];
    if (!connectTls(ctx, cfg.port, cfg.ioTimeoutMs, c)) return r;
    if (cfg.target == Target::kServer) {
      int32_t id = 0;
      if (!greet(c)) return r;
      if (i < cfg.registering && !registerClient(c, id)) return r;
    }
  }
  if (cfg.target == Target::kBaseline) {
    // Pairs in connect order; two records each way, as greeting and
    // registration make on the server.
    for (int i = 0; i + 1 < cfg.clients; i += 2) {
      // With 5 clients the pairs are 0-1 and 2-3, and client 4 stays connected without sending a
      // record.
      Connection& a = conns[static_cast<std::size_t>(i)];
      Connection& b = conns[static_cast<std::size_t>(i + 1)];
      for (int k = 0; k < 2; ++k) {
        Packet p;
        fillProbe(p, i + 1, i + 2, static_cast<uint32_t>(i), static_cast<uint64_t>(k));
        stampProbe(p, nowNs());
        Packet q;
        // Each write is read at the other end before the next one, so no probe is still in flight
        // when the idle period starts.
        if (!writePacket(a, p) || readRecord(b, q) != static_cast<int>(kPacketSize)) return r;
        if (!writePacket(b, p) || readRecord(a, q) != static_cast<int>(kPacketSize)) return r;
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(cfg.settleS));
  const auto rss1 = residentKiB(cfg.targetPid);
  const auto threads = threadCount(cfg.targetPid);
  if (!rss1) return r;
  r.loadedKiB = *rss1;
  r.threadsLoaded = threads.value_or(0);
  // Growth from 10000 to 14900 KiB with 98 clients gives 50 KiB per client.
  r.perClientKiB = static_cast<double>(r.loadedKiB - r.emptyKiB) / cfg.clients;
  r.ok = true;
  return r;
}

}  // namespace orvex::bench
