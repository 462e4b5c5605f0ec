/*
 * Takes client connections through the exchanges that come before relayed traffic: greeting,
 * registration, user listing and the call between two ends. Each exchange writes a packet and
 * reads its reply on the calling thread, so nothing else may read the connection meanwhile. The id
 * that registerClient hands back is what the listing and call steps take as their own. A failed
 * step prints one line to stderr and returns false, with the connection possibly left
 * mid-exchange.
 */
#include "bench/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/probe.h"

namespace orvex::bench {

namespace {

bool fail(const char* what) {
  std::fprintf(stderr, "loadgen: %s\n", what);
  return false;
}

}  // namespace

bool greet(Connection& c) {
  Packet p = makePacket(HELLO, 0, 0);
  // Five bytes take in the terminating zero, which the reply must carry too.
  std::memcpy(p.payload, "Pmfg", 5);
  if (!writePacket(c, p)) return fail("HELLO write failed");
  Packet r;
  if (readRecord(c, r) != static_cast<int>(kPacketSize)) return fail("no HELLO reply");
  if (r.type != HELLO || r.status != 1 || std::memcmp(r.payload, "Pmfg", 5) != 0) {
    return fail("unexpected HELLO reply");
  }
  return true;
}

bool registerClient(Connection& c, int32_t& id) {
  int32_t serverId = 0;
  return registerClient(c, id, serverId);
}

bool registerClient(Connection& c, int32_t& id, int32_t& serverId) {
  const Packet p = makePacket(REGISTER, 0, 0);
  if (!writePacket(c, p)) return fail("REGISTER write failed");
  Packet r;
  if (readRecord(c, r) != static_cast<int>(kPacketSize)) return fail("no REGISTER reply");
  // The new id arrives in the dest field and must be positive; on refusal the caller's id and
  // serverId stay untouched.
  if (r.type != REGISTER || r.status != 1 || getDest(r) <= 0) return fail("registration refused");
  id = getDest(r);
  serverId = getSrc(r);
  return true;
}

// On failure ids may hold a partial list, from the packets read before it.
bool listUsers(Connection& c, int32_t self, std::vector<int32_t>& ids) {
  ids.clear();
  if (!writePacket(c, makePacket(USER_LIST, self, 0))) return fail("USER_LIST write failed");
  for (;;) {
    Packet r;
    if (readRecord(c, r) != static_cast<int>(kPacketSize)) return fail("no USER_LIST reply");
    if (r.type != USER_LIST || r.status != 1) return fail("USER_LIST refused");
    // Each id packet ends at its first zero id; `more` marks all but the last.
    for (std::size_t i = 0; i + 4 <= sizeof r.payload; i += 4) {
      const int32_t id = loadBe32(r.payload + i);
      if (id == 0) break;
      ids.push_back(id);
    }
    if (r.more == 0) return true;
  }
}

// The deadline is checked only after a full listing, so a timeout of 0 still asks once. With 50 ms
// and instant replies, it asks at about 0, 20, 40 and 60 ms, then fails.
bool waitListed(Connection& c, int32_t self, int32_t id, int timeoutMs) {
  const uint64_t deadline = nowNs() + static_cast<uint64_t>(timeoutMs) * 1000000ULL;
  std::vector<int32_t> ids;
  for (;;) {
    if (!listUsers(c, self, ids)) return false;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return true;
    if (nowNs() >= deadline) return fail("the peer of another node was never listed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One thread plays both ends, so the callee must answer before the caller's reply is read. With
// a=5 and b=9, the request carries 5 to 9, the answer 9 to 5.
bool setupCall(Connection& caller, int32_t a, Connection& callee, int32_t b) {
  const Packet call = makePacket(CALL, a, b);
  if (!writePacket(caller, call)) return fail("CALL write failed");
  Packet q;
  if (readRecord(callee, q) != static_cast<int>(kPacketSize)) return fail("no CALL_REQUEST");
  if (q.type != CALL_REQUEST || getSrc(q) != a || getDest(q) != b) return fail("unexpected CALL_REQUEST");
  q.status = 1;
  setSrc(q, b);
  setDest(q, a);
  if (!writePacket(callee, q)) return fail("CALL_REQUEST answer write failed");
  Packet ans;
  if (readRecord(caller, ans) != static_cast<int>(kPacketSize)) return fail("no CALL answer");
  if (ans.type != CALL || ans.status != 1 || getSrc(ans) != b || getDest(ans) != a) {
    return fail("call not accepted");
  }
  return true;
}

bool echoRecord(Connection& c, uint8_t type) {
  Packet p = makePacket(type, 0, 0);
  std::memcpy(p.payload, "Pmfg", 5);
  if (!writePacket(c, p)) return fail("echo write failed");
  Packet r;
  if (readRecord(c, r) != static_cast<int>(kPacketSize)) return fail("no echo");
  // Compares the whole packet, header included.
  if (std::memcmp(&r, &p, kPacketSize) != 0) return fail("echo differs");
  return true;
}

}  // namespace orvex::bench
