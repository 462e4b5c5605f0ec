// Reload on SIGHUP: a whole new TLS context for new connections, the old one
// kept when the new one cannot be built; established connections never
// notice. And what the service manager is told along the way.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/integration/deploy_support.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

std::string serialOf(int port) {
  TlsTestClient c(TlsTestClient::forClient("alice"));
  if (!c.connect(port) || !c.greet()) return {};
  return c.peerSerial();
}

TEST(ReloadTest, NewContextOrTheOldOneKept) {
  Pki& pki = Pki::shared();
  const std::string other = pki.otherServer();
  ASSERT_FALSE(other.empty());
  struct Row {
    const char* name;
    std::string cert, key;  // replace server.crt / serverkey.pem (empty: keep)
    Env env;
    bool removeCrl;
    bool succeeds;
    const char* logText;
  };
  const Row rows[] = {
      {"new good certificate",
       other + "/server.crt",
       other + "/serverkey.pem",
       {},
       false,
       true,
       "Reload: the new TLS configuration is in use for new connections"},
      {"key that does not match",
       "",
       other + "/serverkey.pem",
       {},
       false,
       false,
       "Reload failed: serverkey.pem: the private key does not match the certificate in server.crt; "
       "the TLS configuration in use stays"},
      {"CRL file gone",
       "",
       "",
       {{"ORVEX_CRL_FILE", "crl.pem"}},
       true,
       false,
       "Reload failed: crl.pem: cannot be read: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions o;
    o.env = row.env;
    ServerProcess srv(o);
    ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem"));
    ASSERT_TRUE(srv.start()) << srv.logText() << srv.stderrText();
    const std::string before = serialOf(srv.port());
    ASSERT_FALSE(before.empty());
    Call call;
    ASSERT_TRUE(setUpCall(srv.port(), "alice", "bob", call));

    if (!row.cert.empty()) {
      ASSERT_TRUE(copyFile(row.cert, srv.workDir() + "/server.crt"));
    }
    if (!row.key.empty()) {
      ASSERT_TRUE(copyFile(row.key, srv.workDir() + "/serverkey.pem"));
    }
    if (row.removeCrl) {
      ASSERT_EQ(unlink((srv.workDir() + "/crl.pem").c_str()), 0);
    }
    EXPECT_EQ(reload(srv, 1), row.succeeds) << srv.logText();
    EXPECT_NE(srv.logText().find(row.logText), std::string::npos) << srv.logText();

    // The next handshake uses the new certificate, or still the old one.
    const std::string after = serialOf(srv.port());
    EXPECT_FALSE(after.empty());
    EXPECT_EQ(after != before, row.succeeds) << before << " / " << after;
    // The call set up before the reload goes on either way.
    EXPECT_TRUE(relays(call));
    EXPECT_TRUE(srv.running());
  }
}

TEST(ReloadTest, ServiceManagerHearsReadyReloadingAndReadyAgain) {
  TempDir sockDir("orvex-notify");
  NotifySocket manager(sockDir.file("notify"));
  ServerOptions o;
  o.env = {{"NOTIFY_SOCKET", manager.path()}};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  // READY=1 once it listens (the service thread's STATUS= may come first).
  std::string msg;
  for (int i = 0; i < 3 && msg.find("READY=1") == std::string::npos; ++i) msg = manager.next();
  EXPECT_NE(msg.find("READY=1\nSTATUS=Listening on port " + std::to_string(srv.port())), std::string::npos) << msg;
  ASSERT_EQ(kill(srv.pid(), SIGHUP), 0);
  std::string reloading;
  for (int i = 0; i < 3 && reloading.find("RELOADING=1") == std::string::npos; ++i) reloading = manager.next();
  EXPECT_NE(reloading.find("RELOADING=1"), std::string::npos) << reloading;
  EXPECT_NE(reloading.find("MONOTONIC_USEC="), std::string::npos) << reloading;
  std::string ready;
  for (int i = 0; i < 3 && ready.find("READY=1") == std::string::npos; ++i) ready = manager.next();
  EXPECT_NE(ready.find("READY=1\nSTATUS="), std::string::npos) << ready;
}

}  // namespace
}  // namespace orvex::testing
