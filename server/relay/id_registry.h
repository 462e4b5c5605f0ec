// IdRegistry: where a REGISTER takes its id and a USER_LIST its rows, seen
// from the packet step. A single server answers from its own ClientList; a
// node of a cluster asks the cluster (server/cluster/cluster_registry.h),
// whose ids are unique across every node.
//
// Ids follow the single server's rule: increasing from one past the id given
// last, wrapping after maxClients to the next free one, so that an id freed
// by a client that has gone comes back as late as possible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// ClaimFacts: what the other nodes learn of a client with its id: its
// certificate's whole common name (a list shows its listedForm,
// protocol/user_names.h) and the SHA-256 of the certificate, lower-case hex.
struct ClaimFacts {
  std::string name;
  std::string certDigest;
};

enum class ClaimStatus {
  kClaimed,      // id holds the new id
  kFull,         // every id is held
  kUnavailable,  // the registry cannot answer now (logged); no id given
};

enum class IdHolder {
  kNone,       // nobody holds the id
  kThisNode,   // a client of this server
  kOtherNode,  // a client of another node of the cluster
};

// ListedUser: one row of the user list.
struct ListedUser {
  int32_t id = 0;
  std::string name;  // the whole certificate name
  IdHolder holder = IdHolder::kNone;
};

class IdRegistry {
 public:
  virtual ~IdRegistry() = default;

  // claim: a new id for a client with facts.
  [[nodiscard]] virtual ClaimStatus claim(const ClaimFacts& facts, int32_t& id) = 0;
  // release: the client of id (held here) has gone; the id is free again.
  virtual void release(int32_t id) = 0;
  // users: every id held, increasing, with its name and holder.
  virtual std::vector<ListedUser> users() const = 0;
  // holder: who holds id now.
  virtual IdHolder holder(int32_t id) const = 0;
};

}  // namespace orvex
