// Revocation end to end with orvex-pki: a revoked client's connection is
// closed at the reload that brings its CRL, it cannot log in again, and the
// log names it; everyone else, their calls included, goes on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/packet.h"

#include "tests/integration/deploy_support.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

ServerOptions withCrl(const Env& more = {}) {
  ServerOptions o;
  o.env = {{"ORVEX_CRL_FILE", "crl.pem"}};
  o.env.insert(o.env.end(), more.begin(), more.end());
  return o;
}

TEST(RevocationTest, RevokedClientIsClosedAtReloadAndRefusedAfter) {
  Pki& pki = Pki::shared();
  for (const char* name : {"rv-alice", "rv-bob", "rv-carol"}) ASSERT_FALSE(pki.client(name).empty());
  ServerProcess srv(withCrl());
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem"));
  ASSERT_TRUE(srv.start()) << srv.logText() << srv.stderrText();

  Call call;
  ASSERT_TRUE(setUpCall(srv.port(), "rv-alice", "rv-carol", call));
  int32_t bobId = 0;
  auto bob = registered(srv.port(), "rv-bob", &bobId);
  ASSERT_TRUE(bob);
  // Every accepted client is logged with what it takes to revoke it.
  EXPECT_NE(srv.logText().find("Subject: /CN=rv-bob\nIssuer: /CN=ORVEX Development CA\nSerial: "), std::string::npos)
      << srv.logText();

  ASSERT_TRUE(pki.revoke("rv-bob"));
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem"));
  ASSERT_TRUE(reload(srv, 1)) << srv.logText();
  EXPECT_TRUE(srv.waitForLog("Certificate revoked: closed the connection of subject /CN=rv-bob, serial "))
      << srv.logText();
  // Its last packet says why, so that the client can tell the user (the
  // TLS library cannot send an alert on an established connection).
  Packet bye{};
  ASSERT_TRUE(bob->readPacket(bye));
  EXPECT_EQ(bye.type, TERMINATE);
  EXPECT_EQ(bye.status, 0);
  EXPECT_EQ(getLength(bye), std::strlen("certificate revoked"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bye.payload), getLength(bye)), "certificate revoked");
  EXPECT_TRUE(bob->expectClosed());

  // The call goes on through the reload.
  EXPECT_TRUE(relays(call));

  // Bob cannot come back; the log says why and whom.
  TlsTestClient again(TlsTestClient::forClient("rv-bob"));
  EXPECT_TRUE(again.rejected(srv.port()));
  EXPECT_TRUE(srv.waitForLog("Client certificate rejected: certificate revoked (subject /CN=rv-bob, serial "))
      << srv.logText();
  // Alice still can.
  int32_t id = 0;
  EXPECT_TRUE(registered(srv.port(), "rv-alice", &id));
}

TEST(RevocationTest, BundleOfTwoCrlsForTwoClientCas) {
  Pki& pki = Pki::shared();
  const std::string otherCa = pki.otherCa();
  ASSERT_FALSE(pki.client("rv-dave", "--ca " + otherCa).empty());
  ASSERT_FALSE(pki.client("rv-erin").empty());
  ServerProcess srv(withCrl({{"ORVEX_CLIENT_CA_FILE", "client-cas.pem"}}));
  const std::string wd = srv.workDir();
  ASSERT_TRUE(writeFile(wd + "/client-cas.pem", readFile(pki.caCert()) + readFile(otherCa + "/ca.crt")));
  TempDir scratch("orvex-crls");
  auto bundle = [&] {
    return pki.makeCrl(scratch.file("main.pem")) &&
           Pki::orvexPki("crl '" + otherCa + "' --out '" + scratch.file("other.pem") + "'") &&
           writeFile(wd + "/crl.pem", readFile(scratch.file("main.pem")) + readFile(scratch.file("other.pem")));
  };
  ASSERT_TRUE(bundle());
  ASSERT_TRUE(srv.start()) << srv.logText() << srv.stderrText();
  int32_t id = 0;
  auto dave = registered(srv.port(), "rv-dave", &id);
  auto erin = registered(srv.port(), "rv-erin", &id);
  ASSERT_TRUE(dave && erin);

  // Revoked by the second CA of the bundle: only the second CRL lists it.
  ASSERT_TRUE(Pki::orvexPki("revoke '" + otherCa + "' rv-dave"));
  ASSERT_TRUE(bundle());
  ASSERT_TRUE(reload(srv, 1)) << srv.logText();
  EXPECT_TRUE(dave->expectClosed());
  EXPECT_TRUE(erin->greet());
  TlsTestClient again(TlsTestClient::forClient("rv-dave"));
  EXPECT_TRUE(again.rejected(srv.port()));
  EXPECT_TRUE(srv.waitForLog("certificate revoked (subject /CN=rv-dave")) << srv.logText();

  // With only the first CRL, the second CA's clients would all be refused:
  // the reload says so.
  ASSERT_TRUE(copyFile(scratch.file("main.pem"), wd + "/crl.pem"));
  ASSERT_TRUE(reload(srv, 2)) << srv.logText();
  EXPECT_NE(srv.logText().find("holds no CRL of the client CA /CN=Other Test CA: its clients are refused"),
            std::string::npos)
      << srv.logText();
}

TEST(RevocationTest, ExpiredCrlRefusesEveryoneAndSaysHowToMakeANewOne) {
  Pki& pki = Pki::shared();
  ServerProcess srv(withCrl());
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem", "--next-update 20200101000000Z"));
  ASSERT_TRUE(srv.start()) << srv.logText() << srv.stderrText();
  EXPECT_TRUE(srv.waitForLog("Error: the CRL of /CN=ORVEX Development CA expired on 2020-01-01 00:00:00 UTC"))
      << srv.logText();
  EXPECT_NE(srv.stderrText().find("expired on 2020-01-01"), std::string::npos) << srv.stderrText();
  TlsTestClient alice(TlsTestClient::forClient("alice"));
  EXPECT_TRUE(alice.rejected(srv.port()));
  EXPECT_TRUE(srv.waitForLog("Client certificate rejected: CRL has expired (subject /CN=alice")) << srv.logText();
  EXPECT_NE(srv.logText().find("make a new CRL (orvex-pki crl CADIR)"), std::string::npos);

  // A fresh CRL and a reload let everyone in again.
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem"));
  ASSERT_TRUE(reload(srv, 1)) << srv.logText();
  int32_t id = 0;
  EXPECT_TRUE(registered(srv.port(), "alice", &id));
}

}  // namespace
}  // namespace orvex::testing
