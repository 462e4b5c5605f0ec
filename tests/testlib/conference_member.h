// ConferenceMember: a registered test client that announced conferences,
// for driving the server's conferences with raw packets.
//
//   int32_t serverId = 0;
//   ConferenceMember alice = conferenceMember(srv, "alice", serverId);
//   ASSERT_TRUE(alice.tls->send(inviteRequest(alice.id, bob.id, 0)));
//   ASSERT_EQ(eventOf(nextPacket(alice)), MembersEvent::kCreated);
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/conference_wire.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {

struct ConferenceMember {
  std::unique_ptr<TlsTestClient> tls;  // null when registering failed
  int32_t id = 0;
};

// conferenceMember: name registered at srv, its features announced;
// serverId gets the server's id from the reply.
ConferenceMember conferenceMember(const ServerProcess& srv, const std::string& name, int32_t& serverId);

// nextPacket: the next packet m reads, which must come.
Packet nextPacket(ConferenceMember& m);

// eventOf: the event of a CONF_MEMBERS packet, which p must be.
MembersEvent eventOf(const Packet& p);

}  // namespace orvex::testing
