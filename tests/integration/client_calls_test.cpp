// Many calls per login, end to end: real client programs under
// pseudo-terminals and the real server. Calls end by "/hangup", by the end
// of input, by the peer, or by the peer's departure; the two users then call
// again on the same connection and id. The user list shows names.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <regex>
#include <string>

#include "protocol/cert_names.h"
#include "protocol/user_names.h"
#include "tests/integration/client_e2e.h"
#include "tests/integration/client_relay.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

const std::string kGreeting = "Hi this is me. Lets begin!";

// durations: the call durations that the server printed, for one pair or
// (a = 0) for all.
std::size_t durations(const ServerProcess& srv, int32_t a = 0, int32_t b = 0) {
  static const std::regex re("Call Duration between ([0-9]+) and ([0-9]+):");
  const std::string out = srv.stdoutText();
  std::size_t n = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    const int32_t x = static_cast<int32_t>(std::stol((*it)[1].str()));
    const int32_t y = static_cast<int32_t>(std::stol((*it)[2].str()));
    if (a == 0 || (x == a && y == b) || (x == b && y == a)) ++n;
  }
  return n;
}

// User: one client program and what the test knows of it.
struct User {
  std::unique_ptr<PtyProcess> p;
  int32_t id = 0;
};

void login(User& u, const std::string& name, int port,
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
  u.p = startClientProcess(name, port, env);
  ASSERT_TRUE(u.p);
  ASSERT_TRUE(atMenu(*u.p));
  u.id = registeredId(*u.p);
  ASSERT_NE(u.id, 0);
}

bool showList(User& u) { return showList(*u.p); }

// call: caller calls callee, both at their menus; both are in the chat when
// it returns, and a line has gone each way.
void call(User& caller, User& callee, const std::string& tag) {
  SCOPED_TRACE("call " + tag);
  ASSERT_NO_FATAL_FAILURE(placeCall(*caller.p, caller.id, *callee.p, callee.id));
  ASSERT_TRUE(callee.p->type("from the callee, call " + tag + "\n"));
  ASSERT_TRUE(caller.p->waitFor("Received data:\tfrom the callee, call " + tag + "\r\n"));
  ASSERT_TRUE(caller.p->type("from the caller, call " + tag + "\n"));
  ASSERT_TRUE(callee.p->waitFor("Received data:\tfrom the caller, call " + tag + "\r\n"));
}

// lastList: the user list that the program showed last.
std::string lastList(const User& u) {
  const std::string out = u.p->output();
  const std::size_t at = out.rfind("List of Active users:\r\n");
  return at == std::string::npos ? std::string() : out.substr(at);
}

// endCall: `by` ends its call with `other` by `how` (typing or the end of
// input); `by` says "Call ended", `other` hears who ended it, and both are
// back at their menus.
template <typename How>
void endCall(User& by, User& other, How how) {
  const std::size_t byMenus = menus(*by.p);
  const std::size_t otherMenus = menus(*other.p);
  const std::size_t byEnded = by.p->count("Call ended\r\n");
  const std::size_t otherEnded = other.p->count(endedByPeer(by.id));
  ASSERT_TRUE(how(*by.p));
  ASSERT_TRUE(by.p->waitFor("Call ended\r\n", 30000, byEnded + 1));
  ASSERT_TRUE(atMenu(*by.p, byMenus + 1));
  ASSERT_TRUE(other.p->waitFor(endedByPeer(by.id), 30000, otherEnded + 1));
  ASSERT_TRUE(atMenu(*other.p, otherMenus + 1));
}

bool typedHangUp(PtyProcess& p) { return p.type("/hangup\n"); }
bool endOfInput(PtyProcess& p) { return p.endInput(); }

TEST(ClientCallsTest, ThreeCallsInARowOnOneLoginEach) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  User alice;
  User bob;
  // carol below is a test client that speaks the older modes only: bob
  // takes her call although he has pinned alice by then.
  ASSERT_NO_FATAL_FAILURE(
      login(bob, "bob", srv.port(), {{"ORVEX_E2E", "preferred"}, {"ORVEX_E2E_DOWNGRADE", "allow"}}));
  ASSERT_NO_FATAL_FAILURE(login(alice, "alice", srv.port()));

  // 1: alice calls and hangs up with the command.
  ASSERT_NO_FATAL_FAILURE(call(alice, bob, "1"));
  ASSERT_NO_FATAL_FAILURE(endCall(alice, bob, typedHangUp));
  ASSERT_TRUE(waitUntil([&] { return durations(srv) == 1; }, 10000));

  // 2: alice calls again; bob ends the call with the end of input.
  ASSERT_NO_FATAL_FAILURE(call(alice, bob, "2"));
  ASSERT_NO_FATAL_FAILURE(endCall(bob, alice, endOfInput));
  ASSERT_TRUE(waitUntil([&] { return durations(srv) == 2; }, 10000));

  // 3: bob is in a call with carol (a test client) when alice calls: the
  // call is refused, and alice is back at her menu without a call recorded.
  TlsTestClient carol(TlsTestClient::forClient("carol"));
  ASSERT_TRUE(carol.connect(srv.port()));
  ASSERT_TRUE(carol.greet());
  const int32_t carolId = carol.registerClient();
  ASSERT_NE(carolId, 0);
  ASSERT_TRUE(carol.send(TlsTestClient::packet(CALL, carolId, bob.id)));
  Packet answer;
  ASSERT_TRUE(carol.readPacket(answer, 30000));
  ASSERT_EQ(answer.type, CALL);
  ASSERT_EQ(answer.status, 1);
  const std::size_t aliceMenus = menus(*alice.p);
  ASSERT_TRUE(showList(alice));
  ASSERT_TRUE(alice.p->type(std::to_string(bob.id) + "\n"));
  ASSERT_TRUE(alice.p->waitFor("Could not connect to client#" + std::to_string(alice.id)));
  ASSERT_TRUE(atMenu(*alice.p, aliceMenus + 1));
  // carol hangs up; bob takes calls again, and alice's second try is his.
  Packet end = TlsTestClient::packet(END_CALL, carolId, bob.id);
  ASSERT_TRUE(carol.send(end));
  ASSERT_TRUE(bob.p->waitFor(endedByPeer(carolId)));
  ASSERT_TRUE(waitUntil([&] { return durations(srv) == 3; }, 10000));
  ASSERT_NO_FATAL_FAILURE(call(alice, bob, "3"));
  ASSERT_NO_FATAL_FAILURE(endCall(bob, alice, typedHangUp));

  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*alice.p));
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*bob.p));
  carol.close();
  // Each call's duration once, the refused one none, and the departures
  // end nothing more.
  for (const int32_t id : {alice.id, bob.id, carolId}) {
    ASSERT_TRUE(srv.waitForStdout("Client " + std::to_string(id) + " has left"));
  }
  EXPECT_EQ(durations(srv, alice.id, bob.id), 3u);
  EXPECT_EQ(durations(srv, carolId, bob.id), 1u);
  EXPECT_EQ(durations(srv), 4u);
  EXPECT_EQ(srv.logText().find(kGreeting), std::string::npos);
}

TEST(ClientCallsTest, APeerThatLeavesMidCallEndsTheCallAndGoesFromTheList) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  User alice;
  User bob;
  ASSERT_NO_FATAL_FAILURE(login(bob, "bob", srv.port()));
  ASSERT_NO_FATAL_FAILURE(login(alice, "alice", srv.port()));
  ASSERT_NO_FATAL_FAILURE(call(alice, bob, "1"));
  const std::size_t bobMenus = menus(*bob.p);

  // alice's program ends without a word: no END_CALL, no closing record.
  ASSERT_EQ(kill(alice.p->pid(), SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(alice.p->waitExit(30000, &status));
  // The server's notice says she left, and why; nothing reads as tampering.
  ASSERT_TRUE(bob.p->waitFor(
      "Call ended: client#" + std::to_string(alice.id) + " left (its connection to the server ended)\r\n", 60000));
  EXPECT_EQ(bob.p->output().find("WARNING:"), std::string::npos) << bob.p->output();
  ASSERT_TRUE(atMenu(*bob.p, bobMenus + 1));
  ASSERT_TRUE(waitUntil([&] { return durations(srv, alice.id, bob.id) == 1; }, 10000));

  // bob calls again, a client that came after alice left; his list, now
  // through his listener, no longer shows alice.
  User carol;
  ASSERT_NO_FATAL_FAILURE(login(carol, "carol", srv.port()));
  ASSERT_NO_FATAL_FAILURE(call(bob, carol, "2"));
  const std::string list = lastList(bob);
  EXPECT_NE(list.find(". " + std::to_string(carol.id) + " (carol)\r\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("(alice)"), std::string::npos) << list;
  ASSERT_NO_FATAL_FAILURE(endCall(bob, carol, typedHangUp));
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*bob.p));
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*carol.p));
  EXPECT_EQ(durations(srv, alice.id, bob.id), 1u);
  EXPECT_EQ(durations(srv, bob.id, carol.id), 1u);
}

TEST(ClientCallsTest, TheUserListShowsCertificateNamesEscapedAndLongOnesMarked) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  // A common name with control characters (a terminal escape, a bell) and
  // more bytes than a listed name may have: 14 ASCII characters and 40
  // two-byte ones, 94 bytes.
  std::string cn = "a/b\\c\x1b[31mred\x07";
  for (int i = 0; i < 40; ++i) cn += "\xc3\xbc";
  ASSERT_FALSE(Pki::shared().client("odd", "--cn " + shellWord(cn)).empty());
  // Listed in its long form (a prefix, never a cut character, and the
  // digest of the whole name); shown with its escapes as text and the
  // letters as they are.
  const std::string shownOdd = foreignText(listedForm(cn));
  ASSERT_EQ(shownOdd.rfind("a/b\\\\c\\x1b[31mred\\x07\xc3\xbc", 0), 0u) << shownOdd;
  ASSERT_NE(shownOdd.find("\xe2\x80\xa6#"), std::string::npos) << shownOdd;

  User bob;
  User odd;
  User alice;
  ASSERT_NO_FATAL_FAILURE(login(bob, "bob", srv.port()));
  ASSERT_NO_FATAL_FAILURE(login(odd, "odd", srv.port()));
  ASSERT_NO_FATAL_FAILURE(login(alice, "alice", srv.port()));
  for (User* u : {&bob, &odd}) ASSERT_TRUE(showList(*u));  // listed once active

  // A first list, then a second one after a call to an id that nobody
  // holds.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t menusBefore = menus(*alice.p);
    ASSERT_TRUE(showList(alice));
    const std::string list = lastList(alice);
    EXPECT_NE(list.find(". " + std::to_string(bob.id) + " (bob)\r\n"), std::string::npos) << list;
    EXPECT_NE(list.find(". " + std::to_string(odd.id) + " (" + shownOdd + ")\r\n"), std::string::npos) << list;
    EXPECT_EQ(list.find('\x1b'), std::string::npos);
    ASSERT_TRUE(alice.p->type("98\n"));
    ASSERT_TRUE(alice.p->waitFor("Could not connect to client#", 30000, static_cast<std::size_t>(round)));
    ASSERT_TRUE(atMenu(*alice.p, menusBefore + 1));
  }
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*alice.p));
}

TEST(ClientCallsTest, BareIdsFromAServerThatIgnoresTheRequestForNames) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  User bob;
  ASSERT_NO_FATAL_FAILURE(login(bob, "bob", srv.port()));
  ASSERT_TRUE(showList(bob));
  // alice's requests reach the server without the marker, as from a client
  // of the previous version, so the server answers with ids alone.
  PayloadZeroingRelay relay("alice", srv.port(), USER_LIST, PayloadZeroingRelay::Direction::kToServer);
  ASSERT_TRUE(relay.start());
  User alice;
  ASSERT_NO_FATAL_FAILURE(login(alice, "alice", relay.port()));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t menusBefore = menus(*alice.p);
    ASSERT_TRUE(showList(alice));
    const std::string list = lastList(alice);
    EXPECT_NE(list.find("1. " + std::to_string(bob.id) + "\r\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("(bob)"), std::string::npos) << list;
    EXPECT_EQ(relay.zeroed(), round);
    ASSERT_TRUE(alice.p->type("98\n"));
    ASSERT_TRUE(atMenu(*alice.p, menusBefore + 1));
  }
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*alice.p));
  ASSERT_TRUE(bob.p->type("0\n"));
  int status = -1;
  ASSERT_TRUE(bob.p->waitExit(30000, &status));
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orvex::testing
