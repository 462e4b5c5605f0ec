// Revocation end to end between clients: the server hands its CRL to each
// client after login, so a revoked certificate is refused inside the
// channel even when a peer with a valid login presents it; a client whose
// certificate a reload revokes is told so and ends with 77, and its peer
// reads that it left, not that the call was tampered with.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/e2e/known_peers.h"
#include "tests/integration/client_e2e.h"
#include "tests/integration/client_impostor.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

ServerOptions withCrl() {
  ServerOptions o;
  o.env = {{"ORVEX_CRL_FILE", "crl.pem"}};
  return o;
}

// reloaded: SIGHUP, then the server's log says the new CRL is in use.
bool reloaded(ServerProcess& srv) {
  if (kill(srv.pid(), SIGHUP) != 0) return false;
  return srv.waitForLog("Reload: the new TLS configuration is in use", 15000);
}

TEST(ClientRevocationTest, AWrongOrRevokedCertificateInsideTheChannelIsRefusedWithTheReason) {
  Pki& pki = Pki::shared();
  for (const char* name : {"rc-alice", "rc-mallory", "rc-dave", "rc-carol"}) {
    ASSERT_FALSE(pki.client(name).empty());
  }
  ASSERT_TRUE(pki.revoke("rc-dave"));
  ServerProcess srv(withCrl());
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem"));
  ASSERT_TRUE(srv.start()) << srv.logText() << srv.stderrText();
  // dave cannot log in himself.
  TlsTestClient dave(TlsTestClient::forClient("rc-dave"));
  EXPECT_TRUE(dave.rejected(srv.port()));

  struct Row {
    const char* name;
    const char* presented;  // the certificate mallory shows inside the channel
    std::vector<std::string> reason;
  };
  const Row rows[] = {
      {"a revoked certificate", "rc-dave", {"refused", "has been revoked"}},
      // Listed as rc-mallory by the server's call request: another valid
      // certificate of the same CA is not the caller the server vouched for.
      {"another user's valid certificate", "rc-carol", {"refused", "rc-carol", "not rc-mallory"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove((pki.client("rc-alice") + "/" + kKnownPeersFile).c_str());
    auto alice = startClientProcess("rc-alice", srv.port());
    ASSERT_TRUE(alice);
    ASSERT_TRUE(atMenu(*alice));
    EXPECT_TRUE(alice->waitFor("CRLs from the server: ", 10000)) << alice->output();
    const int32_t aliceId = registeredId(*alice);
    ASSERT_TRUE(showList(*alice));

    auto mallory = std::make_unique<TlsTestClient>(TlsTestClient::forClient("rc-mallory"));
    ASSERT_TRUE(mallory->connect(srv.port()));
    ASSERT_TRUE(mallory->greet());
    const int32_t malloryId = mallory->registerClient();
    ASSERT_NE(malloryId, 0);
    ImpostorPeer impostor(pki.client(row.presented), ImpostorEnd::Role::kCaller);
    impostor.call(std::move(mallory), malloryId, aliceId);

    const bool refused = waitUntil(
        [&] {
          const std::string out = alice->output();
          for (std::size_t at = out.find("WARNING: "); at != std::string::npos; at = out.find("WARNING: ", at + 1)) {
            const std::string line = out.substr(at, out.find('\n', at) - at);
            bool all = true;
            for (const std::string& t : row.reason) all = all && line.find(t) != std::string::npos;
            if (all) return true;
          }
          return false;
        },
        30000);
    EXPECT_TRUE(refused) << alice->output() << "\nimpostor:\n" << impostor.log();
    // Nothing of it shown, nothing pinned.
    EXPECT_EQ(alice->output().find("Peer: "), std::string::npos);
    EXPECT_EQ(alice->output().find(ImpostorEnd::kForgedLine), std::string::npos);
    EXPECT_EQ(KnownPeers(pki.client("rc-alice") + "/" + kKnownPeersFile).anyPinned().state, PinState::kNotPinned);
    impostor.stop();
    ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*alice));
  }
}

TEST(ClientRevocationTest, AClientRevokedMidCallEndsWith77AndItsPeerReadsThatItLeft) {
  Pki& pki = Pki::shared();
  for (const char* name : {"rm-alice", "rm-bob"}) ASSERT_FALSE(pki.client(name).empty());
  ServerProcess srv(withCrl());
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem"));
  ASSERT_TRUE(srv.start()) << srv.logText() << srv.stderrText();
  for (const char* name : {"rm-alice", "rm-bob"}) {
    std::remove((pki.client(name) + "/" + kKnownPeersFile).c_str());
  }
  auto bob = startClientProcess("rm-bob", srv.port());
  ASSERT_TRUE(bob);
  ASSERT_TRUE(atMenu(*bob));
  const int32_t bobId = registeredId(*bob);
  auto alice = startClientProcess("rm-alice", srv.port());
  ASSERT_TRUE(alice);
  ASSERT_TRUE(atMenu(*alice));
  const int32_t aliceId = registeredId(*alice);
  ASSERT_NO_FATAL_FAILURE(placeCall(*alice, aliceId, *bob, bobId));

  ASSERT_TRUE(pki.revoke("rm-bob"));
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem"));
  ASSERT_TRUE(reloaded(srv)) << srv.logText();
  int status = -1;
  ASSERT_TRUE(bob->waitExit(10000, &status)) << bob->output();
  EXPECT_EQ(status, 77);
  EXPECT_NE(bob->output().find("no longer accepts this client's certificate (certificate revoked)"), std::string::npos)
      << bob->output();
  EXPECT_TRUE(
      alice->waitFor("Call ended: client#" + std::to_string(bobId) + " left (its certificate was revoked)", 10000))
      << alice->output();
  EXPECT_EQ(alice->output().find("WARNING: the authenticated call"), std::string::npos) << alice->output();
  EXPECT_TRUE(atMenu(*alice, 2));
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*alice));
}

}  // namespace
}  // namespace orvex::testing
