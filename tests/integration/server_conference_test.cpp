// A conference through the real server with real TLS clients: made, joined
// by a third, a frame fanned out, a member's connection closed, the end.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/conference_wire.h"
#include "protocol/packet.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

// Member: a registered client that announced conferences.
struct Member {
  std::unique_ptr<TlsTestClient> tls;
  int32_t id = 0;
};

Member join(const ServerProcess& srv, const std::string& name, int32_t& serverId) {
  Member m;
  m.tls = registered(srv, name, &m.id);
  if (!m.tls) return m;
  Packet reply;
  EXPECT_TRUE(m.tls->send(featuresRequest(m.id, 0, kFeatureConferences)));
  EXPECT_TRUE(m.tls->readPacket(reply)) << m.tls->error();
  EXPECT_EQ(readFeaturesReply(reply), kFeatureConferences);
  serverId = getSrc(reply);
  return m;
}

// next: the next packet m reads, which must come.
Packet next(Member& m) {
  Packet p = zeroPacket();
  EXPECT_TRUE(m.tls->readPacket(p)) << m.tls->error();
  return p;
}

MembersEvent eventOf(const Packet& p) {
  const std::optional<Members> m = readMembers(p);
  EXPECT_TRUE(m) << "type " << static_cast<int>(p.type);
  return m ? m->event : MembersEvent::kCreated;
}

TEST(ServerConferenceTest, AConferenceFromStartToEnd) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  int32_t serverId = 0;
  Member alice = join(srv, "alice", serverId);
  Member bob = join(srv, "bob", serverId);
  Member carol = join(srv, "carol", serverId);
  ASSERT_TRUE(alice.tls && bob.tls && carol.tls);

  ASSERT_TRUE(alice.tls->send(inviteRequest(alice.id, bob.id, 0)));
  const Packet created = next(alice);
  ASSERT_EQ(eventOf(created), MembersEvent::kCreated);
  const uint32_t n = readMembers(created)->conference;
  const Packet toBob = next(bob);
  EXPECT_EQ(readInvite(toBob).inviterName, "alice");
  ASSERT_TRUE(bob.tls->send(inviteAnswer(toBob, true, InviteFailure::kNone)));
  EXPECT_EQ(eventOf(next(alice)), MembersEvent::kJoined);
  EXPECT_EQ(eventOf(next(bob)), MembersEvent::kPresent);

  ASSERT_TRUE(bob.tls->send(inviteRequest(bob.id, carol.id, n)));
  const Packet toCarol = next(carol);
  ASSERT_TRUE(carol.tls->send(inviteAnswer(toCarol, true, InviteFailure::kNone)));
  for (Member* m : {&alice, &bob}) EXPECT_EQ(eventOf(next(*m)), MembersEvent::kJoined);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(eventOf(next(carol)), MembersEvent::kPresent);

  const uint8_t line[] = "sealed bytes the server cannot read";
  Packet frame = framePacket(carol.id, n, line, sizeof line);
  frame.reserved1 = 0x5c;
  ASSERT_TRUE(carol.tls->send(frame));
  for (Member* m : {&alice, &bob}) {
    const TlsTestClient::Record got = m->tls->readRecord();
    ASSERT_EQ(got.status, TlsTestClient::Status::kOk);
    EXPECT_EQ(got.bytes, std::vector<uint8_t>(asBytes(frame), asBytes(frame) + kPacketSize));
  }

  carol.tls->close();
  for (Member* m : {&alice, &bob}) {
    const Packet left = next(*m);
    ASSERT_EQ(eventOf(left), MembersEvent::kLeft);
    EXPECT_EQ(readMembers(left)->subject, carol.id);
    EXPECT_EQ(readMembers(left)->departure, DepartureReason::kConnectionEnded);
  }
  ASSERT_TRUE(bob.tls->send(leavePacket(bob.id, n)));
  EXPECT_EQ(eventOf(next(alice)), MembersEvent::kLeft);
  EXPECT_EQ(eventOf(next(alice)), MembersEvent::kEnded);

  const std::string number = std::to_string(n);
  EXPECT_TRUE(srv.waitForLog("Conference " + number + " ended after ")) << srv.logText();
  const std::string log = srv.logText();
  EXPECT_NE(log.find("Conference " + number + " started by client " + std::to_string(alice.id) + " (alice)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Conference " + number + ": client " + std::to_string(carol.id) + " (carol) joined\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Conference " + number + ": client " + std::to_string(carol.id) +
                     " left: its connection to the server ended\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(srv.waitForStdout("Conference " + number + " ended after ")) << srv.stdoutText();
}

}  // namespace
}  // namespace orvex::testing
