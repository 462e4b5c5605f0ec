/*
 * Brings up a NATS server, then server processes that share its URL, one after another, and builds
 * host lists from their ports, which is why start comes before hosts.
 */
#include "tests/integration/cluster_support.h"

#include <gtest/gtest.h>

namespace orvex::testing {

ServerOptions nodeOptions(const std::string& urls, const std::string& name, int maxClients) {
  ServerOptions o = oneCertificateForMany();
  o.env.emplace_back("ORVEX_CLUSTER_URL", urls);
  o.env.emplace_back("ORVEX_NODE_NAME", name);
  o.env.emplace_back("ORVEX_MAX_CLIENTS", std::to_string(maxClients));
  return o;
}

bool Cluster::start(int n, int maxClients) {
  if (!nats.start()) {
    ADD_FAILURE() << nats.diagnostics();
    return false;
  }
  for (int i = 0; i < n; ++i) {
    ServerOptions o = nodeOptions(nats.url(), "node" + std::to_string(i + 1), maxClients);
    // Only node1 gets the extra variables, placed after the standard ones.
    if (i == 0) o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    nodes.push_back(std::make_unique<ServerProcess>(o));
    if (!nodes.back()->start()) {
      ADD_FAILURE() << nodes.back()->diagnostics();
      return false;
    }
    // Waiting here before launching the next node makes them join in index order.
    if (!nodes.back()->waitForLog("joined in epoch")) {
      ADD_FAILURE() << "node " << i + 1 << " did not join: " << nodes.back()->diagnostics();
      return false;
    }
  }
  return true;
}

// Entries are zero-based indexes into nodes and must be in range; {1, 0} lists node2's address
// before node1's.
std::string Cluster::hosts(const std::vector<int>& order) const {
  std::string out;
  for (const int i : order) {
    if (!out.empty()) out += ',';
    out += "127.0.0.1:" + std::to_string(nodes[static_cast<std::size_t>(i)]->port());
  }
  return out;
}

}  // namespace orvex::testing
