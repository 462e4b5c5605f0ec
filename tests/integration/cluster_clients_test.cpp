// Real client programs on different nodes of a cluster: they list each
// other by name, call end to end, chat both ways and hang up; a client of
// a node that dies sees its connection lost and logs in again elsewhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "tests/integration/client_e2e.h"
#include "tests/integration/cluster_support.h"

namespace orvex::testing {
namespace {

struct User {
  std::unique_ptr<PtyProcess> p;
  int32_t id = 0;
};

// login: the client program, its ORVEX_SERVER_HOST naming hosts (each
// with its port, so the port setting is never taken).
void login(User& u, const std::string& name, const std::string& hosts) {
  u.p = startClientProcess(name, 1, {{"ORVEX_SERVER_HOST", hosts}, {"ORVEX_SERVER_PORT", "1"}});
  ASSERT_TRUE(u.p);
  ASSERT_TRUE(atMenu(*u.p)) << u.p->output();
  u.id = registeredId(*u.p);
  ASSERT_NE(u.id, 0);
}

std::size_t durations(const ServerProcess& srv) {
  static const std::regex re("Call Duration between ([0-9]+) and ([0-9]+):");
  const std::string out = srv.stdoutText();
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator()));
}

TEST(ClusterClientsTest, ClientsOfTwoNodesCallEndToEndChatBothWaysAndHangUp) {
  Cluster cl;
  ASSERT_TRUE(cl.start(2));
  User alice, bob;
  ASSERT_NO_FATAL_FAILURE(login(alice, "alice", cl.hosts({0})));
  ASSERT_NO_FATAL_FAILURE(login(bob, "bob", cl.hosts({1})));
  ASSERT_NE(alice.id, bob.id);

  // alice's list names bob, a client of the other node (her list is
  // drawn as she places the call).
  ASSERT_NO_FATAL_FAILURE(placeCall(*alice.p, alice.id, *bob.p, bob.id));
  const std::string out = alice.p->output();
  EXPECT_NE(out.find(". " + std::to_string(bob.id) + " (bob)\r\n", out.rfind("List of Active users:")),
            std::string::npos)
      << out;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(bob.p->type("from bob " + n + "\n"));
    ASSERT_TRUE(alice.p->waitFor("Received data:\tfrom bob " + n + "\r\n"));
    ASSERT_TRUE(alice.p->type("from alice " + n + "\n"));
    ASSERT_TRUE(bob.p->waitFor("Received data:\tfrom alice " + n + "\r\n"));
  }
  ASSERT_TRUE(alice.p->type("/hangup\n"));
  ASSERT_TRUE(alice.p->waitFor("Call ended\r\n"));
  ASSERT_TRUE(bob.p->waitFor(endedByPeer(alice.id)));
  ASSERT_TRUE(waitUntil([&] { return durations(cl.node(0)) + durations(cl.node(1)) == 1; }, 10000));
  EXPECT_EQ(durations(cl.node(1)), 0u);
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*alice.p));
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*bob.p));
}

TEST(ClusterClientsTest, AClientOfAKilledNodeSeesTheLossAndLogsInAgainThroughAnother) {
  Cluster cl;
  ASSERT_TRUE(cl.start(2));
  User alice, bob;
  ASSERT_NO_FATAL_FAILURE(login(alice, "alice", cl.hosts({0})));
  // bob's list of servers names his node first, then the other.
  ASSERT_NO_FATAL_FAILURE(login(bob, "bob", cl.hosts({1, 0})));
  ASSERT_TRUE(waitUntil([&] { return cl.node(0).logText().find("Registered client") != std::string::npos; }, 5000));
  ASSERT_NO_FATAL_FAILURE(placeCall(*alice.p, alice.id, *bob.p, bob.id));

  ASSERT_EQ(kill(cl.node(1).pid(), SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(bob.p->waitExit(30000, &status));
  EXPECT_EQ(status, 69) << bob.p->output();
  ASSERT_TRUE(alice.p->waitFor(
      "Call ended: client#" + std::to_string(bob.id) + " left (the server it was connected to is gone)\r\n", 15000))
      << alice.p->output();

  // Started again, bob's client passes over the dead node to the live one.
  User bob2;
  ASSERT_NO_FATAL_FAILURE(login(bob2, "bob", cl.hosts({1, 0})));
  EXPECT_NE(bob2.p->output().find("Connected to server 127.0.0.1:" + std::to_string(cl.node(0).port())),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*bob2.p));
  ASSERT_TRUE(atMenu(*alice.p, 2));
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*alice.p));
}

}  // namespace
}  // namespace orvex::testing
