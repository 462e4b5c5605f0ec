// AskedCallees: the call questions that the server has put to a callee on
// behalf of a caller and that are not answered yet, one entry per pair of
// client ids. Only the answer to such a question is passed on to the caller,
// and only once, so a client cannot answer a call nobody placed or answer
// one call twice.
//
// The pairs are kept both ways round, so that a client that goes drops its
// questions in both roles without a pass over every id: a registry of many
// thousand ids holds only the few questions outstanding.
//
// Locking: none of its own; it is used under the server's registryLock,
// together with the registries whose ids it holds. Ids outside 1 to
// maxClients are never asked.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "server/config/limits.h"

namespace orvex {

class AskedCallees {
 public:
  // AskedCallees: no questions, for ids 1 to maxClients.
  explicit AskedCallees(int32_t maxClients = kMaxRegistered) : maxClients_(maxClients) {}

  // maxClients: the largest id that may be asked or ask.
  int32_t maxClients() const { return maxClients_; }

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
  // that were still waiting for id's answer, increasing.
  std::vector<int32_t> forgetClient(int64_t id);

 private:
  using Pair = std::pair<int32_t, int32_t>;

  bool valid(int64_t id) const { return id >= 1 && id <= maxClients_; }

  int32_t maxClients_;
  // byCallee_: (callee, caller) of each question; byCaller_: the same
  // questions as (caller, callee).
  std::set<Pair> byCallee_;
  std::set<Pair> byCaller_;
};

}  // namespace orvex
