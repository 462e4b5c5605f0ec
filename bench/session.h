// The protocol steps a real client goes through before it sends chat data:
// the greeting, the registration, and a call set up between two clients
// (CALL from the caller, the callee's answer to the server's CALL_REQUEST,
// the forwarded CALL back at the caller), and the user list. Blocking, one
// record at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/client_tls.h"

namespace orvex::bench {

// greet: HELLO and its reply (the same packet with status 1).
[[nodiscard]] bool greet(Connection& c);

// registerClient: REGISTER and its reply; id receives the new client id.
[[nodiscard]] bool registerClient(Connection& c, int32_t& id);
// registerClient: the same, with the server's own id (the reply's src), which
// requests to the server name as their dest.
[[nodiscard]] bool registerClient(Connection& c, int32_t& id, int32_t& serverId);

// listUsers: USER_LIST from self and its reply, over as many id packets as
// it takes; ids receives the ids listed (self left out, as the server
// sends them).
[[nodiscard]] bool listUsers(Connection& c, int32_t self, std::vector<int32_t>& ids);

// waitListed: asks for the list again, a few times a second, until it names
// id; false when it still does not after timeoutMs, or a list fails.
[[nodiscard]] bool waitListed(Connection& c, int32_t self, int32_t id, int timeoutMs);

// setupCall: caller (id a) calls callee (id b); the callee accepts.
[[nodiscard]] bool setupCall(Connection& caller, int32_t a, Connection& callee, int32_t b);

// echoRecord: for the baseline forwarder in echo mode, one record written and
// the same record read back, the cost of one request/answer round trip.
[[nodiscard]] bool echoRecord(Connection& c, uint8_t type);

}  // namespace orvex::bench
