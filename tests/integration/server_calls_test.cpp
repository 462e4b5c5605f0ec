// Many logins and many calls over one server's life, through the real
// server with real TLS clients: ids that come back, registrations that end
// with their connection, calls that end when one end leaves, and names in
// the user list.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "protocol/user_names.h"
#include "tests/testlib/call_setup.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

std::unique_ptr<TlsTestClient> login(int port, const std::string& name, int32_t* id) {
  auto c = std::make_unique<TlsTestClient>(TlsTestClient::forClient(name));
  if (!c->connect(port)) return nullptr;
  *id = c->registerClient();
  return c;
}

// quiet: nothing arrives on c within a short wait.
bool quiet(TlsTestClient& c) { return c.readRecord(300).status == TlsTestClient::Status::kTimeout; }

// goneFromServer: true once the server has let go of id (its servlet ended).
bool goneFromServer(const ServerProcess& srv, int32_t id, std::size_t times = 1) {
  const std::string line = "Client " + std::to_string(id) + " has left\n";
  return waitUntil(
      [&] {
        const std::string out = srv.stdoutText();
        std::size_t n = 0;
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        return n >= times;
      },
      10000);
}

TEST(ServerCallsTest, LoginsOverTheServerLifeNeverRunOutAndIdsWrap) {
  ServerProcess srv(oneCertificateForMany());
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  int32_t keepId = 0;
  auto keeper = login(srv.port(), "alice", &keepId);
  ASSERT_TRUE(keeper);
  ASSERT_EQ(keepId, 1);

  // 300 logins one after another, each gone before the next: ids run on to
  // 99, then wrap to the first free one (1 is held all along).
  constexpr int kLogins = 300;
  for (int i = 0; i < kLogins; ++i) {
    SCOPED_TRACE("login " + std::to_string(i));
    int32_t id = 0;
    auto c = login(srv.port(), "bob", &id);
    ASSERT_TRUE(c);
    ASSERT_EQ(id, 2 + i % 98);
    c->close();
    ASSERT_TRUE(goneFromServer(srv, id, static_cast<std::size_t>(i / 98 + 1)));
  }
  // Only those present are listed.
  bool ok = false;
  EXPECT_TRUE(keeper->listUsers(keepId, &ok).empty());
  EXPECT_TRUE(ok);

  // 99 at once is the limit: the 100th concurrent registration is refused.
  std::vector<std::unique_ptr<TlsTestClient>> many;
  for (int i = 0; i < 98; ++i) {
    int32_t id = 0;
    many.push_back(login(srv.port(), "carol", &id));
    ASSERT_TRUE(many.back());
    ASSERT_NE(id, 0) << "registration " << i;
  }
  int32_t refused = -1;
  auto extra = login(srv.port(), "dave", &refused);
  ASSERT_TRUE(extra);
  EXPECT_EQ(refused, 0);
}

TEST(ServerCallsTest, AClientThatLeavesMidCallEndsItAndNothingReachesTheNextHolderOfItsId) {
  ServerProcess srv(oneCertificateForMany());
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  int32_t a = 0, b = 0;
  auto alice = login(srv.port(), "alice", &a);
  auto bob = login(srv.port(), "bob", &b);
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(acceptedCall(*alice, a, *bob, b));

  bob->close();
  // alice hears the end from bob's id, and the call's duration is recorded.
  Packet end;
  ASSERT_TRUE(alice->readPacket(end));
  EXPECT_EQ(end.type, END_CALL);
  EXPECT_EQ(getSrc(end), b);
  EXPECT_EQ(getDest(end), a);
  const std::string duration = "Call Duration between " + std::to_string(a) + " and " + std::to_string(b) + ": ";
  EXPECT_TRUE(srv.waitForStdout(duration));
  EXPECT_TRUE(srv.waitForLog(duration));

  // Fill the ids after bob's, so that the next login is given bob's id.
  std::vector<std::unique_ptr<TlsTestClient>> fillers;
  for (int32_t want = b + 1; want <= 99; ++want) {
    int32_t id = 0;
    fillers.push_back(login(srv.port(), "carol", &id));
    ASSERT_EQ(id, want);
  }
  int32_t next = 0;
  auto heir = login(srv.port(), "dave", &next);
  ASSERT_TRUE(heir);
  ASSERT_EQ(next, b);

  // What alice still sends to that id is refused, and the heir gets none of it.
  for (uint8_t type : {DATA, END_CALL}) {
    SCOPED_TRACE(static_cast<int>(type));
    ASSERT_TRUE(alice->send(TlsTestClient::packet(type, a, b)));
    Packet r;
    ASSERT_TRUE(alice->readPacket(r));
    EXPECT_EQ(r.type, type);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(getDest(r), a);
  }
  EXPECT_TRUE(quiet(*heir));
  // Neither is busy: alice can call the heir.
  EXPECT_TRUE(acceptedCall(*alice, a, *heir, next));
}

TEST(ServerCallsTest, ACallerWaitingForACalleeThatLeavesIsRefused) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  int32_t a = 0, b = 0;
  auto alice = login(srv.port(), "alice", &a);
  auto bob = login(srv.port(), "bob", &b);
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(alice->send(TlsTestClient::packet(CALL, a, b)));
  Packet q;
  ASSERT_TRUE(bob->readPacket(q));
  ASSERT_EQ(q.type, CALL_REQUEST);
  bob->close();
  Packet r;
  ASSERT_TRUE(alice->readPacket(r));
  EXPECT_EQ(r.type, CALL);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(getSrc(r), b);
  EXPECT_EQ(getDest(r), a);
}

// readReply: the packets of one USER_LIST reply, up to the one with more 0.
std::vector<Packet> readReply(TlsTestClient& c) {
  std::vector<Packet> all;
  for (;;) {
    Packet p;
    if (!c.readPacket(p)) return all;
    all.push_back(p);
    if (p.more == 0 || all.size() > 10) return all;
  }
}

TEST(ServerCallsTest, UserListNamesForAClientThatAsksAndTodaysReplyForOneThatDoesNot) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  int32_t a = 0, b = 0, c = 0;
  auto alice = login(srv.port(), "alice", &a);
  auto bob = login(srv.port(), "bob", &b);
  auto carol = login(srv.port(), "carol", &c);
  ASSERT_TRUE(alice && bob && carol);
  EXPECT_TRUE(srv.waitForLog("Registered client " + std::to_string(b) + ": bob\n"));
  // Active from their own requests (a list counts, as any request does).
  bool ok = false;
  bob->listUsers(b, &ok);
  carol->listUsers(c, &ok);

  // Without the marker: exactly one packet, as a reader of ids expects.
  Packet plain = TlsTestClient::packet(USER_LIST, a, 0);
  ASSERT_TRUE(alice->send(plain));
  const auto old = readReply(*alice);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].more, 0);
  EXPECT_EQ(loadBe32(old[0].payload), b);
  EXPECT_EQ(loadBe32(old[0].payload + 4), c);
  EXPECT_EQ(loadBe32(old[0].payload + 8), 0);

  // With it: the same id packet with more set, then the names.
  Packet marked = plain;
  markNamesRequest(marked);
  ASSERT_TRUE(alice->send(marked));
  const auto reply = readReply(*alice);
  ASSERT_EQ(reply.size(), 2u);
  Packet ids = reply[0];
  EXPECT_EQ(ids.more, 1);
  ids.more = 0;
  EXPECT_EQ(std::memcmp(&ids, &old[0], sizeof ids), 0);
  std::map<int32_t, std::string> names;
  ASSERT_TRUE(readNamePacket(reply[1], names));
  EXPECT_EQ(reply[1].more, 0);
  EXPECT_EQ(loadBe32(reply[1].payload), 0);  // a reader of ids takes none from it
  EXPECT_EQ(names, (std::map<int32_t, std::string>{{b, "bob"}, {c, "carol"}}));
}

}  // namespace
}  // namespace orvex::testing
