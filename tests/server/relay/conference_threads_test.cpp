// The conference registry under the servlets' threads (run it under TSan):
// frames fan out from two threads, on their routes and off them, while a
// third invites, joins, declines and leaves beside them. Every frame of a
// member that stays reaches every other member that stays, once.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "protocol/conference_wire.h"
#include "protocol/packet.h"
#include "server/relay/packet_handler.h"
#include "tests/server/relay/packet_step_fixture.h"

namespace orvex::testing {
namespace {

constexpr int kFrames = 1500;
constexpr int kRounds = 150;

class ConferenceThreadsTest : public PacketStepTest {
 protected:
  void step(Peer& p, const Packet& packet) {
    static_cast<void>(handlePacket(srv, p.ctx, asBytes(packet), sizeof packet));
  }
  void member(Peer& p) {
    registerPeer(p);
    feed(p, featuresRequest(p.id, kServerId, kFeatureConferences));
  }
  // invitationIn: the invitation among what p has been written (frames
  // written before it left may come with it), or a zero packet.
  static Packet invitationIn(Peer& p) {
    Packet found = zeroPacket();
    for (const Bytes& b : p.conn->take()) {
      if (b.size() == kPacketSize && b[0] == CONF_INVITE) found = asPacket(b);
    }
    return found;
  }
  // framesBySender: the frames p has been written, counted by their src;
  // false if any record is not a whole packet.
  static bool framesBySender(Peer& p, std::map<int32_t, int>& counts) {
    for (const Bytes& b : p.conn->take()) {
      if (b.size() != kPacketSize) return false;
      const Packet r = asPacket(b);
      if (r.type == CONF_FRAME) ++counts[getSrc(r)];
    }
    return true;
  }
};

TEST_F(ConferenceThreadsTest, FramesFanOutWhileMembersComeAndGo) {
  Peer a, b, m, c, d;
  for (Peer* p : {&a, &b, &m, &c, &d}) member(*p);
  const auto first = feed(a, inviteRequest(a.id, b.id, 0));
  ASSERT_EQ(first.size(), 1u);
  const uint32_t n = readMembers(asPacket(first[0]))->conference;
  feed(b, inviteAnswer(asPacket(b.conn->take().at(0)), true, InviteFailure::kNone));
  feed(a, inviteRequest(a.id, m.id, n));
  feed(m, inviteAnswer(asPacket(m.conn->take().at(0)), true, InviteFailure::kNone));
  for (Peer* p : {&a, &b, &m}) p->conn->take();
  srv.tracePackets = false;

  const uint8_t line[] = "a line sealed under its sender's key";
  auto sendFrames = [&](Peer& from) {
    const Packet f = framePacket(from.id, n, line, sizeof line);
    for (int i = 0; i < kFrames; ++i) step(from, f);
  };
  ::testing::internal::CaptureStdout();  // the conference lines of the comings and goings
  std::thread ta(sendFrames, std::ref(a));
  std::thread tb(sendFrames, std::ref(b));
  std::thread tm([&] {
    for (int i = 0; i < kRounds; ++i) {
      step(m, inviteRequest(m.id, c.id, n));
      const Packet toC = invitationIn(c);
      if (toC.type != CONF_INVITE) return;
      step(c, inviteAnswer(toC, true, InviteFailure::kNone));
      step(c, framePacket(c.id, n, line, sizeof line));
      step(c, leavePacket(c.id, n));
      step(m, inviteRequest(m.id, d.id, n));
      const Packet toD = invitationIn(d);
      if (toD.type != CONF_INVITE) return;
      step(d, inviteAnswer(toD, false, InviteFailure::kBusy));
    }
  });
  ta.join();
  tb.join();
  tm.join();
  ::testing::internal::GetCapturedStdout();

  std::map<int32_t, int> atA, atB, atM;
  ASSERT_TRUE(framesBySender(a, atA));
  ASSERT_TRUE(framesBySender(b, atB));
  ASSERT_TRUE(framesBySender(m, atM));
  EXPECT_EQ(atA[b.id], kFrames);
  EXPECT_EQ(atB[a.id], kFrames);
  EXPECT_EQ(atM[a.id], kFrames);
  EXPECT_EQ(atM[b.id], kFrames);
  EXPECT_EQ(atA[a.id] + atB[b.id] + atM[m.id], 0);
  for (auto* counts : {&atA, &atB, &atM}) EXPECT_EQ((*counts)[c.id], kRounds);
  EXPECT_EQ(atA[d.id] + atB[d.id] + atM[d.id], 0);

  MutexLock hold(registryLock);
  ASSERT_NE(conferences.find(n), nullptr);
  EXPECT_EQ(conferences.find(n)->members, (std::vector<int32_t>{a.id, b.id, m.id}));
  EXPECT_EQ(conferences.outstanding(n), 0);
}

}  // namespace
}  // namespace orvex::testing
