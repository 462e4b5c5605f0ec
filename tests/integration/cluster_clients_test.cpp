// Real client programs on different nodes of a cluster: they list each
// other by name, call end to end, chat both ways and hang up; a client of
// a node that dies sees its connection lost and logs in again elsewhere;
// conferences whose members are clients of several nodes.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "tests/integration/client_e2e.h"
#include "tests/integration/cluster_support.h"
#include "tests/integration/conference_screens.h"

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

TEST(ClusterClientsTest, AConferenceOfMembersOnTwoNodesSharesOneCodeAndGoesOnWhenOneLeaves) {
  Cluster cl;
  ASSERT_TRUE(cl.start(2));
  Person alice, bob, carol;
  ASSERT_NO_FATAL_FAILURE(start(alice, "alice", cl.node(0).port()));
  ASSERT_NO_FATAL_FAILURE(start(bob, "bob", cl.node(1).port()));
  ASSERT_NO_FATAL_FAILURE(start(carol, "carol", cl.node(1).port()));
  // alice and bob in a call across the nodes; alice invites carol, a
  // client of bob's node: the conference is held at alice's.
  ASSERT_NO_FATAL_FAILURE(showList(bob));
  ASSERT_NO_FATAL_FAILURE(showList(alice));
  ASSERT_TRUE(alice.type(std::to_string(bob.id)));
  ASSERT_TRUE(alice.waitFor("In a call with client#" + std::to_string(bob.id))) << alice.shown();
  ASSERT_TRUE(bob.waitFor("In a call with client#" + std::to_string(alice.id))) << bob.shown();
  ASSERT_NO_FATAL_FAILURE(showList(carol));
  ASSERT_TRUE(alice.type("/invite carol"));
  ASSERT_TRUE(carol.waitFor("Invitation to a conference from alice (client#" + std::to_string(alice.id) + ")"))
      << carol.shown();
  const std::string code = settledCode(alice, 3);
  ASSERT_FALSE(code.empty()) << alice.shown();
  EXPECT_EQ(settledCode(bob, 3), code) << bob.shown();
  EXPECT_EQ(settledCode(carol, 3), code) << carol.shown();

  linesReachEveryoneOnce({&alice, &bob, &carol});

  // carol leaves: the two others go on under a new code.
  ASSERT_TRUE(carol.type("/hangup"));
  ASSERT_TRUE(carol.waitFor("Call ended"));
  for (Person* u : {&alice, &bob}) ASSERT_TRUE(u->waitFor("carol left the conference")) << u->shown();
  const std::string after = settledCode(alice, 2);
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after, code);
  EXPECT_EQ(settledCode(bob, 2), after);
  ASSERT_TRUE(bob.type("still here"));
  EXPECT_TRUE(alice.waitFor("bob: still here")) << alice.shown();
  // carol is free again at her node: bob's node lets alice call her later.
  ASSERT_TRUE(alice.type("/hangup"));
  EXPECT_TRUE(bob.waitFor("Call ended")) << bob.shown();
}

// conferenceOfThree: alice (port a) calls bob (port b) and invites carol
// (port c): once all three show the code of three.
void conferenceOfThree(Person& alice, Person& bob, Person& carol, int a, int b, int c) {
  ASSERT_NO_FATAL_FAILURE(start(alice, "alice", a));
  ASSERT_NO_FATAL_FAILURE(start(bob, "bob", b));
  ASSERT_NO_FATAL_FAILURE(start(carol, "carol", c));
  ASSERT_NO_FATAL_FAILURE(showList(bob));
  ASSERT_NO_FATAL_FAILURE(showList(alice));
  ASSERT_TRUE(alice.type(std::to_string(bob.id)));
  ASSERT_TRUE(bob.waitFor("In a call with client#" + std::to_string(alice.id))) << bob.shown();
  ASSERT_NO_FATAL_FAILURE(showList(carol));
  ASSERT_TRUE(alice.type("/invite carol"));
  const std::string code = settledCode(alice, 3);
  ASSERT_FALSE(code.empty()) << alice.shown();
  ASSERT_EQ(settledCode(bob, 3), code) << bob.shown();
  ASSERT_EQ(settledCode(carol, 3), code) << carol.shown();
}

TEST(ClusterClientsTest, WhenAMembersNodeDiesTheConferenceGoesOnWithoutItAndWhenItsHomeDiesItEnds) {
  {
    // bob's node dies: alice and carol, at the conference's node, go on.
    Cluster cl;
    ASSERT_TRUE(cl.start(2));
    Person alice, bob, carol;
    ASSERT_NO_FATAL_FAILURE(
        conferenceOfThree(alice, bob, carol, cl.node(0).port(), cl.node(1).port(), cl.node(0).port()));
    ASSERT_EQ(kill(cl.node(1).pid(), SIGKILL), 0);
    for (Person* u : {&alice, &carol}) ASSERT_TRUE(u->waitFor("bob left the conference")) << u->shown();
    ASSERT_FALSE(settledCode(carol, 2).empty()) << carol.shown();
    ASSERT_TRUE(carol.type("after bob"));
    EXPECT_TRUE(alice.waitFor("carol: after bob")) << alice.shown();
  }
  {
    // The conference's own node dies: its members elsewhere hear it end.
    Cluster cl;
    ASSERT_TRUE(cl.start(2));
    Person alice, bob, carol;
    ASSERT_NO_FATAL_FAILURE(
        conferenceOfThree(alice, bob, carol, cl.node(0).port(), cl.node(1).port(), cl.node(1).port()));
    ASSERT_EQ(kill(cl.node(0).pid(), SIGKILL), 0);
    for (Person* u : {&bob, &carol}) EXPECT_TRUE(u->waitFor("Call ended")) << u->shown();
    EXPECT_TRUE(cl.node(1).waitForLog("its node node1 is gone", 15000)) << cl.node(1).logText();
  }
}

}  // namespace
}  // namespace orvex::testing
