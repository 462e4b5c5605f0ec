// The forms of the two cluster settings that are names rather than files:
// the NATS servers' URLs (ORVEX_CLUSTER_URL) and this node's name
// (ORVEX_NODE_NAME). They are checked here, where every setting is read, so
// that a typo stops the server and --check-config before anything connects.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// kMaxNodeNameBytes: the longest node name; it becomes one token of a NATS
// subject and of a bucket's key.
constexpr std::size_t kMaxNodeNameBytes = 64;

// isNodeName: 1 to kMaxNodeNameBytes of A-Z a-z 0-9 '-' '_'.
bool isNodeName(std::string_view name);

// nodeNameOf: host as a node name: every byte outside A-Z a-z 0-9 '-' '_'
// replaced by '-', cut to kMaxNodeNameBytes; empty for an empty host.
std::string nodeNameOf(std::string_view host);

// hostNodeName: nodeNameOf(gethostname()); empty when the host name cannot
// be read.
std::string hostNodeName();

// clusterUrlError: why urls (comma-separated, blanks around an item
// ignored) is not a list of nats://host[:port] or tls://host[:port], the
// host a name, an IPv4 address or an IPv6 address in brackets, the port 1
// to 65535; empty when it is one. The reason names the item by its
// position ("item 2"), never its text, which may be a secret pasted into
// the wrong place. An empty list is no error (one node).
std::string clusterUrlError(std::string_view urls);

}  // namespace orvex
