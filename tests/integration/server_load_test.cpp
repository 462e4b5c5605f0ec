// Concurrency and limits of the server process: simultaneous registrations,
// the thread of an established connection across idle pauses, streams, a client that stops reading, the connection cap
// and the handshake deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "protocol/tls_ptr.h"
#include "tests/testlib/call_setup.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

// dataPacket: DATA from src to dest carrying seq and a checksum-like fill.
Packet dataPacket(int32_t src, int32_t dest, uint32_t seq) {
  Packet p = TlsTestClient::packet(DATA, src, dest);
  setLength(p, 1008);
  storeBe32(p.payload, static_cast<int32_t>(seq));
  for (std::size_t i = 4; i < kPayloadSize; ++i) p.payload[i] = static_cast<uint8_t>(seq * 31 + i);
  return p;
}

// receive: reads count DATA packets from src in order; returns how many
// arrived intact and in sequence.
int receive(TlsTestClient& c, int32_t src, int32_t dest, int count) {
  int good = 0;
  for (int i = 0; i < count; ++i) {
    Packet p;
    if (!c.readPacket(p, 20000)) return good;
    const Packet want = dataPacket(src, dest, static_cast<uint32_t>(i));
    if (std::memcmp(&p, &want, sizeof p) != 0) return good;
    ++good;
  }
  return good;
}

TEST(ServerLoadTest, ConcurrentRegistrationsGetDistinctIds) {
  ServerProcess srv(oneCertificateForMany());
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  constexpr int kClients = 24;
  std::vector<int32_t> ids(kClients, 0);
  std::vector<std::unique_ptr<TlsTestClient>> clients(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { clients[i] = registered(srv, "alice", &ids[i]); });
  }
  for (auto& t : threads) t.join();
  std::set<int32_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kClients);
  // Each id is found again on its own connection.
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]);
    bool ok = false;
    EXPECT_EQ(clients[i]->listUsers(ids[i], &ok).size(), static_cast<std::size_t>(kClients - 1));
    EXPECT_TRUE(ok);
  }
}

// A registry set larger than one packet of ids (ORVEX_MAX_CLIENTS) takes
// more than 99 clients, and a user list of more than 252 ids reaches the
// asker whole, in increasing order, over several id packets of one reply.
TEST(ServerLoadTest, ALargeRegistryListsEveryClientOverSeveralPackets) {
  ServerOptions options;
  options.env = {{"ORVEX_MAX_CLIENTS", "300"}, {"ORVEX_MAX_PER_CERTIFICATE", "300"}, {"ORVEX_TRACE", "off"}};
  ServerProcess srv(options);
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  constexpr int kClients = 260;
  constexpr int kThreads = 10;
  std::vector<int32_t> ids(kClients, 0);
  std::vector<std::unique_ptr<TlsTestClient>> clients(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kClients; i += kThreads) clients[i] = registered(srv, "many", &ids[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : clients) ASSERT_TRUE(c);
  std::vector<int32_t> given = ids;
  std::sort(given.begin(), given.end());
  std::vector<int32_t> expected(kClients);
  for (int i = 0; i < kClients; ++i) expected[i] = i + 1;
  ASSERT_EQ(given, expected);

  // The asker holds the highest id: everyone else, 259 ids, in two packets.
  TlsTestClient& asker = *clients[std::max_element(ids.begin(), ids.end()) - ids.begin()];
  ASSERT_TRUE(asker.send(TlsTestClient::packet(USER_LIST, kClients, 0))) << asker.error();
  std::vector<Packet> reply;
  for (Packet p; reply.empty() || reply.back().more != 0; reply.push_back(p)) {
    ASSERT_TRUE(asker.readPacket(p)) << asker.error() << "\n" << srv.diagnostics();
    ASSERT_LT(reply.size(), 3u);
  }
  ASSERT_EQ(reply.size(), 2u);
  std::vector<int32_t> listed;
  for (const Packet& p : reply) {
    EXPECT_EQ(p.type, USER_LIST);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(getDest(p), kClients);
    for (std::size_t word = 0; word < kIdsPerPacket; ++word) {
      const int32_t id = loadBe32(p.payload + 4 * word);
      if (id == 0) break;
      listed.push_back(id);
    }
  }
  expected.pop_back();
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(loadBe32(reply[1].payload + 4 * (kClients - 1 - kIdsPerPacket)), 0);
  // The test client's own reading of a reply agrees, for a client of an id
  // below 99 as well.
  bool ok = false;
  EXPECT_EQ(clients[0]->listUsers(ids[0], &ok).size(), static_cast<std::size_t>(kClients - 1));
  EXPECT_TRUE(ok) << clients[0]->error();
}

// Connections that fall idle together give their buffers back together; the
// server must live through it (in sanitizer builds the first of those
// returns of memory to the system once raced and crashed the server).
TEST(ServerLoadTest, ManyConnectionsFallingIdleAtOnceLeaveTheServerUp) {
  constexpr int kRounds = 3;
  constexpr int kClients = 32;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess srv(oneCertificateForMany());
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    std::vector<int32_t> ids(kClients, 0);
    std::vector<std::unique_ptr<TlsTestClient>> clients(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] { clients[i] = registered(srv, "alice", &ids[i]); });
    }
    for (auto& t : threads) t.join();
    for (const auto& c : clients) ASSERT_TRUE(c);
    // The last record of every connection at the same moment, then silence
    // past the idle time (half a second) on all of them.
    std::atomic<bool> go{false};
    std::atomic<int> greeted{0};
    threads.clear();
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (clients[i]->greet()) ++greeted;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(greeted.load(), kClients);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(srv.running()) << srv.diagnostics();
    for (auto& c : clients) EXPECT_TRUE(c->greet()) << c->error() << "\n" << srv.diagnostics();
  }
}

// An established connection is served by a thread of its own while it is
// busy (the thread of its handshake has ended) and by none once it has been
// quiet past the idle time: it waits in the parking, and its next record
// gets a new thread. Each step of a call after such a pause takes the deep
// paths again on a new thread (a record written to another connection, the
// user list, the end of a call, a departure that notifies the other end), so
// a state lost or shared in the hand-over would show as a lost or spoiled
// record, a step that never comes, or a crash.
TEST(ServerLoadTest, QuietConnectionsHoldNoThreadAndWorkAfterEveryIdlePause) {
  ServerProcess srv(oneCertificateForMany());
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  const int idleThreads = srv.threadCount();
  constexpr int kClients = 12;
  std::vector<int32_t> id(kClients, 0);
  std::vector<std::unique_ptr<TlsTestClient>> c(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { c[i] = registered(srv, "alice", &id[i]); });
  }
  for (auto& t : threads) t.join();
  for (const auto& one : c) ASSERT_TRUE(one);
  // All quiet: no thread per client (one more than before at most: the
  // parking's own, when it started after the count).
  const auto allParked = [&] { return srv.threadCount() <= idleThreads + 1; };
  EXPECT_TRUE(waitUntil(allParked, 10000)) << srv.threadCount() << " threads, " << idleThreads << " before the clients";

  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(800)); };
  pause();
  ASSERT_TRUE(acceptedCall(*c[0], id[0], *c[1], id[1])) << srv.diagnostics();
  for (uint32_t seq = 0; seq < 1; ++seq) {
    for (const int from : {0, 1}) {
      SCOPED_TRACE("packet " + std::to_string(seq) + " from " + std::to_string(from));
      const int to = 1 - from;
      pause();
      const Packet sent = dataPacket(id[from], id[to], seq);
      ASSERT_TRUE(c[from]->send(sent));
      Packet got;
      ASSERT_TRUE(c[to]->readPacket(got)) << srv.diagnostics();
      EXPECT_EQ(std::memcmp(&got, &sent, sizeof got), 0);
    }
  }
  pause();
  bool ok = false;
  EXPECT_EQ(c[2]->listUsers(id[2], &ok).size(), static_cast<std::size_t>(kClients - 1));
  EXPECT_TRUE(ok);
  pause();
  ASSERT_TRUE(c[0]->send(TlsTestClient::packet(END_CALL, id[0], id[1])));
  Packet end;
  ASSERT_TRUE(c[1]->readPacket(end)) << srv.diagnostics();
  EXPECT_EQ(end.type, END_CALL);
  pause();
  ASSERT_TRUE(acceptedCall(*c[2], id[2], *c[3], id[3])) << srv.diagnostics();
  pause();
  c[3]->close();
  ASSERT_TRUE(c[2]->readPacket(end)) << srv.diagnostics();
  EXPECT_EQ(end.type, END_CALL);
  EXPECT_EQ(getSrc(end), id[3]);
  pause();
  for (int i = 0; i < kClients; ++i) {
    if (i == 3) continue;
    EXPECT_TRUE(c[i]->greet()) << i << ": " << c[i]->error() << "\n" << srv.diagnostics();
  }
  EXPECT_TRUE(waitUntil(allParked, 10000)) << srv.threadCount() << " threads";
  ASSERT_TRUE(srv.running()) << srv.diagnostics();
}

TEST(ServerLoadTest, TwoPairsStreamBothWaysWithNothingLostOrReordered) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  constexpr int kPackets = 1500;
  int32_t id[4] = {};
  std::unique_ptr<TlsTestClient> c[4];
  for (int i = 0; i < 4; ++i) {
    c[i] = registered(srv, "alice", &id[i]);
    ASSERT_TRUE(c[i]);
  }
  ASSERT_TRUE(acceptedCall(*c[0], id[0], *c[1], id[1]));
  ASSERT_TRUE(acceptedCall(*c[2], id[2], *c[3], id[3]));
  // Pairs (0,1) and (2,3); each end sends in one thread and reads in another.
  std::atomic<int> received[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    const int peer = i ^ 1;
    threads.emplace_back([&, i, peer] {
      for (int s = 0; s < kPackets; ++s) {
        if (!c[i]->send(dataPacket(id[i], id[peer], static_cast<uint32_t>(s)))) return;
      }
    });
    threads.emplace_back([&, i, peer] { received[i] = receive(*c[i], id[peer], id[i], kPackets); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].load(), kPackets);
  }
}

TEST(ServerLoadTest, AClientThatStopsReadingStallsOnlyItsSender) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  int32_t xs = 0, ys = 0, ps = 0, qs = 0;
  auto x = registered(srv, "alice", &xs);  // stops reading
  auto y = registered(srv, "bob", &ys);    // streams to x
  auto p = registered(srv, "carol", &ps);
  auto q = registered(srv, "dave", &qs);
  ASSERT_TRUE(x && y && p && q);
  ASSERT_TRUE(acceptedCall(*y, ys, *x, xs));
  ASSERT_TRUE(acceptedCall(*p, ps, *q, qs));
  constexpr int kFlood = 2000;
  std::atomic<int> sent{0};
  std::thread flood([&] {
    for (int s = 0; s < kFlood; ++s) {
      if (!y->send(dataPacket(ys, xs, static_cast<uint32_t>(s)))) return;
      ++sent;
    }
  });
  // Meanwhile another pair is served as usual.
  for (int s = 0; s < 100; ++s) {
    ASSERT_TRUE(p->send(dataPacket(ps, qs, static_cast<uint32_t>(s))));
  }
  EXPECT_EQ(receive(*q, ps, qs, 100), 100);
  bool ok = false;
  EXPECT_FALSE(q->listUsers(qs, &ok).empty());
  EXPECT_TRUE(ok);
  // x reads again: everything accepted for it arrives, in order.
  EXPECT_EQ(receive(*x, ys, xs, kFlood), kFlood);
  flood.join();
  EXPECT_EQ(sent.load(), kFlood);
}

TEST(ServerLoadTest, ConnectionsOverTheCapAreClosedAndLogged) {
  ServerOptions o;
  o.env = {{"ORVEX_MAX_CONNECTIONS", "2"}};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  int32_t a = 0, b = 0;
  auto first = registered(srv, "alice", &a);
  auto second = registered(srv, "bob", &b);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(acceptedCall(*first, a, *second, b));
  TlsTestClient third(TlsTestClient::forClient("carol"));
  EXPECT_TRUE(third.rejected(srv.port()));
  EXPECT_TRUE(srv.waitForLog("Connection limit of 2 reached: closing 127.0.0.1:"));
  // The two open connections go on untouched.
  ASSERT_TRUE(first->send(TlsTestClient::packet(DATA, a, b)));
  Packet r;
  ASSERT_TRUE(second->readPacket(r));
  EXPECT_EQ(r.type, DATA);
  // Once one ends, a new connection is served again.
  second->close();
  TlsTestClient fourth(TlsTestClient::forClient("dave"));
  EXPECT_TRUE(waitUntil([&] { return fourth.connect(srv.port()) && fourth.greet(); }, 15000));
}

TEST(ServerLoadTest, SilentSocketIsClosedAtTheHandshakeDeadline) {
  ServerOptions o;
  o.env = {{"ORVEX_HANDSHAKE_TIMEOUT_MS", "300"}};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(srv.port()));
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{20, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  EXPECT_EQ(::read(s.get(), &byte, 1), 0);  // closed by the server, not by our time-out
  EXPECT_TRUE(srv.waitForLog("TLS handshake not completed within 300 ms\n"));
  // A real client is still served.
  TlsTestClient c(TlsTestClient::forClient("alice"));
  ASSERT_TRUE(c.connect(srv.port())) << c.error() << "\n" << srv.diagnostics();
  EXPECT_TRUE(c.greet()) << c.error();
}

}  // namespace
}  // namespace orvex::testing
