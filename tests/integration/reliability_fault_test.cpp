// Faults against the real server: clients killed in the middle of a call, a
// client that stops reading, connect/disconnect cycles with aborts, and a
// flood of silent sockets at the handshake. Each test prints its figure and
// checks that no secret reached any output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "protocol/tls_ptr.h"
#include "tests/integration/reliability_support.h"
#include "tests/testlib/call_setup.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// tcpConnect: a plain TCP socket connected to the loopback port, or -1.
int tcpConnect(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// abortive: closes with a reset instead of an orderly end.
void abortive(int s) {
  linger l{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(s);
}

// closedByPeer: whether the server has closed s (end of file or reset).
bool closedByPeer(int s, int timeoutMs) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char b[64];
  const ssize_t n = ::recv(s, b, sizeof b, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// dataTo: a DATA packet from src to dest with a recognisable payload.
Packet dataTo(int32_t src, int32_t dest, uint32_t seq) {
  Packet p = TlsTestClient::packet(DATA, src, dest);
  setLength(p, 64);
  storeBe32(p.payload, static_cast<int32_t>(seq));
  for (std::size_t i = 4; i < 64; ++i) p.payload[i] = static_cast<uint8_t>('a' + (seq + i) % 26);
  return p;
}

// Baseline: the server's threads and descriptors at a quiet moment.
struct Baseline {
  int threads;
  int fds;
};

// backToBaseline: waits until the server's threads and descriptors are down
// to the baseline again (servlets end on their own once their peer is gone).
bool backToBaseline(ServerProcess& srv, const Baseline& b, int timeoutMs = 30000) {
  return waitUntil([&] { return srv.threadCount() <= b.threads && srv.fdCount() <= b.fds; }, timeoutMs);
}

// A round of kills needs fresh ids: 99 registrations per server, one of
// them the surviving end.
constexpr int kKillsPerServer = 90;

TEST(ReliabilityFaultTest, ClientKilledInTheMiddleOfACall) {
  const int kills = scaled(25, 20, 100);
  int attempted = 0, refusedAfter = 0, rounds = 0;
  Baseline before{}, after{};
  std::vector<std::pair<std::string, std::string>> outputs;
  while (attempted < kills) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    ++rounds;
    int32_t a = 0;
    auto survivor = registered(srv, "bob", &a);
    ASSERT_TRUE(survivor);
    before = {srv.threadCount(), srv.fdCount()};
    for (int k = 0; k < kKillsPerServer && attempted < kills; ++k) {
      SCOPED_TRACE("kill " + std::to_string(attempted));
      ++attempted;
      ClientProcess victim("alice", srv.port());
      ASSERT_TRUE(victim.start());
      ASSERT_TRUE(victim.waitForOutput("1. List Active Users")) << victim.output() << "\n" << srv.diagnostics();
      const int32_t b = victim.id();
      ASSERT_NE(b, 0) << victim.output() << "\n" << srv.diagnostics();
      // The user list starts the victim's listener, which takes calls.
      ASSERT_TRUE(victim.type("1\n"));
      ASSERT_TRUE(victim.waitForOutput("Beginning of select call")) << victim.output() << "\n" << srv.diagnostics();
      ASSERT_TRUE(survivor->send(TlsTestClient::packet(CALL, a, b))) << survivor->error();
      Packet p;
      bool accepted = false;
      while (!accepted && survivor->readPacket(p, 10000)) {
        accepted = p.type == CALL && p.status == 1 && getSrc(p) == b;
      }
      ASSERT_TRUE(accepted) << survivor->error() << "\n" << victim.output() << "\n" << srv.diagnostics();
      // The call runs: the survivor streams, the victim decrypts and shows.
      std::atomic<bool> stop{false};
      std::atomic<uint32_t> sent{0};
      std::thread stream([&] {
        while (!stop.load() && sent.load() < 20000) {
          if (!survivor->send(dataTo(a, b, sent.load()))) return;
          ++sent;
          if (sent.load() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      const bool live = victim.waitForOutput("Received data:");
      victim.kill();
      // Later packets to the killed end are refused once its servlet ends.
      bool refused = false;
      while (!refused && survivor->readPacket(p, 10000)) {
        refused = p.type == DATA && p.status == 0 && getSrc(p) == srv.pid() && getDest(p) == a;
      }
      stop = true;
      stream.join();
      EXPECT_TRUE(live) << victim.output();
      EXPECT_TRUE(refused) << survivor->error() << "\n" << srv.diagnostics();
      if (live && refused) ++refusedAfter;
      // End the recorded call; its relay is refused as well.
      ASSERT_TRUE(survivor->send(TlsTestClient::packet(END_CALL, a, b))) << survivor->error();
      bool ended = false;
      while (!ended && survivor->readPacket(p, 10000)) ended = p.type == END_CALL && p.status == 0;
      EXPECT_TRUE(ended) << survivor->error();
      ASSERT_TRUE(srv.running()) << srv.diagnostics();
      outputs.emplace_back("the client's output", victim.output());
    }
    // The survivor is still served, and the server is back to its baseline.
    EXPECT_TRUE(survivor->greet()) << survivor->error();
    EXPECT_TRUE(backToBaseline(srv, before));
    after = {srv.threadCount(), srv.fdCount()};
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.fds, before.fds);
    srv.stop();
    expectNoSecrets(srv);
  }
  expectNoSecrets(outputs);
  expectNoSanitizerReports(outputs);
  recordFigure("kill_mid_call", std::to_string(refusedAfter) + "/" + std::to_string(attempted) +
                                    " clients killed (SIGKILL) mid-call with later packets refused; server up in " +
                                    std::to_string(rounds) + " round(s); threads " + std::to_string(before.threads) +
                                    "->" + std::to_string(after.threads) + ", descriptors " +
                                    std::to_string(before.fds) + "->" + std::to_string(after.fds));
}

// Pair: two registered test clients that stream to each other.
struct Pair {
  std::unique_ptr<TlsTestClient> c[2];
  int32_t id[2] = {};
};

// Exchange: both ends of every pair send count DATA packets, stamped with
// the time of sending; the readers check sequence and content. Returns
// packets per second over all pairs; latencies receives each packet's delay.
struct ExchangeResult {
  double packetsPerSecond = 0;
  double medianUs = 0;
  double p99Us = 0;
  int good = 0;
  int expected = 0;
};

ExchangeResult exchange(std::vector<Pair>& pairs, int count) {
  ExchangeResult r;
  std::atomic<int> good{0};
  std::mutex lock;
  std::vector<double> delays;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (Pair& pr : pairs) {
    for (int side = 0; side < 2; ++side) {
      TlsTestClient* me = pr.c[side].get();
      const int32_t self = pr.id[side], peer = pr.id[1 - side];
      threads.emplace_back([=] {
        for (int s = 0; s < count; ++s) {
          Packet p = dataTo(self, peer, static_cast<uint32_t>(s));
          const int64_t now = Clock::now().time_since_epoch().count();
          std::memcpy(p.payload + 64, &now, sizeof now);
          if (!me->send(p)) return;
        }
      });
      threads.emplace_back([&, me, self, peer] {
        std::vector<double> mine;
        for (int s = 0; s < count; ++s) {
          Packet p;
          if (!me->readPacket(p, 20000)) break;
          int64_t stamp;
          std::memcpy(&stamp, p.payload + 64, sizeof stamp);
          mine.push_back(static_cast<double>(Clock::now().time_since_epoch().count() - stamp) / 1000.0);
          std::memset(p.payload + 64, 0, sizeof stamp);
          const Packet want = dataTo(peer, self, static_cast<uint32_t>(s));
          if (std::memcmp(&p, &want, sizeof p) != 0) break;
          ++good;
        }
        std::lock_guard<std::mutex> hold(lock);
        delays.insert(delays.end(), mine.begin(), mine.end());
      });
    }
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.good = good.load();
  r.expected = static_cast<int>(pairs.size()) * 2 * count;
  r.packetsPerSecond = seconds > 0 ? r.good / seconds : 0;
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    r.medianUs = delays[delays.size() / 2];
    r.p99Us = delays[delays.size() * 99 / 100];
  }
  return r;
}

std::string describe(const ExchangeResult& r) {
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "%d/%d packets, %.0f packets/s, delay in the burst (queueing included) median %.0f us, p99 %.0f us",
                r.good, r.expected, r.packetsPerSecond, r.medianUs, r.p99Us);
  return buf;
}

TEST(ReliabilityFaultTest, ClientThatStopsReadingStallsNoOtherPair) {
  const int flood = scaled(30000, 12000, 60000);
  const int others = scaled(400, 200, 3000);
  ServerProcess srv(oneCertificateForMany());
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  int32_t s = 0;
  auto streamer = registered(srv, "bob", &s);
  ASSERT_TRUE(streamer);
  ClientProcess victim("alice", srv.port());
  ASSERT_TRUE(victim.start());
  ASSERT_TRUE(victim.waitForOutput("1. List Active Users")) << victim.output();
  const int32_t v = victim.id();
  ASSERT_NE(v, 0);
  ASSERT_TRUE(victim.type("1\n"));
  ASSERT_TRUE(victim.waitForOutput("Beginning of select call")) << victim.output();
  ASSERT_TRUE(streamer->send(TlsTestClient::packet(CALL, s, v)));
  Packet p;
  ASSERT_TRUE(streamer->readPacket(p));
  ASSERT_EQ(p.type, CALL);
  ASSERT_EQ(p.status, 1);

  std::vector<Pair> pairs(4);
  for (Pair& pr : pairs) {
    for (int i = 0; i < 2; ++i) {
      pr.c[i] = registered(srv, "carol", &pr.id[i]);
      ASSERT_TRUE(pr.c[i]);
    }
    ASSERT_TRUE(acceptedCall(*pr.c[0], pr.id[0], *pr.c[1], pr.id[1]));
  }
  const ExchangeResult calm = exchange(pairs, others);
  EXPECT_EQ(calm.good, calm.expected);

  victim.signal(SIGSTOP);
  const long rssBefore = rssKb(srv.pid());
  std::atomic<int> sent{0};
  std::thread stream([&] {
    for (int i = 0; i < flood; ++i) {
      if (!streamer->send(dataTo(s, v, static_cast<uint32_t>(i)))) return;
      ++sent;
    }
  });
  // Wait until the stream has stalled on the stopped reader (or all went).
  int last = -1;
  for (int i = 0; i < 400 && sent.load() < flood; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (sent.load() == last) break;
    last = sent.load();
  }
  const ExchangeResult stalled = exchange(pairs, others);
  const long rssStalled = rssKb(srv.pid());
  EXPECT_EQ(stalled.good, stalled.expected);
  const int sentWhileStopped = sent.load();

  victim.signal(SIGCONT);
  stream.join();
  EXPECT_EQ(sent.load(), flood);
  // Everything accepted for the stopped client reaches it once it reads.
  EXPECT_TRUE(waitUntil([&] { return victim.count("Received data:") >= static_cast<std::size_t>(flood); }, 60000))
      << victim.count("Received data:") << " of " << flood;
  EXPECT_EQ(victim.count("Listener:: Destination of received data"), 0u);
  const long growth = rssStalled - rssBefore;
  if (!sanitized()) {
    EXPECT_LT(growth, 16 * 1024) << "server memory grew by " << growth << " KiB while stalled";
  }
  victim.kill();
  srv.stop();
  expectNoSecrets(srv);
  expectNoSecrets({{"the client's output", victim.output()}});
  expectNoSanitizerReports({{"the client's output", victim.output()}});
  recordFigure("stopped_reader", "stopped client got " + std::to_string(victim.count("Received data:")) + "/" +
                                     std::to_string(flood) + " packets after SIGCONT (" +
                                     std::to_string(sentWhileStopped) + " accepted while stopped); other pairs calm: " +
                                     describe(calm) + "; while stalled: " + describe(stalled) +
                                     "; server memory while stalled " + std::to_string(growth) + " KiB");
}

TEST(ReliabilityFaultTest, ConnectDisconnectCyclesReturnToBaseline) {
  const int cycles = scaled(1000, 400, 5000);
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  // One registered client stays throughout, as a quiet reference.
  int32_t keep = 0;
  auto keeper = registered(srv, "bob", &keep);
  ASSERT_TRUE(keeper);
  const Baseline before{srv.threadCount(), srv.fdCount()};
  // A TLS record header announcing 512 bytes, then only part of them: the
  // server's handshake is left waiting when the socket is reset.
  const uint8_t partialHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  std::atomic<int> done{0}, failures{0};
  long rssWarm = 0;
  auto cycle = [&](int i) {
    switch (i % 5) {
      case 0: {  // connect and close at once
        const int fd = tcpConnect(srv.port());
        if (fd < 0) {
          ++failures;
          return;
        }
        ::close(fd);
        break;
      }
      case 1: {  // reset in the middle of the handshake
        const int fd = tcpConnect(srv.port());
        if (fd < 0) {
          ++failures;
          return;
        }
        if (::send(fd, partialHello, sizeof partialHello, MSG_NOSIGNAL) < 0) ++failures;
        abortive(fd);
        break;
      }
      case 2: {  // garbage instead of a handshake
        const int fd = tcpConnect(srv.port());
        if (fd < 0) {
          ++failures;
          return;
        }
        const char junk[] = "GET / HTTP/1.0\r\n\r\n";
        if (::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL) < 0) ++failures;
        ::close(fd);
        break;
      }
      case 3: {  // a whole handshake and a greeting, then gone
        TlsTestClient c(TlsTestClient::forClient("alice"));
        if (!c.connect(srv.port()) || !c.greet()) ++failures;
        break;
      }
      default: {  // registration (refused once the registry is full), then gone
        TlsTestClient c(TlsTestClient::forClient("alice"));
        if (!c.connect(srv.port())) {
          ++failures;
          return;
        }
        static_cast<void>(c.registerClient());
        break;
      }
    }
  };
  constexpr int kThreads = 3;
  // The warm-up lets the allocator set up its per-thread arenas, which
  // belong to no cycle; growth is measured from there on.
  const int warm = std::max(cycles / 2, 50);
  auto runRange = [&](int from, int to) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = from + t; i < to; i += kThreads) {
          cycle(i);
          ++done;
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  runRange(0, warm);
  ASSERT_TRUE(backToBaseline(srv, before));
  rssWarm = rssKb(srv.pid());
  runRange(warm, cycles);
  EXPECT_TRUE(backToBaseline(srv, before));
  const Baseline after{srv.threadCount(), srv.fdCount()};
  const long rssEnd = rssKb(srv.pid());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
  const long growth = rssEnd - rssWarm;
  if (!sanitized()) {
    EXPECT_LT(growth, 1024) << "server memory grew by " << growth << " KiB";
  }
  // The quiet client never noticed.
  EXPECT_TRUE(keeper->greet()) << keeper->error();
  bool ok = false;
  keeper->listUsers(keep, &ok);
  EXPECT_TRUE(ok);
  srv.stop();
  expectNoSecrets(srv);
  recordFigure("connect_cycles", std::to_string(done.load() - failures.load()) + "/" + std::to_string(cycles) +
                                     " cycles served (close, reset mid-handshake, garbage, greeting, registration); "
                                     "threads " +
                                     std::to_string(before.threads) + "->" + std::to_string(after.threads) +
                                     ", descriptors " + std::to_string(before.fds) + "->" + std::to_string(after.fds) +
                                     ", memory growth over the last " + std::to_string(cycles - warm) + " cycles " +
                                     std::to_string(growth) + " KiB" +
                                     (sanitized() ? " (sanitizer build: not asserted)" : " (limit 1024 KiB)"));
}

TEST(ReliabilityFaultTest, SilentSocketsAtTheHandshakeDoNotLockOutRealClients) {
  constexpr int kCap = 16;
  constexpr int kDeadlineMs = 4000;
  ServerOptions o;
  o.env = {{"ORVEX_MAX_CONNECTIONS", std::to_string(kCap)},
           {"ORVEX_HANDSHAKE_TIMEOUT_MS", std::to_string(kDeadlineMs)}};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  int32_t keep = 0;
  auto established = registered(srv, "bob", &keep);
  ASSERT_TRUE(established);

  // Twice the cap of sockets that never say a word.
  const auto attack = Clock::now();
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 2 * kCap; ++i) {
    const int fd = tcpConnect(srv.port());
    ASSERT_GE(fd, 0);
    silent.emplace_back(fd);
  }
  ASSERT_TRUE(srv.waitForLog("Connection: ", 5000));
  // A real client during the attack.
  const auto t0 = Clock::now();
  TlsTestClient real(TlsTestClient::forClient("alice"));
  const bool greeted = real.connect(srv.port()) && real.greet();
  const double greetMs = msSince(t0);
  int stillOpen = 0;
  for (auto& fd : silent) stillOpen += closedByPeer(fd.get(), 0) ? 0 : 1;
  EXPECT_TRUE(greeted) << real.error();
  // The greeting came while the attack was still on.
  EXPECT_GT(stillOpen, 0);
  // Every silent socket is closed by the server, by the deadline at the latest.
  int closed = 0;
  for (auto& fd : silent) closed += closedByPeer(fd.get(), kDeadlineMs + 20000) ? 1 : 0;
  const double attackMs = msSince(attack);
  EXPECT_EQ(closed, 2 * kCap);
  EXPECT_TRUE(srv.waitForLog("TLS handshake not completed within"));
  // The established client was never touched.
  EXPECT_TRUE(established->greet()) << established->error();
  srv.stop();
  expectNoSecrets(srv);
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "%d/%d silent sockets closed (cap %d, deadline %d ms) within %.0f ms; a real "
                "client's greeting %s in %.0f ms during the attack",
                closed, 2 * kCap, kCap, kDeadlineMs, attackMs, greeted ? "completed" : "FAILED", greetMs);
  recordFigure("slow_handshakes", buf);
}

// keepaliveTimers: for each established TCP socket whose local port is
// port, whether its keepalive timer runs (/proc/net/tcp: timer kind 2).
std::vector<bool> keepaliveTimers(int port) {
  std::vector<bool> out;
  std::FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned localPort = 0, state = 0, timer = 0;
    if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %x %*x:%*x %x:", &localPort, &state, &timer) != 3) continue;
    if (static_cast<int>(localPort) == port && state == 1) out.push_back(timer == 2);
  }
  std::fclose(f);
  return out;
}

TEST(ReliabilityFaultTest, AcceptedSocketsKeepAliveSoAVanishedPeerIsFound) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  TlsTestClient c(TlsTestClient::forClient("alice"));
  ASSERT_TRUE(c.connect(srv.port())) << c.error() << "\n" << srv.diagnostics();
  ASSERT_TRUE(c.greet()) << c.error();
  // The server's end of the idle connection has its keepalive timer set;
  // the test client's end (another local port) has none.
  std::vector<bool> timers;
  EXPECT_TRUE(waitUntil(
      [&] {
        timers = keepaliveTimers(srv.port());
        return timers.size() == 1 && timers[0];
      },
      5000))
      << timers.size() << " server-side sockets";
  srv.stop();
  expectNoSecrets(srv);
}

}  // namespace
}  // namespace orvex::testing
