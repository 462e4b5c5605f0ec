/*
 * Keeps the calls between clients in three tables indexed by client id. startConnection fills the
 * slot of the smaller id, and the one-id terminateConnection frees it by zeroing startTime; the
 * pair form and endCallsOf both end calls through it. A successful start or end also advances the
 * version, which lets a reader without the lock notice that a remembered check is out of date.
 */
#include "server/relay/connection_list.h"

#include <algorithm>
#include <ctime>

#include "protocol/text_format.h"

namespace orvex {

namespace {
int64_t wallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }
int32_t atLeastOne(int32_t n) { return std::max<int32_t>(n, 1); }
// One slot more than the largest id, because ids index the tables directly from 0: a maxClients of
// 0 counts as 1 and gives two slots.
std::size_t tableSize(int32_t maxClients) { return static_cast<std::size_t>(atLeastOne(maxClients)) + 1; }
}  // namespace

ConnectionList::ConnectionList(int32_t maxClients)
    : partner(tableSize(maxClients)),
      startTime(tableSize(maxClients)),
      connected(tableSize(maxClients)),
      maxClients_(atLeastOne(maxClients)),
      now_(&wallSeconds) {}

int32_t ConnectionList::now32() const {
  // The start time keeps the low 32 bits of the clock.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(now_())));
}

int32_t ConnectionList::startConnection(int32_t a, int32_t b) {
  if (!valid(a) || !valid(b)) return 0;
  changed();
  const int32_t lo = std::min(a, b);
  // For ids 7 and 3, partner[3] becomes 7 and slot 7 stays untouched.
  partner[lo] = std::max(a, b);
  startTime[lo] = now32();
  connected[a] = 1;
  connected[b] = 1;
  return lo;
}

int32_t ConnectionList::hasConnection(int32_t a, int32_t b) const {
  if (!valid(a) || !valid(b)) return 0;
  return partner[std::min(a, b)] == std::max(a, b) ? 1 : 0;
}

// The unsigned subtraction survives the clock passing the signed 32-bit limit: a start at
// 2147483640 and an end at 2147483650 give 10.
int32_t ConnectionList::terminateConnection(int32_t id, std::string& trace) {
  if (!valid(id)) return 0;
  if (startTime[id] == 0) {
    appendf(trace, "Invalid connection ID\n");
    return 0;
  }
  changed();
  // 32-bit arithmetic, as the stored start time is 32 bits.
  const int32_t duration = static_cast<int32_t>(static_cast<uint32_t>(now32()) - static_cast<uint32_t>(startTime[id]));
  appendf(trace, "Call Duration between %d and %d: %d units \n", id, partner[id], duration);
  connected[id] = 0;
  if (valid(partner[id])) connected[partner[id]] = 0;
  startTime[id] = 0;
  ++endedCalls;
  return duration;
}

int32_t ConnectionList::terminateConnection(int32_t a, int32_t b, std::string& trace) {
  // An ended pair still passes hasConnection; the zero startTime then stops it, with only the
  // trace line added.
  if (hasConnection(a, b) == 1) terminateConnection(std::min(a, b), trace);
  return 0;
}

int32_t ConnectionList::activeCalls() const {
  return static_cast<int32_t>(std::count_if(startTime.begin(), startTime.end(), [](int32_t t) { return t != 0; }));
}

int32_t ConnectionList::isConnected(int32_t id) const { return valid(id) ? connected[id] : 0; }

bool ConnectionList::isCallRunning(int32_t a, int32_t b) const {
  if (!valid(a) || !valid(b)) return false;
  const int32_t lo = std::min(a, b);
  return startTime[lo] != 0 && partner[lo] == std::max(a, b);
}

// Scans the slots because the larger id of a call has none of its own: with 3 and 7 in a call,
// peerOf(7) finds 3 at slot 3.
int32_t ConnectionList::peerOf(int32_t id) const {
  if (!valid(id) || id == 0) return 0;
  for (int32_t lo = 1; lo <= maxClients_; ++lo) {
    if (startTime[lo] == 0) continue;
    if (lo == id) return partner[lo];
    if (partner[lo] == id) return lo;
  }
  return 0;
}

std::vector<int32_t> ConnectionList::endCallsOf(int32_t id, std::string& trace) {
  std::vector<int32_t> others;
  if (!valid(id)) return others;
  // Goes on after a match, since id can be the larger end in several slots.
  for (int32_t lo = 0; lo <= maxClients_; ++lo) {
    if (startTime[lo] == 0 || (lo != id && partner[lo] != id)) continue;
    others.push_back(lo == id ? partner[lo] : lo);
    terminateConnection(lo, trace);
  }
  changed();
  // A call replaced by a newer one under the same index left this flag
  // behind; the next holder of the id must not inherit it.
  connected[id] = 0;
  return others;
}

}  // namespace orvex
