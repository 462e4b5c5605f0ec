// The values kept in the cluster's buckets, as text that a later version
// can extend: a claim (which node holds an id, in which of its lives, for
// which client) and a node's heartbeat (the life it is in).
//
// A value is read from a bucket that every node writes, so it is parsed
// strictly: anything malformed is no claim at all, and a name is carried as
// hex so that no byte of it can split a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/config/cluster_names.h"
#include "server/relay/id_registry.h"

namespace orvex {

struct ClaimValue {
  std::string node;    // the holding node's name (isNodeName)
  uint64_t epoch = 0;  // the node's life when it claimed
  ClaimFacts facts;
};

// encodeClaim / decodeClaim: the claim's text and back; nullopt for text
// that is not a claim of this form.
std::string encodeClaim(const ClaimValue& claim);
std::optional<ClaimValue> decodeClaim(std::string_view text);

// encodeEpoch / decodeEpoch: a life's number (the epoch counter and the
// heartbeat); nullopt unless the text is a decimal number from 1 on.
std::string encodeEpoch(uint64_t epoch);
std::optional<uint64_t> decodeEpoch(std::string_view text);

// isNodeName (server/config/cluster_names.h): the form of a node name.

}  // namespace orvex
