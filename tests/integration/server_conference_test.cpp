// A conference through the real server with real TLS clients: made, joined
// by a third, a frame fanned out, a member's connection closed, the end.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/conference_wire.h"
#include "protocol/packet.h"
#include "tests/testlib/conference_member.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

// Each member's packets are read in the order they arrive, so every notice has to be consumed
// before the next step; one left unread would be taken for the answer to a later request.
TEST(ServerConferenceTest, AConferenceFromStartToEnd) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  int32_t serverId = 0;
  ConferenceMember alice = conferenceMember(srv, "alice", serverId);
  ConferenceMember bob = conferenceMember(srv, "bob", serverId);
  ConferenceMember carol = conferenceMember(srv, "carol", serverId);
  ASSERT_TRUE(alice.tls && bob.tls && carol.tls);

  // Conference number 0 asks for a new conference. The number read from the reply is the one bob's
  // own invitation, the frame and the leave packet carry later.
  ASSERT_TRUE(alice.tls->send(inviteRequest(alice.id, bob.id, 0)));
  const Packet created = nextPacket(alice);
  ASSERT_EQ(eventOf(created), MembersEvent::kCreated);
  const uint32_t n = readMembers(created)->conference;
  const Packet toBob = nextPacket(bob);
  EXPECT_EQ(readInvite(toBob).inviterName, "alice");
  ASSERT_TRUE(bob.tls->send(inviteAnswer(toBob, true, InviteFailure::kNone)));
  // Those already in get kJoined for the newcomer, while the newcomer gets one kPresent for each
  // member it finds: one for bob here, two for carol below.
  EXPECT_EQ(eventOf(nextPacket(alice)), MembersEvent::kJoined);
  EXPECT_EQ(eventOf(nextPacket(bob)), MembersEvent::kPresent);

  ASSERT_TRUE(bob.tls->send(inviteRequest(bob.id, carol.id, n)));
  const Packet toCarol = nextPacket(carol);
  ASSERT_TRUE(carol.tls->send(inviteAnswer(toCarol, true, InviteFailure::kNone)));
  for (ConferenceMember* m : {&alice, &bob}) EXPECT_EQ(eventOf(nextPacket(*m)), MembersEvent::kJoined);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(eventOf(nextPacket(carol)), MembersEvent::kPresent);

  const uint8_t line[] = "sealed bytes the server cannot read";
  Packet frame = framePacket(carol.id, n, line, sizeof line);
  // With a non-zero value here, the byte comparison below also fails if the server clears or
  // rewrites this field on the way.
  frame.reserved1 = 0x5c;
  ASSERT_TRUE(carol.tls->send(frame));
  for (ConferenceMember* m : {&alice, &bob}) {
    const TlsTestClient::Record got = m->tls->readRecord();
    ASSERT_EQ(got.status, TlsTestClient::Status::kOk);
    EXPECT_EQ(got.bytes, std::vector<uint8_t>(asBytes(frame), asBytes(frame) + kPacketSize));
  }

  // Carol closes without a leave packet, so the others must be told kConnectionEnded as the
  // reason.
  carol.tls->close();
  for (ConferenceMember* m : {&alice, &bob}) {
    const Packet left = nextPacket(*m);
    ASSERT_EQ(eventOf(left), MembersEvent::kLeft);
    EXPECT_EQ(readMembers(left)->subject, carol.id);
    EXPECT_EQ(readMembers(left)->departure, DepartureReason::kConnectionEnded);
  }
  ASSERT_TRUE(bob.tls->send(leavePacket(bob.id, n)));
  // Bob's departure leaves alice alone, which ends the conference: she gets his kLeft first and
  // kEnded after it.
  EXPECT_EQ(eventOf(nextPacket(alice)), MembersEvent::kLeft);
  EXPECT_EQ(eventOf(nextPacket(alice)), MembersEvent::kEnded);

  const std::string number = std::to_string(n);
  EXPECT_TRUE(srv.waitForLog("Conference " + number + " ended after ")) << srv.logText();
  // The log is copied only once the closing line is there, so the lines of earlier events can be
  // looked up in it without further waiting.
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
