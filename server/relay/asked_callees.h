// AskedCallees: the call questions that the server has put to a callee on
// behalf of a caller and that are not answered yet, one flag per pair of
// client ids. Only the answer to such a question is passed on to the caller,
// and only once, so a client cannot answer a call nobody placed or answer
// one call twice.
//
// Locking: none of its own; it is used under the server's registryLock,
// together with the registries whose ids it holds. Ids outside 1 to 99 are
// never asked.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "server/relay/client_list.h"

namespace orvex {

class AskedCallees {
 public:
  // ask: the server asks callee to take a call from caller.
  void ask(int64_t callee, int64_t caller);

  // answer: true when callee was asked about caller and has not answered
  // yet; the question is answered from now on. False for any other answer.
  [[nodiscard]] bool answer(int64_t callee, int64_t caller);

  // forget: drops the question, which can no longer be answered (it never
  // reached the callee).
  void forget(int64_t callee, int64_t caller);

  // forgetClient: drops every question to or from id, for a client that has
  // gone (its id may be given to someone else next). Returns the callers
  // that were still waiting for id's answer.
  std::vector<int32_t> forgetClient(int64_t id);

 private:
  static bool valid(int64_t id) { return id >= 1 && id <= ClientList::kMaxClients; }

  // asked_[callee][caller]
  std::array<std::bitset<ClientList::kTableSize>, ClientList::kTableSize> asked_{};
};

}  // namespace orvex
