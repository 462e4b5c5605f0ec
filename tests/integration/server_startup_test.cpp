// Start-up of the server process: pass phrases, keys, ports, and which
// client certificates get in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "protocol/tls_ptr.h"
#include "tests/testlib/free_port.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/secret_scan.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

// expectAborted: the server ended by SIGABRT at start-up, without the
// shutdown line.
void expectAborted(ServerProcess& srv) {
  int status = 0;
  ASSERT_TRUE(srv.waitExit(20000, &status));
  // WTERMSIG means something only once WIFSIGNALED is true, hence the order; a normal exit with an
  // error code fails here too.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_EQ(srv.logText().find("Server Shutdown..\n"), std::string::npos);
  // rfind with start position 0 can match only at the very beginning, so this demands that the log
  // opens with the start line.
  EXPECT_EQ(srv.logText().rfind("Server Started..\n", 0), 0u);
}

TEST(ServerStartupTest, PassPhraseFromEnvironmentOrFile) {
  struct Row {
    const char* name;
    ServerOptions::Passphrase how;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // The third row passes only if the value in the file is used, as the environment then holds a
  // wrong pass phrase.
  const Row rows[] = {
      {"environment", ServerOptions::Passphrase::kEnv, {}},
      {"file", ServerOptions::Passphrase::kFile, {}},
      {"file wins over a wrong environment value",
       ServerOptions::Passphrase::kFile,
       {{"ORVEX_SERVER_PASSPHRASE", "wrong-one"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions o;
    o.passphrase = row.how;
    o.env = row.env;
    ServerProcess srv(o);
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    TlsTestClient c(TlsTestClient::forClient("alice"));
    ASSERT_TRUE(c.connect(srv.port())) << c.error() << "\n" << srv.diagnostics();
    EXPECT_TRUE(c.greet()) << c.error();
    EXPECT_NE(c.registerClient(), 0) << c.error();
    EXPECT_TRUE(c.send(TlsTestClient::packet(TERMINATE, 0, 0)));
    EXPECT_TRUE(c.expectClosed());
    // Stopping first lets the scan cover what the server writes while it shuts down.
    srv.stop();
    expectNoSecrets(srv);
  }
}

TEST(ServerStartupTest, KeyThatCannotBeLoadedAborts) {
  Pki& pki = Pki::shared();
  struct Row {
    const char* name;
    ServerOptions options;
    const char* logText;
  };
  ServerOptions wrong;
  wrong.overridePassphrase = true;
  wrong.passphraseValue = "not-the-pass-phrase";
  ServerOptions none;
  none.passphrase = ServerOptions::Passphrase::kNone;
  ServerOptions mismatch;
  // Only the key path is changed; the certificate stays the default one, so the two do not belong
  // together.
  mismatch.keyFile = pki.otherServer() + "/serverkey.pem";
  const Row rows[] = {
      {"wrong pass phrase", wrong, "error:"},
      {"no pass phrase", none, "error:"},
      // The library refuses a key that does not match the certificate as it
      // loads it; the check after loading would log the server's own line.
      {"key of another certificate", mismatch, "error:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerProcess srv(row.options);
    // launch is used rather than start because start waits for a listening socket, which these
    // servers never open.
    ASSERT_TRUE(srv.launch());
    expectAborted(srv);
    EXPECT_NE(srv.logText().find(row.logText), std::string::npos) << srv.logText();
    EXPECT_FALSE(isListening(srv.port()));
    // The wrong pass phrase is passed as an extra string to look for, since a failed attempt must
    // not be echoed either.
    expectNoSecrets(srv, {"not-the-pass-phrase"});
  }
}

TEST(ServerStartupTest, MissingCertificateAborts) {
  ServerProcess srv;
  // The constructor has already set up the working directory, so the certificate can be taken away
  // between construction and launch; unlink returning 0 proves it was there.
  ASSERT_EQ(unlink((srv.workDir() + "/server.crt").c_str()), 0);
  ASSERT_TRUE(srv.launch());
  expectAborted(srv);
  EXPECT_NE(srv.logText().find("error:"), std::string::npos);
}

TEST(ServerStartupTest, PortAlreadyInUse) {
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // sin_port is still 0 from the memset, so the kernel picks a free port, and getsockname below
  // reads which one it was. The holder stays open until the test ends, so that port stays taken
  // while the server tries it.
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ServerOptions o;
  o.useArgs = true;
  o.args = {std::to_string(ntohs(addr.sin_port))};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.launch());
  expectAborted(srv);
  EXPECT_NE(srv.logText().find("Can't bind port 98\n"), std::string::npos) << srv.logText();
  EXPECT_NE(srv.stderrText().find("can't bind port: Address already in use"), std::string::npos) << srv.stderrText();
}

// A server that cannot bind is not "up" because another server listens on
// its port (as when two tests pick the same free port at once).
TEST(ServerStartupTest, StartWaitsForTheServersOwnListeningSocket) {
  ServerProcess first;
  ASSERT_TRUE(first.start()) << first.diagnostics();
  ServerOptions o;
  o.useArgs = true;
  o.args = {std::to_string(first.port())};
  ServerProcess second(o);
  // The first server does listen on this port, so a check that merely tried to connect would
  // wrongly return true here.
  EXPECT_FALSE(second.start()) << second.diagnostics();
  expectAborted(second);
  EXPECT_TRUE(first.running());
}

TEST(ServerStartupTest, PortArgumentIsReadWithStrtol) {
  const int port = freePort();
  ASSERT_NE(port, 0);
  ServerOptions o;
  o.useArgs = true;
  // strtol skips leading blanks, accepts a sign and stops at the first non-digit: with port 40000
  // the argument is "  +40000xyz" and reads as 40000. The second argument must have no effect.
  o.args = {"  +" + std::to_string(port) + "xyz", "ignored"};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  TlsTestClient c(TlsTestClient::forClient("alice"));
  // Connecting to the number chosen here, not to srv.port(), shows that the server parsed the same
  // value.
  ASSERT_TRUE(c.connect(port)) << c.error();
  EXPECT_TRUE(c.greet()) << c.error();
}

// All rows share one server, so a refused handshake must also leave it able to serve the next
// client.
TEST(ServerStartupTest, OnlyTrustedClientCertificatesGetIn) {
  Pki& pki = Pki::shared();
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  TlsTestClient::Options old = TlsTestClient::forClient("alice");
  old.maxVersion = TLS1_1_VERSION;
  old.minVersion = TLS1_VERSION;
  TlsTestClient::Options cbc = TlsTestClient::forClient("alice");
  // The first two suites have ephemeral key exchange but CBC, the third has GCM but static RSA key
  // exchange, so each lacks one of the two required properties.
  cbc.tls12Ciphers = "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:AES128-GCM-SHA256";
  TlsTestClient::Options gcm12 = TlsTestClient::forClient("alice");
  gcm12.tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256";
  struct Row {
    const char* name;
    TlsTestClient::Options options;
    const char* reason;  // in Log.txt
  };
  const Row rows[] = {
      {"no certificate", TlsTestClient::anonymous(), "peer did not return a certificate"},
      {"another CA", TlsTestClient::forClient("foreign", "--ca " + pki.otherCa()), "certificate verify failed"},
      {"self-signed", TlsTestClient::forClient("selfie", "--self-signed"), "certificate verify failed"},
      {"expired", TlsTestClient::forClient("old", "--expired"), "certificate verify failed"},
      {"not yet valid", TlsTestClient::forClient("early", "--not-yet-valid"), "certificate verify failed"},
      {"server-only certificate", TlsTestClient::forClient("srvonly", "--server-only"), "certificate verify failed"},
      {"TLS 1.1", old, "unsupported protocol"},
      {"TLS 1.2 with CBC or static key exchange only", cbc, "no shared cipher"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsTestClient c(row.options);
    EXPECT_TRUE(c.rejected(srv.port()));
    EXPECT_TRUE(srv.waitForLog(row.reason)) << srv.logText();
  }
  // TLS 1.2 with ECDHE and an AEAD cipher is served.
  TlsTestClient tls12(gcm12);
  ASSERT_TRUE(tls12.connect(srv.port())) << tls12.error() << "\n" << srv.diagnostics();
  EXPECT_TRUE(tls12.greet()) << tls12.error();
  tls12.close();
  // Nothing was registered: the first real client gets id 1.
  TlsTestClient good(TlsTestClient::forClient("alice"));
  ASSERT_TRUE(good.connect(srv.port())) << good.error() << "\n" << srv.diagnostics();
  // The TLS 1.2 client above greeted but never registered, so id 1 is still free; a refused client
  // that had taken an id would make this 2 or more.
  EXPECT_EQ(good.registerClient(), 1) << good.error();
  expectNoSecrets(srv);
}

}  // namespace
}  // namespace orvex::testing
