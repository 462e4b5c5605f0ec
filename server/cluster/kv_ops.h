// The few key-value steps the registry takes beyond the library's own, and
// the keys it uses.
//
//   ids bucket     id.N    the claim of id N (claim_value.h)
//                  epoch   the counter of the nodes' lives
//   nodes bucket   node.X  node X's heartbeat: the life it is in; the
//                          bucket's TTL removes it once X stops beating
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/cluster/nats_link.h"

namespace orvex {

inline constexpr const char* kEpochKey = "epoch";

std::string idKey(int32_t id);
// idFromKey: N of "id.N" when N is 1 to maxClients in plain decimal.
std::optional<int32_t> idFromKey(std::string_view key, int32_t maxClients);
std::string nodeKey(const std::string& node);

// entryText: the entry's value as bytes.
std::string entryText(kvEntry* e);

// getEntry: the key's entry; NATS_NOT_FOUND when it has none (or was deleted).
natsStatus getEntry(kvStore* kv, const std::string& key, KvEntryPtr& out);

// deleteIfAt: deletes key only while revision is still its last one (a
// delete marker published with the expected last sequence of the subject),
// so a claim that changed hands since is left alone. deletedAt gets the
// marker's revision.
natsStatus deleteIfAt(jsCtx* js, kvStore* kv, const std::string& key, uint64_t revision, uint64_t& deletedAt);

}  // namespace orvex
