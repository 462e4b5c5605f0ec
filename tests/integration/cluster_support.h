// Cluster: server nodes of one cluster for the tests, each the real server
// binary, meeting through one real nats-server on loopback.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/testlib/nats_process.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {

// nodeOptions: a node named name of the cluster at urls, holding up to
// maxClients clients together with the others.
ServerOptions nodeOptions(const std::string& urls, const std::string& name, int maxClients = 99);

struct Cluster {
  explicit Cluster(NatsSetup setup = {}) : nats(std::move(setup)) {}

  NatsProcess nats;
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  // extraEnv: settings of the first node only (a control socket, say).
  std::vector<std::pair<std::string, std::string>> extraEnv;

  // start: the nats-server and n nodes (node1 .. nodeN), each joined.
  bool start(int n, int maxClients = 99);
  ServerProcess& node(int i) { return *nodes[static_cast<std::size_t>(i)]; }
  // hosts: ORVEX_SERVER_HOST naming the nodes in this order.
  std::string hosts(const std::vector<int>& order) const;
};

}  // namespace orvex::testing
