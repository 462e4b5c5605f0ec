// The client's settings, in-process: the list of servers as
// ORVEX_SERVER_HOST writes it, the credentials (pass phrase and key), and
// the TLS checks that make the handshake fail. The settings that stop the
// program itself are tested on the real binary (tests/integration).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/client_settings.h"
#include "tests/client/client_fixture.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/secret_scan.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

// Each row: a value of ORVEX_SERVER_HOST (on default port 5000) and the
// servers it names, or, when it names none, a word the error must hold.
// The rows that fail use hosts with "zq" in them, which the error must
// never repeat: a setting's value is never printed.
struct ServerListRow {
  const char* name;
  std::string value;
  std::vector<ServerAddress> servers;  // empty: an error
  // Has a default so that the rows that succeed can leave it out.
  std::string errorWord = {};
};

// Joins with commas between the names only: a count of 3 and "n" give
// "n0.example,n1.example,n2.example". A comma at the end would count as an empty item and fail for
// the wrong reason.
std::string numberedHosts(int count, const std::string& prefix) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i == 0 ? "" : ",") + prefix + std::to_string(i) + ".example";
  return list;
}

TEST(ServerListTest, ValueOfServerHostNamesTheServersInOrder) {
  const std::string longest(255, 'h');
  std::vector<ServerAddress> sixteen;
  // Must match what numberedHosts(16, "n") writes; those names carry no port, so each takes the
  // default 5000.
  for (int i = 0; i < 16; ++i) sixteen.push_back({"n" + std::to_string(i) + ".example", 5000});
  // Limits are tried on both sides: 255 characters pass and more fail, 16 servers pass and 17
  // fail, port 65535 passes while 0 and 65536 fail. Items are counted from 1 in the errors. A
  // comma inside brackets does not split the item, so "[::1,::2]:5000" is reported whole as item
  // 2. A bare "fe80::1" is read as an address, never as a host with port 1.
  const std::vector<ServerListRow> rows = {
      {"one name", "chat.example", {{"chat.example", 5000}}},
      {"one address", "127.0.0.1", {{"127.0.0.1", 5000}}},
      {"its own port", "10.0.0.1:6000", {{"10.0.0.1", 6000}}},
      {"the highest port", "a.example:65535", {{"a.example", 65535}}},
      {"in order, blanks around items",
       " a.example ,b.example:5001,\tc.example ",
       {{"a.example", 5000}, {"b.example", 5001}, {"c.example", 5000}}},
      {"IPv6 in brackets", "[::1]", {{"::1", 5000}}},
      {"IPv6 in brackets with a port", "[2001:db8::7]:5001", {{"2001:db8::7", 5001}}},
      {"IPv6 bare takes the default port", "fe80::1", {{"fe80::1", 5000}}},
      {"IPv4 and IPv6", "10.0.0.1:5002,[::1]:5003", {{"10.0.0.1", 5002}, {"::1", 5003}}},
      {"a host of 255 characters", longest + ":7", {{longest, 7}}},
      {"sixteen servers", numberedHosts(16, "n"), sixteen},

      {"empty", "", {}, "1 to 255 characters"},
      {"blanks only", "  ", {}, "1 to 255 characters"},
      {"a host of 256 characters", std::string(256, 'z') + "q", {}, "1 to 255 characters"},
      {"the second host too long", "zq.example," + std::string(256, 'q'), {}, "1 to 255 characters (item 2)"},
      {"seventeen servers", numberedHosts(17, "zq"), {}, "more than 16 servers"},
      {"two commas", "zq1.example,,zq2.example", {}, "empty item (item 2)"},
      {"a blank item", "zq1.example, ,zq2.example", {}, "empty item (item 2)"},
      {"a comma at the end", "zq.example,", {}, "empty item (item 2)"},
      {"a comma at the start", ",zq.example", {}, "empty item (item 1)"},
      {"a comma inside brackets", "zq.example,[::1,::2]:5000", {}, "a host with a comma (item 2)"},
      {"a bracket not closed", "[::1:5000", {}, "not closed"},
      {"a name in brackets", "[zq.example]:5000", {}, "only an IPv6 address in brackets"},
      {"no colon after the bracket", "[::1]5000", {}, "only :port after a closing bracket"},
      {"a stray bracket", "zq]x.example", {}, "brackets only around a whole IPv6 address"},
      {"several colons, not IPv6", "zq:zq:zq", {}, "several colons that is not an IPv6 address"},
      {"no host before the port", ":5000", {}, "1 to 255 characters"},
      {"empty brackets", "[]:5000", {}, "1 to 255 characters"},
      {"port zero", "zq.example:0", {}, "port that is not a whole number from 1 to 65535"},
      {"port too high", "zq.example:65536", {}, "port"},
      {"port empty", "zq.example:", {}, "port"},
      {"port not a number", "zq.example:50x0", {}, "port"},
      {"port with a sign", "zq.example:+50", {}, "port"},
      {"port of the second item", "zq1.example:1,[::1]:99999", {}, "from 1 to 65535 (item 2)"},
  };
  for (const ServerListRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A marker entry, so that a failed parse which cleared or partly filled the output would be
    // noticed.
    const std::vector<ServerAddress> before = {{"untouched", 1}};
    std::vector<ServerAddress> out = before;
    std::string error;
    const bool ok = parseServerList(row.value, 5000, out, error);
    // A row expects success exactly when it lists servers, so there is no separate flag to keep in
    // step.
    ASSERT_EQ(ok, !row.servers.empty()) << error;
    if (ok) {
      ASSERT_EQ(out.size(), row.servers.size());
      for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].host, row.servers[i].host) << i;
        EXPECT_EQ(out[i].port, row.servers[i].port) << i;
      }
      continue;
    }
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().host, "untouched");
    // rfind with position 0 can match only at the very start, so this demands that the error
    // begins with the setting's name.
    EXPECT_EQ(error.rfind("ORVEX_SERVER_HOST ", 0), 0u) << error;
    EXPECT_NE(error.find(row.errorWord), std::string::npos) << error;
    EXPECT_EQ(error.find("zq"), std::string::npos) << error;
  }
}

TEST(ServerListTest, ServerTextBracketsIpv6SoThatItReadsBackAsTheSameServer) {
  const std::vector<ServerAddress> servers = {{"127.0.0.1", 5000}, {"chat.example", 443}, {"2001:db8::7", 5001}};
  // Without brackets the last server would read 2001:db8::7:5001, which is itself a valid IPv6
  // address: parsed again it would be another host on the default port.
  EXPECT_EQ(serverListText(servers), "127.0.0.1:5000, chat.example:443, [2001:db8::7]:5001");
  for (const ServerAddress& s : servers) {
    SCOPED_TRACE(s.host);
    std::vector<ServerAddress> back;
    std::string error;
    // The default port here is 1, which no server in the list uses, so a port lost from the text
    // would come back as 1 and be caught.
    ASSERT_TRUE(parseServerList(serverText(s), 1, back, error)) << error;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.front().host, s.host);
    EXPECT_EQ(back.front().port, s.port);
  }
}

using CredentialsTest = ClientFixture;

TEST_F(CredentialsTest, WrongOrMissingPassPhraseFailsToLoadTheKey) {
  for (const char* pass : {"not the pass phrase", ""}) {
    SCOPED_TRACE(pass);
    // A new client for each pass phrase, so that nothing loaded or stored in one attempt helps the
    // next. initSSL comes before loadCertificates, and the pass phrase must be set by then because
    // the key is decrypted during the load.
    Client c(&ui);
    ASSERT_EQ(c.initSSL(), Client::kOk);
    c.setpassword(pass);
    EXPECT_EQ(c.loadCertificates(), Client::kFailed);
  }
  // The rejected pass phrase is passed as an extra secret, so the output must not repeat what the
  // user typed.
  expectNoSecrets({{"the client's output", capture.text()}}, {"not the pass phrase"});
}

TEST_F(CredentialsTest, KeyOfAnotherCertificateIsRefused) {
  Pki& pki = Pki::shared();
  const std::string bob = pki.client("bob");
  // Holds the fixture client's certificate next to bob's key, under the file names the client
  // expects. Each file is valid by itself; only the pair is wrong.
  TempDir mixed;
  ASSERT_TRUE(copyFile(clientDir + "/client.crt", mixed.file("client.crt")));
  ASSERT_TRUE(copyFile(bob + "/clientkey.pem", mixed.file("clientkey.pem")));
  // loadCertificates takes no path, so the working directory decides which files it reads.
  ASSERT_EQ(chdir(mixed.path().c_str()), 0);
  Client c(&ui);
  ASSERT_EQ(c.initSSL(), Client::kOk);
  c.setpassword(pki.clientPassphrase().c_str());
  EXPECT_EQ(c.loadCertificates(), Client::kFailed);
  // A wrong pass phrase returns kFailed as well. The message shows that the key was opened and
  // then refused because it belongs to another certificate.
  EXPECT_TRUE(capture.waitFor("Private key does not match the public certificate\n"));
}

TEST_F(CredentialsTest, PassPhraseOfOneHundredCharactersIsRefused) {
  Client c(&ui);
  // The return value is the length accepted, and 0 means refused: 99 characters are the most that
  // fit.
  EXPECT_EQ(c.setpassword(std::string(99, 'p').c_str()), 99);
  EXPECT_EQ(c.setpassword(std::string(100, 'q').c_str()), 0);
}

// Each row: the certificate that the fake server presents and the host that
// the client connects to; the handshake must succeed only when the
// certificate is issued by the trusted CA and names that host.
struct HandshakeRow {
  const char* name;
  // kDevelopment keeps the fake server's default certificate, kOtherCa is signed by a CA the
  // client does not trust, and kOtherName comes from the trusted CA but names another host.
  enum class Cert { kDevelopment, kOtherCa, kOtherName } cert;
  const char* host;
  bool connects;
};

TEST_F(CredentialsTest, ServerCertificateMustBeTrustedAndNameTheHost) {
  Pki& pki = Pki::shared();
  TempDir other;
  // Creates a second, separate CA in the temporary directory; the client goes on trusting only the
  // shared one.
  ASSERT_TRUE(pki.run("init " + other.path() + "/pki"));
  const std::string otherName = other.path() + "/other-name";
  // Signed by the trusted CA but valid only for other.example, so the check of the name is all
  // that can refuse it.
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
      // Drops the newlines at the end of the file, which are not part of the pass phrase: for
      // "abc\n" the last other character is at 2, so erasing starts at 3. If there were no other
      // character, npos + 1 wraps to 0 and the whole string is erased.
      o.passphrase.erase(o.passphrase.find_last_not_of('\n') + 1);
    } else if (row.cert == HandshakeRow::Cert::kOtherName) {
      // The pass phrase stays as fromPki set it, so the key made for this certificate must open
      // with the same one.
      o.certFile = otherName + "/server.crt";
      o.keyFile = otherName + "/serverkey.pem";
    }
    fake = std::make_unique<FakeServer>(o);
    // Must come before setServer below, which needs the port the server is listening on.
    ASSERT_TRUE(fake->listen());
    // A failed ASSERT inside prepareClient leaves only that function; this wrapper makes it end
    // the test too.
    ASSERT_NO_FATAL_FAILURE(prepareClient());
    ASSERT_TRUE(client->setServer(row.host, fake->port()));
    FakeServer::StartUp greetOnly;
    greetOnly.registerClient = false;
    greetOnly.listUsers = false;
    // Started before the client connects, because openConnection and startSSL run on this thread
    // and need a peer that answers. The greeting is all it waits for, since this test never
    // registers successfully.
    fake->serveStartUp(greetOnly);
    // The captured output grows over all rows, so only the difference from this count belongs to
    // the current one.
    const std::size_t failedBefore = capture.count(":STARTSSL:ssl_connect......FAILED\n");
    // Connecting succeeds even in the rows that must fail; the certificate is judged later, in
    // startSSL.
    ASSERT_EQ(client->openConnection(), Client::kOk);
    int len = -1;
    EXPECT_EQ(client->startSSL(nullptr, &len), row.connects ? Client::kOk : Client::kFailed);
    // Without a handshake no greeting reaches the server.
    EXPECT_EQ(fake->finishStartUp(), row.connects);
    // The length starts at -1, so both outcomes must write it: 1024 after a good handshake and 0
    // after a failed one.
    EXPECT_EQ(len, row.connects ? 1024 : 0);
    EXPECT_EQ(capture.count(":STARTSSL:ssl_connect......FAILED\n") - failedBefore, row.connects ? 0u : 1u);
    if (!row.connects) {
      // Later requests fail on the connection and read empty replies.
      EXPECT_EQ(client->registerToServer(nullptr, &len), Client::kNotRegistered);
    }
    // The client goes before the server it is connected to, and the next row builds both anew.
    client.reset();
    fake.reset();
  }
}

}  // namespace
}  // namespace orvex::testing
