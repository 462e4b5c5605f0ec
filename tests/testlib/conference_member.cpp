/*
 * Registers a client and announces conferences over it; failed checks use EXPECT, so each helper
 * still returns and the test runs on.
 */
#include "tests/testlib/conference_member.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvex::testing {

ConferenceMember conferenceMember(const ServerProcess& srv, const std::string& name, int32_t& serverId) {
  ConferenceMember m;
  m.tls = registered(srv, name, &m.id);
  // serverId stays as it was here, and nextPacket would dereference the null tls.
  if (!m.tls) return m;
  Packet reply;
  EXPECT_TRUE(m.tls->send(featuresRequest(m.id, 0, kFeatureConferences)));
  EXPECT_TRUE(m.tls->readPacket(reply)) << m.tls->error();
  EXPECT_EQ(readFeaturesReply(reply), kFeatureConferences);
  serverId = getSrc(reply);
  return m;
}

Packet nextPacket(ConferenceMember& m) {
  Packet p = zeroPacket();
  EXPECT_TRUE(m.tls->readPacket(p)) << m.tls->error();
  return p;
}

MembersEvent eventOf(const Packet& p) {
  const std::optional<Members> m = readMembers(p);
  EXPECT_TRUE(m) << "type " << static_cast<int>(p.type);
  // kCreated also stands in for an unreadable packet, whose EXPECT has then failed.
  return m ? m->event : MembersEvent::kCreated;
}

}  // namespace orvex::testing
