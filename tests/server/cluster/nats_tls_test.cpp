// The nodes' TLS to NATS against a real nats-server that asks for a client
// certificate and maps its subject to a user with permissions
// (verify_and_map), and a NATS cluster of three that keeps the buckets when
// one of its servers dies.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/cluster/cluster_registry.h"
#include "server/cluster/nats_link.h"
#include "tests/server/cluster/log_lines.h"
#include "tests/testlib/nats_cluster.h"
#include "tests/testlib/nats_process.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/secret_scan.h"
#include "tests/testlib/server_process.h"

namespace orvex {
namespace {

using testing::NatsCluster;
using testing::NatsProcess;
using testing::NatsSetup;
using testing::NatsUser;
using testing::Pki;
using testing::waitUntil;

// kEventBound: how long a test waits for something NATS does (an error
// report, a failover); only a fault reaches it.
constexpr int kEventBound = 30000;
// kWatchRecoveryBound: how long a node's watcher may take to see new claims
// again after the NATS server that held its consumer died. The library
// makes a new consumer only once it has missed the old one's heartbeats,
// which took some 20 seconds here.
constexpr int kWatchRecoveryBound = 60000;

// Identity: the three files a node names in its settings.
struct Identity {
  std::string ca, cert, key;
};

// The certificates of these tests: the NATS servers' own (serverAuth for
// clients, clientAuth as well for the routes between them), the nodes', and
// those that must be refused.
struct Certs {
  std::string nats, nodeA, nodeB, observer, stranger, serverOnly, forged, otherHost, probe;
  std::string otherCa;
};

const Certs& certs() {
  static const Certs c = [] {
    Pki& pki = Pki::shared();
    Certs m;
    const std::string node = " --client-auth --plain-key";
    m.nats = pki.issuedServer("nats", "--name nats --san IP:127.0.0.1,DNS:localhost" + node);
    m.nodeA = pki.issuedServer("node-a", "--name node-a --san DNS:node-a.example" + node);
    m.nodeB = pki.issuedServer("node-b", "--name node-b --san DNS:node-b.example" + node);
    m.observer = pki.issuedServer("observer", "--name observer --san DNS:observer.example" + node);
    m.stranger = pki.issuedServer("stranger", "--name stranger --san DNS:stranger.example" + node);
    m.serverOnly = pki.issuedServer("server-only", "--name node-a --san DNS:node-a.example --plain-key");
    m.probe = pki.issuedServer("probe", "--name probe --san DNS:probe.example" + node);
    m.otherCa = pki.otherCa();
    m.forged = pki.issuedServer("forged", "--name node-a --san DNS:node-a.example --ca " + m.otherCa + node);
    m.otherHost = pki.issuedServer("other-host", "--name nats --san DNS:other.example --client-auth --plain-key");
    return m;
  }();
  return c;
}

Identity identity(const std::string& dir) {
  return Identity{Pki::shared().caCert(), dir + "/server.crt", dir + "/serverkey.pem"};
}

// The users of the NATS servers: two nodes, and an observer that may listen
// for answers but publish only to inboxes.
NatsSetup tlsSetup(const std::string& natsCertDir) {
  NatsSetup s;
  s.tls = {natsCertDir + "/server.crt", natsCertDir + "/serverkey.pem", Pki::shared().caCert()};
  s.users = {testing::nodeUser("CN=node-a"), testing::nodeUser("CN=node-b"),
             NatsUser{"CN=observer", {"_INBOX.>"}, {"_INBOX.>"}}};
  return s;
}

class NatsTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::kLibnatsTlsRaces) GTEST_SKIP() << "libnats's own TLS races under ThreadSanitizer";
    ASSERT_FALSE(certs().nats.empty() || certs().forged.empty() || certs().otherHost.empty()) << "the PKI failed";
    ASSERT_TRUE(nats.start()) << nats.diagnostics();
  }

  NatsLinkSettings linkSettings(const Identity& id, const std::string& urls = "") {
    NatsLinkSettings s;
    s.urls = urls.empty() ? nats.url() : urls;
    s.clientName = "test";
    s.caFile = id.ca;
    s.certFile = id.cert;
    s.keyFile = id.key;
    s.timeoutMs = 2000;
    s.log = [this](const std::string& line) { log.add(line); };
    return s;
  }

  natsStatus open(const NatsLinkSettings& s, std::unique_ptr<NatsLink>& link, std::string& error) {
    return NatsLink::open(s, link, error);
  }

  ClusterSettings nodeSettings(const std::string& name, const Identity& id, const std::string& urls) {
    ClusterSettings s;
    s.urls = urls;
    s.node = name;
    s.caFile = id.ca;
    s.certFile = id.cert;
    s.keyFile = id.key;
    s.heartbeatMs = 200;
    s.heartbeatTtlMs = 1500;
    s.timeoutMs = 2000;
    s.log = [this](const std::string& line) { log.add(line); };
    return s;
  }

  NatsProcess nats{tlsSetup(certs().nats)};
  LogLines log;
};

TEST_F(NatsTlsTest, ANodeWithItsCertificateUsesABucketOverTls) {
  ASSERT_EQ(nats.url().rfind("tls://", 0), 0u);
  std::unique_ptr<NatsLink> link;
  std::string error;
  ASSERT_EQ(open(linkSettings(identity(certs().nodeA)), link, error), NATS_OK) << error << "\n" << nats.diagnostics();
  KvStorePtr kv;
  ASSERT_EQ(link->bucket(BucketShape{"orvex_ids"}, kv, error), NATS_OK) << error << "\n" << nats.diagnostics();
  uint64_t rev = 0;
  ASSERT_EQ(kvStore_PutString(&rev, kv.get(), "id.1", "x"), NATS_OK) << nats.diagnostics();
  kvEntry* raw = nullptr;
  ASSERT_EQ(kvStore_Get(&raw, kv.get(), "id.1"), NATS_OK);
  KvEntryPtr e(raw);
  EXPECT_EQ(kvEntry_ValueString(e.get()), std::string("x"));
  EXPECT_EQ(link->connectedUrl(), nats.url());
}

// Two registries over TLS, each as its own NATS user with a node's
// permissions: claims, the watchers, heartbeats and deletes all stay within
// them, or the NATS server reports a violation.
TEST_F(NatsTlsTest, TwoNodesShareTheIdsWithinANodesPermissions) {
  std::unique_ptr<ClusterRegistry> a, b;
  std::string error;
  ASSERT_EQ(ClusterRegistry::start(nodeSettings("a", identity(certs().nodeA), nats.url()), a, error), NATS_OK)
      << error << "\n"
      << nats.diagnostics();
  ASSERT_EQ(ClusterRegistry::start(nodeSettings("b", identity(certs().nodeB), nats.url()), b, error), NATS_OK)
      << error << "\n"
      << nats.diagnostics();
  int32_t id = 0;
  ASSERT_EQ(a->claim(ClaimFacts{"alice", std::string(64, 'a')}, id), ClaimStatus::kClaimed);
  EXPECT_TRUE(waitUntil([&] { return b->holder(id) == IdHolder::kOtherNode; }, kEventBound));
  a->release(id);
  EXPECT_TRUE(waitUntil([&] { return b->holder(id) == IdHolder::kNone; }, kEventBound));
  // Every id, enough for the watchers' flow control to take part; then a
  // node gone without a word, whose claims the other frees.
  for (;;) {
    const ClaimStatus st = a->claim(ClaimFacts{"alice", std::string(64, 'a')}, id);
    if (st == ClaimStatus::kFull) break;
    ASSERT_EQ(st, ClaimStatus::kClaimed);
  }
  ASSERT_TRUE(waitUntil([&] { return b->users().size() == 99; }, kEventBound));
  a->halt();
  EXPECT_TRUE(waitUntil([&] { return b->users().empty(); }, kEventBound));
  a.reset();
  b.reset();
  EXPECT_EQ(nats.outputText().find("Violation"), std::string::npos) << nats.diagnostics();
}

// Each of these never gets a connection: the NATS server refuses the
// certificate (or its absence), or the node refuses the NATS server's. Each
// row says what the link's error and the NATS server's log then hold.
TEST_F(NatsTlsTest, ConnectionsWithoutTheRightCertificatesAreRefused) {
  NatsProcess otherHost{tlsSetup(certs().otherHost)};
  ASSERT_TRUE(otherHost.start()) << otherHost.diagnostics();
  const Identity nodeA = identity(certs().nodeA);
  struct Row {
    const char* name;
    Identity id;
    std::string urls;
    std::string error;    // in the link's error
    std::string natsLog;  // in the NATS server's log, when it refused
  };
  const std::vector<Row> rows{
      {"a node certificate of another CA", identity(certs().forged), "", "", "signed by unknown authority"},
      {"no client certificate", Identity{nodeA.ca, "", ""}, "", "", "didn't provide a certificate"},
      {"a certificate without clientAuth", identity(certs().serverOnly), "", "", "incompatible key usage"},
      {"a certificate of the CA that names no user", identity(certs().stranger), "", "Authorization Violation",
       "authentication error"},
      {"NATS servers of another CA", Identity{certs().otherCa + "/ca.crt", nodeA.cert, nodeA.key}, "",
       "SSL handshake error", ""},
      {"a NATS server certificate for another host", nodeA, otherHost.url(), "IP address mismatch", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t logBefore = nats.outputText().size();
    std::unique_ptr<NatsLink> link;
    std::string error;
    const natsStatus s = open(linkSettings(row.id, row.urls), link, error);
    EXPECT_NE(s, NATS_OK);
    EXPECT_EQ(link, nullptr);
    EXPECT_NE(error.find("cannot connect to NATS"), std::string::npos) << error;
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    if (row.natsLog.empty()) continue;
    EXPECT_TRUE(
        waitUntil([&] { return nats.outputText().find(row.natsLog, logBefore) != std::string::npos; }, kEventBound))
        << nats.diagnostics();
  }
}

// What is wrong with a node's own files is said before any connection, by
// the file's role; never with what the file holds.
TEST_F(NatsTlsTest, BadFilesAreNamedByTheirRole) {
  Pki& pki = Pki::shared();
  const Identity a = identity(certs().nodeA);
  const Identity b = identity(certs().nodeB);
  const std::string tlsUrl = nats.url();
  const std::string plainUrl = "nats://127.0.0.1:" + std::to_string(nats.port());
  struct Row {
    const char* name;
    Identity id;
    std::string url;
    std::string says;
  };
  const std::vector<Row> rows{
      {"an encrypted key", Identity{a.ca, pki.serverCert(), pki.serverKey()}, tlsUrl,
       "(ORVEX_CLUSTER_KEY_FILE) " + pki.serverKey() + " is encrypted"},
      {"a key of another certificate", Identity{a.ca, a.cert, b.key}, tlsUrl, "(ORVEX_CLUSTER_CERT_FILE)"},
      {"a missing key file", Identity{a.ca, a.cert, a.key + ".missing"}, tlsUrl, "(ORVEX_CLUSTER_KEY_FILE)"},
      {"a certificate as the key", Identity{a.ca, a.cert, a.cert}, tlsUrl, "holds no PEM private key"},
      {"a missing CA file", Identity{a.ca + ".missing", a.cert, a.key}, tlsUrl, "(ORVEX_CLUSTER_CA_FILE)"},
      {"a certificate without its key", Identity{a.ca, a.cert, ""}, tlsUrl, "goes with its key"},
      {"tls:// without a CA", Identity{"", a.cert, a.key}, tlsUrl, "needs the CA"},
      {"a certificate on a plain URL", Identity{"", a.cert, a.key}, plainUrl, "the connection is plain"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<NatsLink> link;
    std::string error;
    EXPECT_NE(open(linkSettings(row.id, row.url), link, error), NATS_OK);
    EXPECT_EQ(link, nullptr);
    EXPECT_NE(error.find(row.says), std::string::npos) << error;
    EXPECT_EQ(error.find("-----BEGIN"), std::string::npos) << error;
    testing::expectNoSecrets({{"the error", error}});
  }
}

// Only a node may publish to the cluster's subjects: an observer's message
// is dropped with a permissions violation, a node's arrives.
TEST_F(NatsTlsTest, OnlyANodeMayPublishToTheClustersSubjects) {
  std::unique_ptr<NatsLink> a, b, observer;
  std::string error;
  ASSERT_EQ(open(linkSettings(identity(certs().nodeA)), a, error), NATS_OK) << error;
  ASSERT_EQ(open(linkSettings(identity(certs().nodeB)), b, error), NATS_OK) << error;
  LogLines observerLog;
  NatsLinkSettings os = linkSettings(identity(certs().observer));
  os.log = [&observerLog](const std::string& line) { observerLog.add(line); };
  ASSERT_EQ(open(os, observer, error), NATS_OK) << error;

  natsSubscription* rawSub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&rawSub, a->connection(), "orvex.node.x"), NATS_OK);
  std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)> sub(rawSub, natsSubscription_Destroy);
  ASSERT_EQ(natsConnection_Flush(a->connection()), NATS_OK);

  ASSERT_EQ(natsConnection_PublishString(observer->connection(), "orvex.node.x", "forbidden"), NATS_OK);
  ASSERT_TRUE(waitUntil([&] { return observerLog.has("Not Permitted"); }, kEventBound)) << observerLog.text();
  EXPECT_TRUE(waitUntil([&] { return nats.outputText().find("Publish Violation") != std::string::npos; }, kEventBound))
      << nats.diagnostics();

  // The violation is reported once the NATS server has dropped the message:
  // the first to arrive is the node's.
  ASSERT_EQ(natsConnection_PublishString(b->connection(), "orvex.node.x", "allowed"), NATS_OK);
  natsMsg* raw = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&raw, sub.get(), kEventBound), NATS_OK);
  NatsMsgPtr msg(raw);
  EXPECT_EQ(std::string(natsMsg_GetData(msg.get()), static_cast<std::size_t>(natsMsg_GetDataLength(msg.get()))),
            "allowed");
}

// A NATS cluster of three with TLS on clients and routes: the buckets have
// three replicas, and the registries keep claiming and seeing each other's
// claims after the NATS server a node is on is killed, then another one.
TEST(NatsClusterTest, TheRegistryOutlivesTheLossOfANatsServer) {
  if (testing::kLibnatsTlsRaces) GTEST_SKIP() << "libnats's own TLS races under ThreadSanitizer";
  ASSERT_FALSE(certs().nats.empty() || certs().probe.empty()) << "the PKI failed";
  const Identity nodeA = identity(certs().nodeA);
  const Identity probe = identity(certs().probe);
  NatsCluster cluster(tlsSetup(certs().nats), testing::NatsProbe{probe.cert, probe.key, "CN=probe"});
  ASSERT_TRUE(cluster.start()) << cluster.diagnostics();
  LogLines log;
  const auto settings = [&](const std::string& name, const Identity& id) {
    ClusterSettings s;
    s.urls = cluster.urls();
    s.node = name;
    s.caFile = id.ca;
    s.certFile = id.cert;
    s.keyFile = id.key;
    s.replicas = 3;
    s.heartbeatMs = 300;
    // Longer than a failover, so that no node takes another for gone.
    s.heartbeatTtlMs = 20000;
    s.timeoutMs = 2000;
    s.log = [&log](const std::string& line) { log.add(line); };
    return s;
  };
  std::unique_ptr<ClusterRegistry> a, b;
  std::string error;
  ASSERT_EQ(ClusterRegistry::start(settings("a", nodeA), a, error), NATS_OK) << error << cluster.diagnostics();
  ASSERT_EQ(ClusterRegistry::start(settings("b", identity(certs().nodeB)), b, error), NATS_OK)
      << error << cluster.diagnostics();

  {
    std::unique_ptr<NatsLink> link;
    NatsLinkSettings ls;
    ls.urls = cluster.urls();
    ls.caFile = nodeA.ca;
    ls.certFile = nodeA.cert;
    ls.keyFile = nodeA.key;
    ASSERT_EQ(NatsLink::open(ls, link, error), NATS_OK) << error;
    for (const char* name : {"orvex_ids", "orvex_nodes"}) {
      SCOPED_TRACE(name);
      KvStorePtr kv;
      ASSERT_EQ(link->bucket(BucketShape{name}, kv, error), NATS_OK) << error;
      kvStatus* raw = nullptr;
      ASSERT_EQ(kvStore_Status(&raw, kv.get()), NATS_OK);
      std::unique_ptr<kvStatus, decltype(&kvStatus_Destroy)> st(raw, kvStatus_Destroy);
      EXPECT_EQ(kvStatus_Replicas(st.get()), 3);
    }
  }

  // claimSeen: from claims an id (retrying while NATS fails over) and to
  // sees it.
  const auto claimSeen = [&](ClusterRegistry& from, ClusterRegistry& to) {
    int32_t id = 0;
    const bool claimed = waitUntil(
        [&] {
          return from.claim(ClaimFacts{from.node(), std::string(64, 'c')}, id) == ClaimStatus::kClaimed;
        },
        kEventBound);
    EXPECT_TRUE(claimed) << log.text() << cluster.diagnostics();
    if (!claimed) return;
    EXPECT_TRUE(waitUntil([&] { return to.holder(id) == IdHolder::kOtherNode; }, kWatchRecoveryBound))
        << "id " << id << "\n"
        << log.text();
  };
  claimSeen(*a, *b);
  const int first = cluster.indexOf(a->connectedUrl());
  ASSERT_GE(first, 0) << a->connectedUrl();
  cluster.kill(first);
  claimSeen(*a, *b);
  claimSeen(*b, *a);

  ASSERT_TRUE(cluster.restart(first)) << cluster.diagnostics();
  const int second = (first + 1) % NatsCluster::kSize;
  cluster.kill(second);
  claimSeen(*a, *b);
  claimSeen(*b, *a);
  EXPECT_EQ(a->users().size(), 5u);
  EXPECT_EQ(b->users().size(), 5u);
}

}  // namespace
}  // namespace orvex
