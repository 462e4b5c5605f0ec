/*
 * Keeps a row of bits for each callee, one bit per caller, which ask sets and answer or forget
 * clears.
 */
#include "server/asked_callees.h"

#include <cstddef>

namespace orvex {

void AskedCallees::ask(int64_t callee, int64_t caller) {
  if (!valid(callee) || !valid(caller)) return;
  asked_[static_cast<std::size_t>(callee)].set(static_cast<std::size_t>(caller));
}

bool AskedCallees::answer(int64_t callee, int64_t caller) {
  if (!valid(callee) || !valid(caller)) return false;
  auto& row = asked_[static_cast<std::size_t>(callee)];
  if (!row.test(static_cast<std::size_t>(caller))) return false;
  // The mark is used up here, so a second answer to the same question returns false.
  row.reset(static_cast<std::size_t>(caller));
  return true;
}

void AskedCallees::forget(int64_t callee, int64_t caller) {
  if (!valid(callee) || !valid(caller)) return;
  asked_[static_cast<std::size_t>(callee)].reset(static_cast<std::size_t>(caller));
}

}  // namespace orvex
