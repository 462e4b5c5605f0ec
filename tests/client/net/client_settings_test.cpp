// The client's credentials, in-process: pass phrase and key, and the TLS
// checks that make the handshake fail. The settings that stop the program
// itself are tested on the real binary (tests/integration).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/client/client_fixture.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/secret_scan.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

using CredentialsTest = ClientFixture;

TEST_F(CredentialsTest, WrongOrMissingPassPhraseFailsToLoadTheKey) {
  for (const char* pass : {"not the pass phrase", ""}) {
    SCOPED_TRACE(pass);
    Client c(&ui);
    ASSERT_EQ(c.initSSL(), Client::kOk);
    c.setpassword(pass);
    EXPECT_EQ(c.loadCertificates(), Client::kFailed);
  }
  expectNoSecrets({{"the client's output", capture.text()}}, {"not the pass phrase"});
}

TEST_F(CredentialsTest, KeyOfAnotherCertificateIsRefused) {
  Pki& pki = Pki::shared();
  const std::string bob = pki.client("bob");
  TempDir mixed;
  ASSERT_TRUE(copyFile(clientDir + "/client.crt", mixed.file("client.crt")));
  ASSERT_TRUE(copyFile(bob + "/clientkey.pem", mixed.file("clientkey.pem")));
  ASSERT_EQ(chdir(mixed.path().c_str()), 0);
  Client c(&ui);
  ASSERT_EQ(c.initSSL(), Client::kOk);
  c.setpassword(pki.clientPassphrase().c_str());
  EXPECT_EQ(c.loadCertificates(), Client::kFailed);
  EXPECT_TRUE(capture.waitFor("Private key does not match the public certificate\n"));
}

TEST_F(CredentialsTest, PassPhraseOfOneHundredCharactersIsRefused) {
  Client c(&ui);
  EXPECT_EQ(c.setpassword(std::string(99, 'p').c_str()), 99);
  EXPECT_EQ(c.setpassword(std::string(100, 'q').c_str()), 0);
}

// Each row: the certificate that the fake server presents and the host that
// the client connects to; the handshake must succeed only when the
// certificate is issued by the trusted CA and names that host.
struct HandshakeRow {
  const char* name;
  enum class Cert { kDevelopment, kOtherCa, kOtherName } cert;
  const char* host;
  bool connects;
};

TEST_F(CredentialsTest, ServerCertificateMustBeTrustedAndNameTheHost) {
  Pki& pki = Pki::shared();
  TempDir other;
  ASSERT_TRUE(pki.run("init " + other.path() + "/pki"));
  const std::string otherName = other.path() + "/other-name";
  ASSERT_TRUE(pki.run("server " + pki.dir() + " " + otherName + " --san DNS:other.example"));

  const std::vector<HandshakeRow> rows = {
      {"trusted, IP address", HandshakeRow::Cert::kDevelopment, "127.0.0.1", true},
      {"trusted, DNS name", HandshakeRow::Cert::kDevelopment, "localhost", true},
      {"untrusted CA", HandshakeRow::Cert::kOtherCa, "127.0.0.1", false},
      {"another name, IP", HandshakeRow::Cert::kOtherName, "127.0.0.1", false},
      {"another name, DNS", HandshakeRow::Cert::kOtherName, "localhost", false},
  };
  for (const HandshakeRow& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer::Options o = FakeServer::fromPki();
    if (row.cert == HandshakeRow::Cert::kOtherCa) {
      o.certFile = other.path() + "/pki/server/server.crt";
      o.keyFile = other.path() + "/pki/server/serverkey.pem";
      o.passphrase = readFile(other.path() + "/pki/secrets/server_passphrase");
      o.passphrase.erase(o.passphrase.find_last_not_of('\n') + 1);
    } else if (row.cert == HandshakeRow::Cert::kOtherName) {
      o.certFile = otherName + "/server.crt";
      o.keyFile = otherName + "/serverkey.pem";
    }
    fake = std::make_unique<FakeServer>(o);
    ASSERT_TRUE(fake->listen());
    ASSERT_NO_FATAL_FAILURE(prepareClient());
    ASSERT_TRUE(client->setServer(row.host, fake->port()));
    FakeServer::StartUp greetOnly;
    greetOnly.registerClient = false;
    greetOnly.listUsers = false;
    fake->serveStartUp(greetOnly);
    const std::size_t failedBefore = capture.count(":STARTSSL:ssl_connect......FAILED\n");
    ASSERT_EQ(client->openConnection(), Client::kOk);
    int len = -1;
    EXPECT_EQ(client->startSSL(nullptr, &len), row.connects ? Client::kOk : Client::kFailed);
    // Without a handshake no greeting reaches the server.
    EXPECT_EQ(fake->finishStartUp(), row.connects);
    EXPECT_EQ(len, row.connects ? 1024 : 0);
    EXPECT_EQ(capture.count(":STARTSSL:ssl_connect......FAILED\n") - failedBefore, row.connects ? 0u : 1u);
    if (!row.connects) {
      // Later requests fail on the connection and read empty replies.
      EXPECT_EQ(client->registerToServer(nullptr, &len), Client::kNotRegistered);
    }
    client.reset();
    fake.reset();
  }
}

}  // namespace
}  // namespace orvex::testing
