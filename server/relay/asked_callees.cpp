#include "server/relay/asked_callees.h"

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
  row.reset(static_cast<std::size_t>(caller));
  return true;
}

void AskedCallees::forget(int64_t callee, int64_t caller) {
  if (!valid(callee) || !valid(caller)) return;
  asked_[static_cast<std::size_t>(callee)].reset(static_cast<std::size_t>(caller));
}

std::vector<int32_t> AskedCallees::forgetClient(int64_t id) {
  std::vector<int32_t> waiting;
  if (!valid(id)) return waiting;
  auto& row = asked_[static_cast<std::size_t>(id)];
  for (int32_t caller = 1; caller <= ClientList::kMaxClients; ++caller) {
    if (row.test(static_cast<std::size_t>(caller))) waiting.push_back(caller);
    asked_[static_cast<std::size_t>(caller)].reset(static_cast<std::size_t>(id));
  }
  row.reset();
  return waiting;
}

}  // namespace orvex
