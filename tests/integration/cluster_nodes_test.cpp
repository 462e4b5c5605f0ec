// Server nodes of a cluster, each the real server binary, meeting through
// a real nats-server on loopback: one registry and user list across them,
// calls between clients of different nodes, and a node that dies costing
// only its own connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/conference_wire.h"
#include "protocol/departure.h"
#include "protocol/packet.h"
#include "protocol/user_names.h"
#include "server/cluster/nats_link.h"
#include "server/cluster/node_wire.h"
#include "tests/integration/cluster_support.h"
#include "tests/integration/deploy_support.h"
#include "tests/testlib/call_setup.h"
#include "tests/testlib/conference_member.h"
#include "tests/testlib/free_port.h"
#include "tests/testlib/nats_cluster.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tcp_gate.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

bool listed(TlsTestClient& c, int32_t self, int32_t id) {
  bool ok = false;
  const std::vector<int32_t> ids = c.listUsers(self, &ok);
  return ok && std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// namesListed: the names of a USER_LIST reply that asks for them.
std::map<int32_t, std::string> namesListed(TlsTestClient& c, int32_t self) {
  std::map<int32_t, std::string> names;
  Packet request = TlsTestClient::packet(USER_LIST, self, 0);
  markNamesRequest(request);
  if (!c.send(request)) return names;
  for (Packet r; c.readPacket(r);) {
    static_cast<void>(readNamePacket(r, names));
    if (r.more == 0) break;
  }
  return names;
}

Packet numbered(int32_t src, int32_t dest, int i) {
  Packet p = TlsTestClient::packet(DATA, src, dest);
  std::memcpy(p.payload, &i, sizeof i);
  return p;
}

// stream: n DATA packets from a to b, read at b in order, none lost.
void stream(TlsTestClient& a, int32_t aId, TlsTestClient& b, int32_t bId, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(a.send(numbered(aId, bId, i)));
  for (int i = 0; i < n; ++i) {
    Packet got;
    ASSERT_TRUE(b.readPacket(got)) << "packet " << i << ": " << b.error();
    ASSERT_EQ(got.type, DATA);
    ASSERT_EQ(getSrc(got), aId);
    int seen = -1;
    std::memcpy(&seen, got.payload, sizeof seen);
    ASSERT_EQ(seen, i);
  }
}

// floodPaced: packet(0), packet(1), ... from c until stop() holds, c's
// connection fails or 200000 have gone; sent counts them. The first
// thousands fill a receiver's socket that is not read; the rest come at a
// pace that the queue of its node's delivery thread at NATS holds for a
// second with room.
void floodPaced(TlsTestClient& c, const std::function<Packet(int)>& packet, const std::function<bool()>& stop,
                std::atomic<int>* sent = nullptr) {
  for (int i = 0; i < 200000 && !stop(); ++i) {
    if (!c.send(packet(i))) return;
    if (sent != nullptr) ++*sent;
    if (i > 8000 && i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(ClusterNodesTest, ClientsOfTwoNodesListEachOtherCallChatAndHangUpWithTheDurationLoggedOnce) {
  Cluster cl;
  TempDir run("orvex-run");
  cl.extraEnv = {{"ORVEX_CONTROL_SOCKET", run.file("control.sock")}, {"ORVEX_METRICS_FILE", "orvex.prom"}};
  ASSERT_TRUE(cl.start(2));
  int32_t aliceId = 0, bobId = 0;
  auto alice = registered(cl.node(0), "alice", &aliceId);
  auto bob = registered(cl.node(1), "bob", &bobId);
  ASSERT_TRUE(alice && bob);
  EXPECT_NE(aliceId, bobId);
  // Each node lists the other's client, once its claim has reached it.
  EXPECT_TRUE(waitUntil([&] { return listed(*alice, aliceId, bobId); }, 5000));
  EXPECT_TRUE(waitUntil([&] { return listed(*bob, bobId, aliceId); }, 5000));

  ASSERT_TRUE(acceptedCall(*alice, aliceId, *bob, bobId)) << alice->error() << bob->error();
  // The first node's status names it, NATS, its peer and the cluster's clients.
  const ChildResult status =
      runProgram(serverBinary(), {"--status"}, run.path(), {{"ORVEX_CONTROL_SOCKET", run.file("control.sock")}});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(
      status.out.find("cluster node node1 (epoch 1), NATS connected, peers node2; 2 clients in the cluster, 1 here"),
      std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("with " + std::to_string(bobId) + " since"), std::string::npos) << status.out;
  // Its metrics too, written at once by a reload.
  ASSERT_EQ(kill(cl.node(0).pid(), SIGHUP), 0);
  const std::string metrics = cl.node(0).workDir() + "/orvex.prom";
  ASSERT_TRUE(waitUntil(
      [&] { return readFile(metrics).find("orvex_reloads_total{result=\"success\"} 1") != std::string::npos; }, 10000))
      << readFile(metrics);
  std::map<std::string, std::string> types;
  std::vector<std::string> errors;
  const std::vector<PromSample> samples = parsePrometheus(readFile(metrics), types, errors);
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_EQ(promValue(samples, "orvex_cluster_nats_connected"), 1);
  EXPECT_EQ(promValue(samples, "orvex_cluster_nodes"), 2);
  EXPECT_EQ(promValue(samples, "orvex_cluster_clients"), 2);
  EXPECT_EQ(promValue(samples, "orvex_cluster_calls_failed_total"), 0);
  EXPECT_EQ(types["orvex_cluster_clients"], "gauge");
  stream(*alice, aliceId, *bob, bobId, 200);
  stream(*bob, bobId, *alice, aliceId, 200);

  // Only the ends of a running call exchange DATA: a third client of the
  // first node cannot reach bob, nor can bob reach it.
  int32_t carolId = 0;
  auto carol = registered(cl.node(0), "carol", &carolId);
  ASSERT_TRUE(carol);
  ASSERT_TRUE(carol->send(numbered(carolId, bobId, 7)));
  Packet refusal;
  ASSERT_TRUE(carol->readPacket(refusal));
  EXPECT_EQ(refusal.status, 0);
  EXPECT_EQ(bob->readRecord(300).status, TlsTestClient::Status::kTimeout);

  ASSERT_TRUE(alice->send(TlsTestClient::packet(END_CALL, aliceId, bobId)));
  Packet end;
  ASSERT_TRUE(bob->readPacket(end));
  EXPECT_EQ(end.type, END_CALL);
  EXPECT_EQ(getSrc(end), aliceId);
  // Once over both nodes together: on the node of the end that hung up.
  const std::string duration = "Call Duration between";
  ASSERT_TRUE(cl.node(0).waitForLog(duration));
  EXPECT_EQ(count(cl.node(0).logText(), duration) + count(cl.node(1).logText(), duration), 1u);
  // After the call, DATA is refused again.
  ASSERT_TRUE(bob->send(numbered(bobId, aliceId, 1)));
  ASSERT_TRUE(bob->readPacket(refusal));
  EXPECT_EQ(refusal.status, 0);
}

TEST(ClusterNodesTest, ACalleeOfAnotherNodeMayRefuseAndABusyOneIsRefusedForIt) {
  Cluster cl;
  ASSERT_TRUE(cl.start(2));
  int32_t aliceId = 0, bobId = 0, carolId = 0;
  auto alice = registered(cl.node(0), "alice", &aliceId);
  auto bob = registered(cl.node(1), "bob", &bobId);
  auto carol = registered(cl.node(1), "carol", &carolId);
  ASSERT_TRUE(alice && bob && carol);
  ASSERT_TRUE(waitUntil([&] { return listed(*alice, aliceId, bobId); }, 5000));

  // bob refuses: alice hears the refusal, and nothing is running.
  ASSERT_TRUE(alice->send(TlsTestClient::packet(CALL, aliceId, bobId)));
  Packet q;
  ASSERT_TRUE(bob->readPacket(q));
  ASSERT_EQ(q.type, CALL_REQUEST);
  q.status = 0;
  setSrc(q, bobId);
  setDest(q, aliceId);
  ASSERT_TRUE(bob->send(q));
  Packet answer;
  ASSERT_TRUE(alice->readPacket(answer));
  EXPECT_EQ(answer.type, CALL);
  EXPECT_EQ(answer.status, 0);
  // A second answer to the same question is no answer: bob is refused.
  ASSERT_TRUE(bob->send(q));
  Packet refusal;
  ASSERT_TRUE(bob->readPacket(refusal));
  EXPECT_EQ(refusal.status, 0);
  EXPECT_EQ(alice->readRecord(300).status, TlsTestClient::Status::kTimeout);

  // bob in a call with carol (on his own node) is busy for alice.
  ASSERT_TRUE(acceptedCall(*carol, carolId, *bob, bobId));
  ASSERT_TRUE(alice->send(TlsTestClient::packet(CALL, aliceId, bobId)));
  ASSERT_TRUE(alice->readPacket(answer));
  EXPECT_EQ(answer.type, CALL);
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(bob->readRecord(300).status, TlsTestClient::Status::kTimeout);
}

TEST(ClusterNodesTest, AKilledNodesCallsEndAtTheSurvivorsAndItsIdsAreFreedWithinTenSeconds) {
  Cluster cl;
  ASSERT_TRUE(cl.start(2));
  int32_t aliceId = 0, bobId = 0, daveId = 0;
  auto alice = registered(cl.node(0), "alice", &aliceId);
  auto bob = registered(cl.node(1), "bob", &bobId);
  auto dave = registered(cl.node(1), "dave", &daveId);
  ASSERT_TRUE(alice && bob && dave);
  ASSERT_TRUE(waitUntil([&] { return listed(*alice, aliceId, bobId); }, 5000));
  ASSERT_TRUE(acceptedCall(*alice, aliceId, *bob, bobId));
  stream(*alice, aliceId, *bob, bobId, 20);

  ASSERT_EQ(kill(cl.node(1).pid(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  // Its clients lose their connection.
  EXPECT_TRUE(bob->expectClosed(5000));
  // The survivor's end gets END_CALL from bob, marked as a departure.
  Packet end;
  ASSERT_TRUE(alice->readPacket(end, 10000)) << alice->error();
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_EQ(end.type, END_CALL);
  EXPECT_EQ(getSrc(end), bobId);
  DepartureReason why = DepartureReason::kOther;
  EXPECT_TRUE(readDeparture(end, why));
  EXPECT_EQ(why, DepartureReason::kNodeGone);
  EXPECT_LT(took, std::chrono::seconds(10));
  // Its ids are listed nowhere.
  EXPECT_FALSE(listed(*alice, aliceId, bobId));
  EXPECT_FALSE(listed(*alice, aliceId, daveId));
  // And they log in again on the node that lives.
  int32_t again = 0;
  auto bob2 = registered(cl.node(0), "bob", &again);
  ASSERT_TRUE(bob2);
  EXPECT_TRUE(listed(*alice, aliceId, again));
}

TEST(ClusterNodesTest, IdsStayUniqueOverThreeHundredLoginsSpreadOverThreeNodes) {
  Cluster cl;
  ASSERT_TRUE(cl.start(3, 400));
  constexpr int kPerNode = 100;
  std::vector<std::vector<std::unique_ptr<TlsTestClient>>> clients(3);
  std::vector<std::vector<int32_t>> ids(3);
  std::vector<std::thread> threads;
  for (int n = 0; n < 3; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kPerNode; ++i) {
        int32_t id = 0;
        auto c = std::make_unique<TlsTestClient>(TlsTestClient::forClient(i % 2 == 0 ? "alice" : "bob"));
        if (c->connect(cl.node(n).port())) id = c->registerClient();
        ids[static_cast<std::size_t>(n)].push_back(id);
        clients[static_cast<std::size_t>(n)].push_back(std::move(c));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<int32_t> all;
  for (const auto& perNode : ids) {
    for (const int32_t id : perNode) {
      EXPECT_NE(id, 0);
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), 3u * kPerNode);
  // Every node's client sees the other 299, over several packets.
  for (int n = 0; n < 3; ++n) {
    auto& c = *clients[static_cast<std::size_t>(n)].front();
    const int32_t self = ids[static_cast<std::size_t>(n)].front();
    std::vector<int32_t> seen;
    ASSERT_TRUE(waitUntil(
        [&] {
          bool ok = false;
          seen = c.listUsers(self, &ok);
          return ok && seen.size() == 3u * kPerNode - 1;
        },
        5000))
        << "node " << n + 1 << " lists " << seen.size();
  }
}

TEST(ClusterNodesTest, WithoutNatsANodeRefusesRegistrationsKeepsItsOwnCallsAndRejoinsWithoutADuplicateId) {
  NatsSetup setup;
  setup.port = freePort();  // NATS comes back where it was
  Cluster cl(setup);
  ASSERT_TRUE(cl.start(2));
  int32_t aliceId = 0, bobId = 0, carolId = 0;
  auto alice = registered(cl.node(0), "alice", &aliceId);
  auto bob = registered(cl.node(0), "bob", &bobId);
  auto carol = registered(cl.node(1), "carol", &carolId);
  ASSERT_TRUE(alice && bob && carol);
  ASSERT_TRUE(acceptedCall(*alice, aliceId, *bob, bobId));

  cl.nats.stop();
  ASSERT_TRUE(cl.node(0).waitForLog("lost the connection to NATS"));
  // No id while the node cannot know which ids the others gave meanwhile.
  TlsTestClient dave(TlsTestClient::forClient("dave"));
  ASSERT_TRUE(dave.connect(cl.node(0).port()));
  EXPECT_EQ(dave.registerClient(), 0);
  EXPECT_TRUE(cl.node(0).waitForLog("Registration refused: the cluster cannot hand out ids now"));
  // The call between two of its own clients goes on.
  stream(*alice, aliceId, *bob, bobId, 50);
  stream(*bob, bobId, *alice, aliceId, 50);

  ASSERT_TRUE(cl.nats.start()) << cl.nats.diagnostics();
  ASSERT_TRUE(cl.node(0).waitForLog("connected to NATS again", 20000));
  // Registrations work again, and the id given is nobody's.
  int32_t daveId = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        daveId = dave.registerClient();
        return daveId != 0;
      },
      20000));
  const std::set<int32_t> held{aliceId, bobId, carolId};
  EXPECT_EQ(held.count(daveId), 0u) << daveId;
  // The clients from before are still listed, across the nodes too.
  EXPECT_TRUE(waitUntil([&] { return listed(*carol, carolId, aliceId) && listed(*carol, carolId, daveId); }, 10000));
  stream(*alice, aliceId, *bob, bobId, 10);
}

TEST(ClusterNodesTest, ThreeNodesOnThreeNatsServersGoOnWhenOneNatsServerDies) {
  NatsCluster nats;
  ASSERT_TRUE(nats.start()) << nats.diagnostics();
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<ServerProcess>(nodeOptions(nats.urls(), "node" + std::to_string(i + 1))));
    ASSERT_TRUE(nodes.back()->start()) << nodes.back()->diagnostics();
    ASSERT_TRUE(nodes.back()->waitForLog("joined in epoch")) << nodes.back()->diagnostics();
  }
  int32_t aliceId = 0, bobId = 0, carolId = 0;
  auto alice = registered(*nodes[0], "alice", &aliceId);
  auto bob = registered(*nodes[1], "bob", &bobId);
  auto carol = registered(*nodes[2], "carol", &carolId);
  ASSERT_TRUE(alice && bob && carol);
  // Every node lists the clients of the others, with their names.
  const std::map<int32_t, std::string> all{{aliceId, "alice"}, {bobId, "bob"}, {carolId, "carol"}};
  for (const auto& who : {std::pair{alice.get(), aliceId}, {bob.get(), bobId}, {carol.get(), carolId}}) {
    TlsTestClient* const c = who.first;
    const int32_t self = who.second;
    std::map<int32_t, std::string> want = all;
    want.erase(self);
    std::map<int32_t, std::string> got;
    EXPECT_TRUE(waitUntil(
        [&] {
          got = namesListed(*c, self);
          return got == want;
        },
        5000))
        << "client " << self << " lists " << got.size();
  }
  ASSERT_TRUE(acceptedCall(*alice, aliceId, *bob, bobId));
  stream(*alice, aliceId, *bob, bobId, 100);
  stream(*bob, bobId, *alice, aliceId, 100);

  // The NATS server the nodes reached first goes. What was on its way in
  // it may be lost (a gap would end the call with its line); the call
  // itself goes on once the nodes are on the other two.
  nats.kill(0);
  // The library picks a server of the list at random: only the nodes that
  // were on the one killed lose NATS, and each comes back on another.
  // A closed socket tells at once; the nodes reconnect within moments.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(waitUntil(
      [&] {
        for (auto& node : nodes) {
          const std::string log = node->logText();
          if (count(log, "lost the connection to NATS") != count(log, "connected to NATS again")) return false;
        }
        return true;
      },
      20000));
  stream(*alice, aliceId, *bob, bobId, 100);
  stream(*bob, bobId, *alice, aliceId, 100);
  // The buckets live on the two left: ids are handed out again once
  // JetStream has chosen their new leaders (refused until then).
  int32_t daveId = 0;
  TlsTestClient dave(TlsTestClient::forClient("dave"));
  ASSERT_TRUE(dave.connect(nodes[2]->port()));
  ASSERT_TRUE(waitUntil(
      [&] {
        daveId = dave.registerClient();
        return daveId != 0;
      },
      20000));
  EXPECT_EQ(all.count(daveId), 0u);
  // And the others learn of it, whichever NATS server they are on, once
  // their watchers are on the NATS servers left (a watcher that fell
  // behind is made anew).
  EXPECT_TRUE(waitUntil([&] { return listed(*alice, aliceId, daveId) && listed(*bob, bobId, daveId); }, 20000))
      << "alice " << listed(*alice, aliceId, daveId) << " bob " << listed(*bob, bobId, daveId) << "\n"
      << nodes[0]->logText() << "\n"
      << nodes[1]->logText();
  ASSERT_TRUE(alice->send(TlsTestClient::packet(END_CALL, aliceId, bobId)));
  Packet end;
  ASSERT_TRUE(bob->readPacket(end));
  EXPECT_EQ(end.type, END_CALL);
}

TEST(ClusterNodesTest, ANodeCutOffLongerThanItsHeartbeatLosesItsClientsAndNeverHandsOutAnIdHeldElsewhere) {
  NatsProcess nats;
  ASSERT_TRUE(nats.start()) << nats.diagnostics();
  // node1 reaches NATS only through the gate; node2 directly.
  TcpGate gate(nats.port());
  ASSERT_TRUE(gate.start());
  ServerProcess one(nodeOptions("nats://127.0.0.1:" + std::to_string(gate.port()), "node1"));
  ServerProcess two(nodeOptions(nats.url(), "node2"));
  for (ServerProcess* n : {&one, &two}) {
    ASSERT_TRUE(n->start()) << n->diagnostics();
    ASSERT_TRUE(n->waitForLog("joined in epoch")) << n->diagnostics();
  }
  int32_t aliceId = 0, bobId = 0;
  auto alice = registered(one, "alice", &aliceId);
  auto bob = registered(two, "bob", &bobId);
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(waitUntil([&] { return listed(*bob, bobId, aliceId); }, 5000));

  gate.close();
  ASSERT_TRUE(one.waitForLog("lost the connection to NATS"));
  // Cut off, node1 gives no id; node2 takes it for dead once its heartbeat
  // has run out, and frees its client's id.
  TlsTestClient carol(TlsTestClient::forClient("carol"));
  ASSERT_TRUE(carol.connect(one.port()));
  EXPECT_EQ(carol.registerClient(), 0);
  ASSERT_TRUE(waitUntil([&] { return !listed(*bob, bobId, aliceId); }, 15000)) << two.logText();
  // Meanwhile another client may take that id at node2.
  std::vector<std::unique_ptr<TlsTestClient>> others;
  std::set<int32_t> heldAtTwo{bobId};
  for (int i = 0; i < 3; ++i) {
    int32_t id = 0;
    others.push_back(registered(two, "dave", &id));
    ASSERT_TRUE(others.back());
    heldAtTwo.insert(id);
  }

  // Back: node1 learns that its client's id was freed and lets it go, and
  // what it hands out next is held nowhere else.
  ASSERT_TRUE(gate.open());
  ASSERT_TRUE(one.waitForLog("connected to NATS again", 20000)) << one.diagnostics();
  EXPECT_TRUE(alice->expectClosed(15000)) << one.logText();
  EXPECT_TRUE(one.waitForLog("held here was freed by another node")) << one.logText();
  int32_t carolId = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        carolId = carol.registerClient();
        return carolId != 0;
      },
      20000))
      << one.logText();
  EXPECT_EQ(heldAtTwo.count(carolId), 0u) << carolId;
  EXPECT_TRUE(waitUntil([&] { return listed(carol, carolId, bobId) && listed(*bob, bobId, carolId); }, 10000));
}

// inject: publishes m to node's subject for dest, as a node would.
bool inject(const NatsProcess& nats, const std::string& node, const NodeMessage& m) {
  natsConnection* raw = nullptr;
  if (natsConnection_ConnectTo(&raw, nats.url().c_str()) != NATS_OK) return false;
  const NatsConnectionPtr nc(raw);
  const std::string bytes = encodeNodeMessage(m);
  const std::string subject = nodeSubject(node, getDest(m.packet));
  return natsConnection_Publish(nc.get(), subject.c_str(), bytes.data(), static_cast<int>(bytes.size())) == NATS_OK &&
         natsConnection_Flush(nc.get()) == NATS_OK;
}

TEST(ClusterNodesTest, AGapOrARepeatBetweenTheNodesEndsTheCallAtBothEndsWithItsReason) {
  Cluster cl;
  ASSERT_TRUE(cl.start(2));
  int32_t aliceId = 0, bobId = 0;
  auto alice = registered(cl.node(0), "alice", &aliceId);
  auto bob = registered(cl.node(1), "bob", &bobId);
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(waitUntil([&] { return listed(*alice, aliceId, bobId); }, 5000));
  struct Row {
    const char* what;
    uint64_t sequence;  // of the packet slipped in after the first 10 (0 to 9)
  };
  const Row rows[] = {{"a gap", 12}, {"a repeat", 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(acceptedCall(*alice, aliceId, *bob, bobId));
    stream(*alice, aliceId, *bob, bobId, 10);
    NodeMessage m;
    m.kind = NodeKind::kData;
    m.sequence = row.sequence;
    m.from = "node1";
    m.packet = numbered(aliceId, bobId, 99);
    ASSERT_TRUE(inject(cl.nats, "node2", m));
    // Both ends hear that the call ended, and why; the slipped-in packet
    // never reaches bob.
    for (auto [c, from] : {std::pair{bob.get(), aliceId}, {alice.get(), bobId}}) {
      Packet end;
      ASSERT_TRUE(c->readPacket(end));
      EXPECT_EQ(end.type, END_CALL);
      EXPECT_EQ(getSrc(end), from);
      DepartureReason why = DepartureReason::kOther;
      EXPECT_TRUE(readDeparture(end, why));
      EXPECT_EQ(why, DepartureReason::kRelayFault);
    }
  }
  // A packet in the name of a node that does not hold its sender is no
  // packet: the call goes on as if it never came.
  ASSERT_TRUE(acceptedCall(*alice, aliceId, *bob, bobId));
  stream(*alice, aliceId, *bob, bobId, 10);
  NodeMessage forged;
  forged.kind = NodeKind::kData;
  forged.sequence = 10;
  forged.from = "node3";
  forged.packet = numbered(aliceId, bobId, 99);
  ASSERT_TRUE(inject(cl.nats, "node2", forged));
  stream(*alice, aliceId, *bob, bobId, 10);
  EXPECT_EQ(count(cl.node(1).logText(), "packets between the servers were lost or repeated"), 2u);
  // The call's duration once, at the node that found the fault.
  EXPECT_EQ(count(cl.node(1).logText(), "Call Duration between"), 2u);
  EXPECT_EQ(count(cl.node(0).logText(), "Call Duration between"), 0u);
}

// A node's delivery thread serves a quarter of its clients. One of them
// that takes nothing (stopped, or hostile) is cut off after a second, its
// caller hears why, and the calls of the others of its quarter go on with
// nothing lost.
TEST(ClusterNodesTest, AClientThatTakesNothingIsCutOffAndHoldsUpNoOtherCallOfItsNode) {
  Cluster cl;
  ASSERT_TRUE(cl.start(2));
  int32_t aliceId = 0, bobId = 0, carolId = 0, daveId = 0;
  auto alice = registered(cl.node(0), "alice", &aliceId);
  auto bob = registered(cl.node(1), "bob", &bobId);  // never reads again
  auto carol = registered(cl.node(0), "carol", &carolId);
  ASSERT_TRUE(alice && bob && carol);
  // dave: a client of bob's node on bob's delivery thread.
  std::unique_ptr<TlsTestClient> dave;
  std::vector<std::unique_ptr<TlsTestClient>> others;
  const auto shard = [](int32_t id) { return static_cast<uint32_t>(id) % kNodeShards; };
  for (int i = 0; i < 2 * kNodeShards && !dave; ++i) {
    auto c = registered(cl.node(1), "dave" + std::to_string(i), &daveId);
    ASSERT_TRUE(c);
    if (shard(daveId) == shard(bobId)) {
      dave = std::move(c);
    } else {
      others.push_back(std::move(c));
    }
  }
  ASSERT_TRUE(dave) << "no id on the shard of " << bobId;
  ASSERT_TRUE(waitUntil([&] { return listed(*alice, aliceId, bobId) && listed(*carol, carolId, daveId); }, 5000));
  ASSERT_TRUE(acceptedCall(*alice, aliceId, *bob, bobId));
  ASSERT_TRUE(acceptedCall(*carol, carolId, *dave, daveId));

  std::atomic<bool> done{false};
  std::atomic<int> why{-1};
  std::atomic<int> sent{0};
  // alice reads what her node tells her meanwhile: the end of her call, then
  // the refusals of what she sent after it.
  std::thread reader([&] {
    while (!done) {
      Packet p;
      DepartureReason r = DepartureReason::kOther;
      if (alice->readPacket(p, 200) && readDeparture(p, r) && getSrc(p) == bobId) why = static_cast<int>(r);
    }
  });
  std::thread flood([&] {
    floodPaced(
        *alice, [&](int i) { return numbered(aliceId, bobId, i); }, [&] { return why >= 0 || done; }, &sent);
  });
  // Once bob's node must be waiting on bob (12 MB sent, more than his
  // socket holds), carol's packets to dave queue behind him.
  EXPECT_TRUE(waitUntil([&] { return sent >= 12000 || why >= 0; }, 20000));
  stream(*carol, carolId, *dave, daveId, 100);
  EXPECT_TRUE(
      cl.node(1).waitForStdout("Client " + std::to_string(bobId) + " has left: it stopped taking what the server sent"))
      << cl.node(1).stdoutText();
  EXPECT_TRUE(waitUntil([&] { return why >= 0; }, 10000));
  EXPECT_EQ(why.load(), static_cast<int>(DepartureReason::kStalled));
  done = true;
  flood.join();
  reader.join();
  EXPECT_TRUE(bob->expectClosed());
  // dave's call goes on, numbered as before: nothing of it was lost.
  stream(*dave, daveId, *carol, carolId, 100);
  stream(*carol, carolId, *dave, daveId, 100);
  EXPECT_EQ(count(cl.node(1).logText(), "lost or repeated"), 0u);
}

// The same in a conference held at its maker's node, where a member of
// another node speaks through its stand-in: a member that takes nothing is
// cut off by the delivery thread that writes to it, at the home (the frames
// of the member elsewhere) or at its own node (what the home sends it). The
// others hear why it left, and the frames go on.
TEST(ClusterNodesTest, AConferenceMemberThatTakesNothingIsCutOffAtEitherNodeAndTheFramesGoOn) {
  struct Row {
    const char* what;
    bool stallerAtHome;  // else at the other node
  };
  for (const Row row : {Row{"a member at the home", true}, Row{"a member at the other node", false}}) {
    SCOPED_TRACE(row.what);
    Cluster cl;
    cl.extraEnv = {{"ORVEX_METRICS_FILE", "orvex.prom"}};
    ASSERT_TRUE(cl.start(2));
    int32_t homeId = 0, otherId = 0;
    ConferenceMember alice = conferenceMember(cl.node(0), "alice", homeId);  // makes it, and watches
    ConferenceMember carol = conferenceMember(cl.node(0), "carol", homeId);
    ConferenceMember bob = conferenceMember(cl.node(1), "bob", otherId);
    ASSERT_TRUE(alice.tls && bob.tls && carol.tls);
    ASSERT_TRUE(waitUntil([&] { return listed(*alice.tls, alice.id, bob.id); }, 5000));
    ASSERT_TRUE(alice.tls->send(inviteRequest(alice.id, bob.id, 0)));
    const Packet created = nextPacket(alice);
    ASSERT_EQ(eventOf(created), MembersEvent::kCreated);
    const uint32_t n = readMembers(created)->conference;
    ASSERT_TRUE(bob.tls->send(inviteAnswer(nextPacket(bob), true, InviteFailure::kNone)));
    EXPECT_EQ(eventOf(nextPacket(alice)), MembersEvent::kJoined);
    EXPECT_EQ(eventOf(nextPacket(bob)), MembersEvent::kPresent);
    ASSERT_TRUE(alice.tls->send(inviteRequest(alice.id, carol.id, n)));
    ASSERT_TRUE(carol.tls->send(inviteAnswer(nextPacket(carol), true, InviteFailure::kNone)));
    for (ConferenceMember* m : {&alice, &bob}) EXPECT_EQ(eventOf(nextPacket(*m)), MembersEvent::kJoined);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(eventOf(nextPacket(carol)), MembersEvent::kPresent);
    ConferenceMember& staller = row.stallerAtHome ? carol : bob;  // never reads again
    ConferenceMember& sender = row.stallerAtHome ? bob : carol;
    const int stallerNode = row.stallerAtHome ? 0 : 1;

    std::atomic<bool> done{false};
    std::atomic<int> why{-1};  // of the staller's leaving, as alice hears it
    std::atomic<int> framesAfter{0};
    std::thread reader([&] {
      while (!done) {
        Packet p;
        if (!alice.tls->readPacket(p, 200)) continue;
        if (p.type == CONF_FRAME && why >= 0) ++framesAfter;
        const std::optional<Members> m = readMembers(p);
        if (m && m->event == MembersEvent::kLeft && m->subject == staller.id) why = static_cast<int>(m->departure);
      }
    });
    const uint8_t line[] = "sealed bytes";
    std::thread flood([&] {
      floodPaced(
          *sender.tls, [&](int) { return framePacket(sender.id, n, line, sizeof line); },
          [&] { return why >= 0 || done; });
    });
    EXPECT_TRUE(cl.node(stallerNode)
                    .waitForStdout("Client " + std::to_string(staller.id) +
                                   " has left: it stopped taking what the server sent"))
        << cl.node(stallerNode).stdoutText();
    EXPECT_TRUE(waitUntil([&] { return why >= 0; }, 10000));
    EXPECT_EQ(why.load(), static_cast<int>(DepartureReason::kStalled));
    flood.join();
    // The sender's frames still reach alice.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sender.tls->send(framePacket(sender.id, n, line, sizeof line)));
    EXPECT_TRUE(waitUntil([&] { return framesAfter >= 10; }, 10000)) << framesAfter;
    done = true;
    reader.join();
    EXPECT_TRUE(staller.tls->expectClosed());
    if (row.stallerAtHome) {
      // bob, at the other node, hears the same reason.
      Packet left = zeroPacket();
      for (int i = 0; i < 3 && left.type != CONF_MEMBERS; ++i) left = nextPacket(bob);
      ASSERT_EQ(eventOf(left), MembersEvent::kLeft);
      EXPECT_EQ(readMembers(left)->subject, carol.id);
      EXPECT_EQ(readMembers(left)->departure, DepartureReason::kStalled);
    }
    // Counted for the operator of the staller's node (the first node's
    // metrics file, written at once by a reload).
    if (stallerNode == 0) {
      ASSERT_EQ(kill(cl.node(0).pid(), SIGHUP), 0);
      const std::string metrics = cl.node(0).workDir() + "/orvex.prom";
      EXPECT_TRUE(waitUntil(
          [&] { return readFile(metrics).find("orvex_cluster_clients_stalled_total 1\n") != std::string::npos; },
          10000))
          << readFile(metrics);
    }
  }
}

// tlsNode: a node over tls:// whose certificate and key (encrypted under
// the server's pass phrase, as every server key of the PKI) are in dir.
ServerOptions tlsNode(const NatsProcess& nats, const std::string& name, const std::string& dir) {
  ServerOptions o = nodeOptions(nats.url(), name);
  o.certFile = dir + "/server.crt";
  o.keyFile = dir + "/serverkey.pem";
  o.env.emplace_back("ORVEX_CLIENT_CA_FILE", Pki::shared().caCert());
  return o;
}

TEST(ClusterNodesTest, NodesJoinOverTlsWithTheirOwnKeysAndAForgedOrWrongCertificateIsRefused) {
  if (kLibnatsTlsRaces) GTEST_SKIP() << "libnats's own TLS races under ThreadSanitizer";
  Pki& pki = Pki::shared();
  const std::string node = " --san IP:127.0.0.1,DNS:localhost --client-auth";
  NatsSetup setup;
  const std::string natsDir = pki.issuedServer("cluster-nats", "--name nats --plain-key" + node);
  setup.tls = {natsDir + "/server.crt", natsDir + "/serverkey.pem", pki.caCert()};
  setup.users = {nodeUser("CN=node1"), nodeUser("CN=node2")};
  Cluster cl(setup);
  ASSERT_TRUE(cl.nats.start()) << cl.nats.diagnostics();
  ASSERT_EQ(cl.nats.url().rfind("tls://", 0), 0u);

  // Two nodes, each with its own certificate and its sealed key: calls go
  // between them as over plain NATS.
  ServerProcess one(tlsNode(cl.nats, "node1", pki.issuedServer("cluster-node1", "--name node1" + node)));
  ServerProcess two(tlsNode(cl.nats, "node2", pki.issuedServer("cluster-node2", "--name node2" + node)));
  for (ServerProcess* n : {&one, &two}) {
    ASSERT_TRUE(n->start()) << n->diagnostics();
    ASSERT_TRUE(n->waitForLog("joined in epoch")) << n->diagnostics();
  }
  int32_t aliceId = 0, bobId = 0;
  auto alice = registered(one, "alice", &aliceId);
  auto bob = registered(two, "bob", &bobId);
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(waitUntil([&] { return listed(*alice, aliceId, bobId); }, 5000));
  ASSERT_TRUE(acceptedCall(*alice, aliceId, *bob, bobId));
  stream(*alice, aliceId, *bob, bobId, 20);

  // Refused by NATS, each node ends at once with the reason (status 69).
  struct Row {
    const char* what;
    std::string dir;
  };
  const Row rows[] = {
      {"a certificate of another CA", pki.issuedServer("cluster-forged", "--name node1 --ca " + pki.otherCa() + node)},
      {"a certificate for servers only", pki.issuedServer("cluster-server-only", "--name node1 --san IP:127.0.0.1")},
      {"a certificate of no node", pki.issuedServer("cluster-stranger", "--name stranger" + node)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ServerOptions o = tlsNode(cl.nats, "node3", row.dir);
    // The forged one's own CA is not the clients' CA: only NATS is asked.
    ServerProcess bad(o);
    ASSERT_TRUE(bad.launch());
    int status = 0;
    ASSERT_TRUE(bad.waitExit(20000, &status)) << bad.diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 69) << bad.diagnostics();
    EXPECT_NE(bad.stderrText().find("cluster: cannot connect to NATS"), std::string::npos) << bad.stderrText();
  }
  // The nodes that belong are not disturbed.
  stream(*bob, bobId, *alice, aliceId, 20);
}

}  // namespace
}  // namespace orvex::testing
