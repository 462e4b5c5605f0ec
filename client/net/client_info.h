// ClientInfo: one node of the list of active users that getActiveUserList
// hands back. The list belongs to the caller: each node owns the next, so
// dropping the head frees the whole chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvex {

struct ClientInfo {
  int32_t id = 0;                    // a client id, host order
  std::string name;                  // its certificate's name as shown, or empty
  std::unique_ptr<ClientInfo> next;  // the following node, or none

  ClientInfo() = default;
  ClientInfo(const ClientInfo&) = delete;
  ClientInfo& operator=(const ClientInfo&) = delete;

  // ~ClientInfo: unlinks the chain one node at a time, so that a long list
  // does not free itself by recursion.
  ~ClientInfo() {
    std::unique_ptr<ClientInfo> rest = std::move(next);
    while (rest) rest = std::move(rest->next);
  }
};

}  // namespace orvex
