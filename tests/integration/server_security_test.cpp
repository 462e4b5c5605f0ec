// The real server against clients that misbehave and certificates that hold
// anything, over real TLS: one id per connection, a cap per certificate,
// foreign text gated on its way to the log and the traces, names taken
// whole, the caller's name in the question, the departure notice and its
// reason, and the CRLs handed to clients.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/crl_packets.h"
#include "protocol/departure.h"
#include "protocol/foreign_text.h"
#include "protocol/packet.h"
#include "protocol/tls_ptr.h"
#include "protocol/user_names.h"
#include "tests/testlib/call_setup.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/temp_dir.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

// A client's text built to take over an operator's terminal and to forge a
// line of the server's own.
const std::string kHostile = "\x1b]2;LOG-OWNED\x07\x1b[2J\r\nFAKE: server shutting down";
const std::string kHostileGated = "\\x1b]2;LOG-OWNED\\x07\\x1b[2J\\r\\nFAKE: server shutting down";

// controlByte: the first byte of text that a terminal would act on (the
// server's own line feeds and tabs aside), or npos.
std::size_t controlByte(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f) return i;
  }
  return std::string::npos;
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// reloaded: SIGHUP, then true once the log says the nth reload is in use.
bool reloaded(ServerProcess& srv, int nth) {
  if (::kill(srv.pid(), SIGHUP) != 0) return false;
  return waitUntil([&] { return countOf(srv.logText(), "Reload: the new TLS configuration is in use") >= nth; }, 15000);
}

// derOfCrlFile: the DER encodings of the CRLs in a PEM file, one after the
// other, as the library reads them.
std::string derOfCrlFile(const std::string& path) {
  std::string der;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return der;
  for (;;) {
    X509CrlPtr crl(PEM_read_X509_CRL(f, nullptr, nullptr, nullptr));
    if (!crl) break;
    unsigned char* bytes = nullptr;
    const int len = i2d_X509_CRL(crl.get(), &bytes);
    if (len > 0) der.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
    OPENSSL_free(bytes);
  }
  std::fclose(f);
  // The read ends at the file's end with an error queued, which this
  // thread's next TLS read would take for its own.
  ERR_clear_error();
  return der;
}

// CrlAnswer: what a CRL request got.
struct CrlAnswer {
  CrlAssembler::Result result = CrlAssembler::Result::kMalformed;
  std::string der;
  int packets = 0;
};

CrlAnswer askForCrls(TlsTestClient& c, int32_t src, int32_t serverId) {
  CrlAnswer a;
  if (!c.send(crlRequest(src, serverId))) return a;
  CrlAssembler assembler;
  for (;;) {
    Packet p;
    if (!c.readPacket(p)) return a;
    ++a.packets;
    a.result = assembler.add(p);
    if (a.result != CrlAssembler::Result::kMore) break;
  }
  a.der = assembler.der();
  return a;
}

// endCallFor: the next END_CALL that c receives from src (other records
// skipped).
bool endCallFor(TlsTestClient& c, int32_t src, Packet& out) {
  for (int i = 0; i < 20; ++i) {
    if (!c.readPacket(out)) return false;
    if (out.type == END_CALL && getSrc(out) == src) return true;
  }
  return false;
}

bool registrationRefused(TlsTestClient& c) {
  Packet r;
  return c.send(TlsTestClient::packet(REGISTER, 0, 0)) && c.readPacket(r) && r.type == REGISTER && r.status == 0 &&
         std::string(reinterpret_cast<const char*>(r.payload)) == "New User Registration Failed";
}

// A connection that holds an id gets the full registry's refusal for every
// further REGISTER, with a log line each, and takes no other id.
TEST(ServerSecurityTest, RepeatedRegisterOnOneConnectionIsRefused) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  int32_t a = 0;
  auto alice = registered(srv, "alice", &a);
  ASSERT_TRUE(alice);
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(registrationRefused(*alice)) << i << alice->error();
  const std::string line =
      "Registration refused: this connection holds client " + std::to_string(a) + " already (alice)\n";
  EXPECT_TRUE(waitUntil([&] { return countOf(srv.logText(), line) == 99; }, 10000)) << srv.logText();
  int32_t b = 0;
  auto bob = registered(srv, "bob", &b);
  ASSERT_TRUE(bob);
  EXPECT_EQ(b, a + 1);
  bool ok = false;
  EXPECT_EQ(alice->listUsers(a, &ok), std::vector<int32_t>{b});
  EXPECT_TRUE(ok);
}

// Cap+1 connections with one certificate: the last is refused, with a log
// line naming the certificate; another certificate still registers, and a
// connection that goes frees its place.
TEST(ServerSecurityTest, RegistrationsPerCertificateAreCapped) {
  struct Row {
    const char* name;
    ServerOptions options;
    int cap;
  };
  ServerOptions two;
  two.env = {{"ORVEX_MAX_PER_CERTIFICATE", "2"}};
  const Row rows[] = {{"the default", {}, 4}, {"set to 2", two, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerProcess srv(row.options);
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    std::vector<std::unique_ptr<TlsTestClient>> same;
    for (int i = 0; i < row.cap; ++i) {
      int32_t id = 0;
      same.push_back(registered(srv, "cap-carol", &id));
      ASSERT_TRUE(same.back());
    }
    TlsTestClient extra(TlsTestClient::forClient("cap-carol"));
    ASSERT_TRUE(extra.connect(srv.port())) << extra.error();
    ASSERT_TRUE(registrationRefused(extra)) << extra.error();
    EXPECT_TRUE(srv.waitForLog("Registration refused: " + std::to_string(row.cap) +
                               " connections are registered with the certificate of cap-carol "
                               "(serial "))
        << srv.logText();
    int32_t other = 0;
    EXPECT_TRUE(registered(srv, "cap-dave", &other));
    // One of them goes: the one refused gets its place on the same connection.
    same.front()->close();
    EXPECT_TRUE(waitUntil([&] { return extra.registerClient() != 0; }, 15000)) << srv.logText();
  }
}

// A count setting that is not a whole number in its range stops the server
// before it serves, with exit status 78 and one line naming the setting, and
// --check-config refuses it the same way.
TEST(ServerSecurityTest, CountSettingsAreChecked) {
  struct Row {
    const char* setting;
    const char* value;
    bool good;
    const char* range;  // how the refusal states the range
  };
  constexpr const char* kCap = "ORVEX_MAX_PER_CERTIFICATE";
  constexpr const char* kConnections = "ORVEX_MAX_CONNECTIONS";
  constexpr const char* kConference = "ORVEX_MAX_CONFERENCE";
  constexpr const char* kHandshake = "ORVEX_HANDSHAKE_TIMEOUT_MS";
  const Row rows[] = {
      {kCap, "1", true, ""},
      {kCap, "99", true, ""},
      {kCap, "0", false, "1 to 99"},
      {kCap, "100", false, "1 to 99"},
      {kCap, "-3", false, "1 to 99"},
      {kCap, "four", false, "1 to 99"},
      {kCap, "4x", false, "1 to 99"},
      {kCap, " 4", false, "1 to 99"},
      {kCap, "", true, ""},
      {kConference, "2", true, ""},
      {kConference, "16", true, ""},
      {kConference, "", true, ""},
      {kConference, "1", false, "2 to 16"},
      {kConference, "17", false, "2 to 16"},
      {kConference, "0", false, "2 to 16"},
      {kConference, "3x", false, "2 to 16"},
      {kConnections, "1000000", true, ""},
      {kConnections, "10x", false, "1 to 1000000"},
      {kConnections, "", true, ""},
      {kConnections, "-1", false, "1 to 1000000"},
      {kConnections, "0", false, "1 to 1000000"},
      {kConnections, "1000001", false, "1 to 1000000"},
      {kConnections, "99999999999999999999", false, "1 to 1000000"},
      {kHandshake, "3600000", true, ""},
      {kHandshake, "10x", false, "1 to 3600000"},
      {kHandshake, "", true, ""},
      {kHandshake, "-1", false, "1 to 3600000"},
      {kHandshake, "3600001", false, "1 to 3600000"},
      {kHandshake, "1.5", false, "1 to 3600000"},
  };
  for (const bool check : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(check ? "--check-config " : "serving ") + row.setting + "=\"" + row.value + "\"");
      if (row.good && !check) continue;  // a good value serves: the tests above
      ServerOptions o;
      o.env = {{row.setting, row.value}};
      if (check) {
        o.useArgs = true;
        o.args = {"--check-config"};
      }
      ServerProcess srv(o);
      ASSERT_TRUE(srv.launch());
      int status = 0;
      ASSERT_TRUE(srv.waitExit(20000, &status));
      ASSERT_TRUE(WIFEXITED(status));
      const std::string err = srv.stderrText();
      EXPECT_EQ(WEXITSTATUS(status), row.good ? 0 : 78) << err;
      if (!row.good) {
        EXPECT_NE(err.find(std::string(row.setting) + " must be a whole number from " + row.range), std::string::npos)
            << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
      }
    }
  }
}

// What a client writes reaches Log.txt and the traces on standard output
// escaped: the text is there to read, but no control byte of the client's.
TEST(ServerSecurityTest, ClientTextReachesLogAndTracesEscaped) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  TlsTestClient c(TlsTestClient::forClient("alice"));
  ASSERT_TRUE(c.connect(srv.port())) << c.error();
  ASSERT_TRUE(c.send(TlsTestClient::packet(REGISTER, 0, 0, kHostile)));
  Packet r;
  ASSERT_TRUE(c.readPacket(r));
  EXPECT_EQ(r.status, 1);
  // An unknown type: echoed as it came, traced gated.
  std::string unknown(1, '\x10');
  unknown += kHostile;
  ASSERT_TRUE(c.sendRaw(unknown.data(), unknown.size()));
  const auto echo = c.readRecord();
  ASSERT_EQ(echo.status, TlsTestClient::Status::kOk);
  EXPECT_EQ(std::string(echo.bytes.begin(), echo.bytes.begin() + static_cast<long>(unknown.size())), unknown);

  EXPECT_TRUE(srv.waitForLog("Client Register New msg: \"" + kHostileGated + "\"\n")) << srv.logText();
  EXPECT_TRUE(srv.waitForStdout("Client msg: \"\\x10" + kHostileGated + "\"\n")) << srv.stdoutText();
  for (const std::string& text : {srv.logText(), srv.stdoutText()}) {
    const std::size_t at = controlByte(text);
    EXPECT_EQ(at, std::string::npos) << "byte " << at << " in:\n" << foreignText(text);
    EXPECT_EQ(text.find("\nFAKE"), std::string::npos);
  }
}

// A UTF-8 name longer than a list entry, with a control byte in it: the log
// shows it whole and gated, the list gives its long form, which only the
// whole name matches.
TEST(ServerSecurityTest, LongUtf8NameIsListedInItsLongFormAndLoggedWhole) {
  std::string cn = "Zo\xc3\xab\x1b[31m ";
  for (int i = 0; i < 40; ++i) cn += "\xc3\xbc";  // 40 u-umlauts: 80 bytes
  ASSERT_GT(cn.size(), kMaxNameBytes);
  ASSERT_FALSE(Pki::shared().client("long-zoe", "--cn " + shellWord(cn)).empty());
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  int32_t z = 0, a = 0;
  auto zoe = registered(srv, "long-zoe", &z);
  auto alice = registered(srv, "alice", &a);
  ASSERT_TRUE(zoe && alice);
  EXPECT_TRUE(srv.waitForLog("Registered client " + std::to_string(z) + ": " + foreignText(cn) + "\n"))
      << srv.logText();
  EXPECT_TRUE(srv.waitForLog("Subject: /CN=" + foreignText(cn) + "\n")) << srv.logText();
  EXPECT_EQ(controlByte(srv.logText()), std::string::npos);

  Packet ask = TlsTestClient::packet(USER_LIST, a, 0);
  markNamesRequest(ask);
  ASSERT_TRUE(alice->send(ask));
  std::map<int32_t, std::string> names;
  for (;;) {
    Packet p;
    ASSERT_TRUE(alice->readPacket(p)) << alice->error();
    ASSERT_EQ(p.type, USER_LIST);
    readNamePacket(p, names);
    if (p.more == 0) break;
  }
  ASSERT_EQ(names.count(z), 1u);
  EXPECT_TRUE(isLongNameForm(names[z])) << foreignText(names[z]);
  EXPECT_TRUE(listedNameMatches(names[z], cn));
  EXPECT_FALSE(listedNameMatches(names[z], cn.substr(0, kMaxNameBytes)));

  // The question to a callee names this caller the same way.
  ASSERT_TRUE(zoe->send(TlsTestClient::packet(CALL, z, a)));
  Packet q;
  ASSERT_TRUE(alice->readPacket(q));
  ASSERT_EQ(q.type, CALL_REQUEST);
  std::string listed;
  ASSERT_TRUE(readCallerName(q, listed));
  EXPECT_EQ(listed, names[z]);
}

// The other end of a call hears that its peer has gone, and why: the
// connection ended, or a reload's CRL revoked the peer's certificate.
TEST(ServerSecurityTest, DepartureNoticeSaysWhy) {
  Pki& pki = Pki::shared();
  for (const char* name : {"dep-erin", "dep-frank"}) ASSERT_FALSE(pki.client(name).empty());
  ServerOptions o;
  o.env = {{"ORVEX_CRL_FILE", "crl.pem"}};
  ServerProcess srv(o);
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem"));
  ASSERT_TRUE(srv.start()) << srv.diagnostics();

  // Gone of its own accord.
  int32_t a = 0, b = 0;
  auto alice = registered(srv, "alice", &a);
  auto bob = registered(srv, "bob", &b);
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(acceptedCall(*alice, a, *bob, b));
  alice->close();
  Packet end;
  ASSERT_TRUE(endCallFor(*bob, a, end)) << bob->error();
  DepartureReason reason = DepartureReason::kOther;
  ASSERT_TRUE(readDeparture(end, reason));
  EXPECT_EQ(reason, DepartureReason::kConnectionEnded);

  // Closed by the server: its certificate is on the new CRL.
  int32_t e = 0, f = 0;
  auto erin = registered(srv, "dep-erin", &e);
  auto frank = registered(srv, "dep-frank", &f);
  ASSERT_TRUE(erin && frank);
  ASSERT_TRUE(acceptedCall(*frank, f, *erin, e));
  ASSERT_TRUE(pki.revoke("dep-erin"));
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem"));
  ASSERT_TRUE(reloaded(srv, 1)) << srv.logText();
  ASSERT_TRUE(endCallFor(*frank, e, end)) << frank->error();
  ASSERT_TRUE(readDeparture(end, reason));
  EXPECT_EQ(reason, DepartureReason::kCertificateRevoked);
  EXPECT_TRUE(srv.waitForStdout("Client " + std::to_string(e) + " has left: its certificate was revoked\n"));

  // A hang-up of the peer's own carries no marker.
  int32_t g = 0;
  auto gina = registered(srv, "bob", &g);
  ASSERT_TRUE(gina);
  ASSERT_TRUE(acceptedCall(*gina, g, *frank, f));
  ASSERT_TRUE(gina->send(TlsTestClient::packet(END_CALL, g, f)));
  ASSERT_TRUE(endCallFor(*frank, g, end));
  EXPECT_FALSE(readDeparture(end, reason));
}

// The CRL reply: nothing without a CRL file; the DER of every CRL in the
// file as loaded at start; the new file's after a reload; a refusal for a
// connection without the id it names.
TEST(ServerSecurityTest, CrlRequestRoundTrip) {
  using R = CrlAssembler::Result;
  {
    SCOPED_TRACE("without a CRL file");
    ServerProcess srv;
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    int32_t a = 0;
    auto alice = registered(srv, "alice", &a);
    ASSERT_TRUE(alice);
    const CrlAnswer got = askForCrls(*alice, a, srv.pid());
    EXPECT_EQ(got.result, R::kDone);
    EXPECT_EQ(got.packets, 1);
    EXPECT_EQ(got.der, "");
  }
  Pki& pki = Pki::shared();
  const std::string otherCa = pki.otherCa();
  ASSERT_FALSE(pki.client("crl-hank").empty());
  ServerOptions o;
  o.env = {{"ORVEX_CRL_FILE", "crl.pem"}, {"ORVEX_CLIENT_CA_FILE", "client-cas.pem"}};
  ServerProcess srv(o);
  const std::string wd = srv.workDir();
  ASSERT_TRUE(writeFile(wd + "/client-cas.pem", readFile(pki.caCert()) + readFile(otherCa + "/ca.crt")));
  TempDir scratch("orvex-crls");
  ASSERT_TRUE(pki.makeCrl(scratch.file("main.pem")));
  ASSERT_TRUE(Pki::orvexPki("crl '" + otherCa + "' --out '" + scratch.file("other.pem") + "'"));
  ASSERT_TRUE(writeFile(wd + "/crl.pem", readFile(scratch.file("main.pem")) + readFile(scratch.file("other.pem"))));
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  const std::string first = derOfCrlFile(wd + "/crl.pem");
  ASSERT_FALSE(first.empty());

  int32_t a = 0;
  auto alice = registered(srv, "alice", &a);
  ASSERT_TRUE(alice);
  CrlAnswer got = askForCrls(*alice, a, srv.pid());
  EXPECT_EQ(got.result, R::kDone);
  EXPECT_EQ(got.der, first);
  EXPECT_EQ(got.packets, static_cast<int>((first.size() + kPayloadSize - 1) / kPayloadSize));

  // A new CRL with a revocation in it, only once the server has reloaded.
  ASSERT_TRUE(pki.revoke("crl-hank"));
  ASSERT_TRUE(pki.makeCrl(wd + "/crl.pem"));
  const std::string second = derOfCrlFile(wd + "/crl.pem");
  ASSERT_NE(second, first);
  got = askForCrls(*alice, a, srv.pid());
  EXPECT_EQ(got.der, first);
  ASSERT_TRUE(reloaded(srv, 1)) << srv.logText();
  got = askForCrls(*alice, a, srv.pid());
  EXPECT_EQ(got.result, R::kDone);
  EXPECT_EQ(got.der, second);

  // Another's id, or none: the refusal of its type.
  int32_t b = 0;
  auto bob = registered(srv, "bob", &b);
  ASSERT_TRUE(bob);
  TlsTestClient stranger(TlsTestClient::forClient("carol"));
  ASSERT_TRUE(stranger.connect(srv.port()));
  EXPECT_EQ(askForCrls(stranger, 0, srv.pid()).result, R::kRefused);
  EXPECT_EQ(askForCrls(stranger, a, srv.pid()).result, R::kRefused);
  EXPECT_EQ(askForCrls(*bob, a, srv.pid()).result, R::kRefused);
  EXPECT_EQ(askForCrls(*bob, b, srv.pid()).der, second);
}

}  // namespace
}  // namespace orvex::testing
