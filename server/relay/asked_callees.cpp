/*
 * Keeps each outstanding question in two mirrored sets, so a change to one must be matched in the
 * other within the same call. Ids arrive as 64-bit values and are narrowed only after the range
 * check, so an oversized number cannot wrap onto a real id.
 */
#include "server/relay/asked_callees.h"

namespace orvex {

void AskedCallees::ask(int64_t callee, int64_t caller) {
  if (!valid(callee) || !valid(caller)) return;
  const int32_t to = static_cast<int32_t>(callee);
  const int32_t from = static_cast<int32_t>(caller);
  // Asking again while the question is open adds nothing, so one answer settles it.
  byCallee_.emplace(to, from);
  byCaller_.emplace(from, to);
}

bool AskedCallees::answer(int64_t callee, int64_t caller) {
  if (!valid(callee) || !valid(caller)) return false;
  const int32_t to = static_cast<int32_t>(callee);
  const int32_t from = static_cast<int32_t>(caller);
  if (byCallee_.erase(Pair{to, from}) == 0) return false;
  byCaller_.erase(Pair{from, to});
  return true;
}

void AskedCallees::forget(int64_t callee, int64_t caller) { static_cast<void>(answer(callee, caller)); }

std::vector<int32_t> AskedCallees::forgetClient(int64_t id) {
  std::vector<int32_t> waiting;
  if (!valid(id)) return waiting;
  const int32_t gone = static_cast<int32_t>(id);
  // Its questions as the callee: the callers waiting, in increasing order.
  auto it = byCallee_.lower_bound(Pair{gone, 0});
  // Pairs sort by their first id and ids start at 1, so the bound (gone, 0) falls before every
  // match: with (7, 2) and (7, 5) stored, forgetting 7 returns 2 and 5.
  while (it != byCallee_.end() && it->first == gone) {
    waiting.push_back(it->second);
    byCaller_.erase(Pair{it->second, gone});
    it = byCallee_.erase(it);
  }
  // Its questions as the caller: nobody waits for their answers any more.
  it = byCaller_.lower_bound(Pair{gone, 0});
  while (it != byCaller_.end() && it->first == gone) {
    byCallee_.erase(Pair{it->second, gone});
    it = byCaller_.erase(it);
  }
  return waiting;
}

}  // namespace orvex
