/*
 * Plays both ends of a call setup from one thread, reading strictly in turn, so any other packet
 * that reaches a client first makes it return false.
 */
#include "tests/testlib/call_setup.h"

#include "protocol/packet.h"

namespace orvex::testing {

bool acceptedCall(TlsTestClient& a, int32_t aId, TlsTestClient& b, int32_t bId, int timeoutMs) {
  if (!a.send(TlsTestClient::packet(CALL, aId, bId))) return false;
  Packet q;
  if (!b.readPacket(q, timeoutMs) || q.type != CALL_REQUEST || getSrc(q) != aId) return false;
  q.status = 1;
  setSrc(q, bId);
  setDest(q, aId);
  if (!b.send(q)) return false;
  Packet answer;
  return a.readPacket(answer, timeoutMs) && answer.type == CALL && answer.status == 1 && getSrc(answer) == bId;
}

}  // namespace orvex::testing
